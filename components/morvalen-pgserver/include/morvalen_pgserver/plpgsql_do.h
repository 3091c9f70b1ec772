// The language of DO blocks: one BEGIN ... END block of NULL, PERFORM,
// EXECUTE and RAISE statements, with no variables, control flow or plain
// SQL statements. Expressions and queries stay text; the interpreter
// evaluates them by running nested statements.
//
// Positions count characters (not bytes) of the body; reported positions
// are 1-based. Lines count from 1 at the first character of the body.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/error.h"

namespace morvalen_pgserver::plpgsql_do {

enum class RaiseLevel : uint8_t { Debug, Log, Info, Notice, Warning, Exception };

// The part of a RAISE between its level and USING.
struct RaiseMessage {
  enum class Kind : uint8_t { Format, Condition, Sqlstate, Absent };
  Kind kind = Kind::Absent;
  // Format: the literal's content; Condition: the name lower-cased;
  // Sqlstate: the literal's content, unchecked.
  std::string text;
  // Format only: the argument expressions, trimmed, in written order.
  std::vector<std::string> args;
};

struct Stmt {
  enum class Kind : uint8_t { Null, Perform, Execute, Raise };
  Kind kind = Kind::Null;
  // Perform: the query after PERFORM; Execute: the expression after EXECUTE.
  std::string text;
  RaiseLevel level = RaiseLevel::Exception;
  RaiseMessage message;
  // Upper-cased option names with their expression texts, as written.
  std::vector<std::pair<std::string, std::string>> options;
  size_t line = 0;
};

struct DoParseError {
  enum class Kind : uint8_t { SyntaxAt, AtLine, Unsupported };
  Kind kind = Kind::SyntaxAt;
  // SyntaxAt and AtLine: the message; Unsupported: the construct's phrase.
  std::string message;
  std::optional<size_t> position;  // SyntaxAt: 1-based, in body characters
  size_t line = 0;                 // AtLine
};

// The block's statements in body order, or the first error.
std::expected<std::vector<Stmt>, DoParseError> parse(std::string_view body);

// The RAISE message: "%%" gives "%", any other "%" the next value (an
// absent one "<NULL>"). The parser made the counts equal.
std::string render_format(std::string_view format,
                          const std::vector<std::optional<std::string>>& values);

// ---- Conditions and error context (plpgsql_conditions.cpp) ----------------

// The SQLSTATE of a condition name (ASCII case ignored, no other folding),
// or nothing.
std::optional<std::string_view> condition_sqlstate(std::string_view name);
// ERROR 42704 "unrecognized exception condition "<name>"", with the
// compilation context line while `compiling`, else the RAISE line.
halvern::HalvernError unknown_condition(std::string_view name, size_t line, bool compiling);
// The client's error for a parse failure; a body position becomes a
// position in `statement` when the body appears there verbatim.
halvern::HalvernError do_parse_error(const DoParseError& error, std::string_view body,
                                     std::string_view statement);
// Appends one line to the error's context, innermost first.
void add_context(halvern::error::ErrorInfo& info, std::string line);
// "PL/pgSQL function inline_code_block line <line> at <label>".
std::string statement_context(size_t line, std::string_view label);

}  // namespace morvalen_pgserver::plpgsql_do
