// DO-block condition names and the context lines of DO-block errors.
#include <array>
#include <string>
#include <utility>

#include "morvalen_pgserver/plpgsql_do.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver::plpgsql_do {
namespace {

// Turns failures of a DO block into client errors with an SQLSTATE, and maps condition names to
// codes through the table included here. A parse error arrives as a DoParseError, whose kind
// decides whether the client gets a position, a context line or neither. Context lines have two
// wordings, one for compiling the block and one for a statement in it.
constexpr std::pair<std::string_view, std::string_view> kConditions[] = {
#include "plpgsql_conditions.inc"
};

constexpr std::string_view kBlockName = "inline_code_block";

std::string compilation_context(size_t line) {
  return "compilation of PL/pgSQL function \"" + std::string(kBlockName) + "\" near line " +
         std::to_string(line);
}

// Characters (not bytes) of UTF-8 text.
size_t char_count(std::string_view text) {
  // A UTF-8 continuation byte starts with the bits 10, so counting the other bytes counts
  // characters: "é" is two bytes but adds one.
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

halvern::HalvernError with_info(halvern::error::ErrorInfo info) {
  return halvern::HalvernError::user_error(std::move(info));
}

halvern::error::ErrorInfo error_info(std::string_view code, std::string message) {
  return halvern::error::ErrorInfo(std::string(halvern::error::kSeverityError), std::string(code),
                                   std::move(message));
}

}  // namespace

std::string statement_context(size_t line, std::string_view label) {
  return "PL/pgSQL function " + std::string(kBlockName) + " line " + std::to_string(line) + " at " +
         std::string(label);
}

std::optional<std::string_view> condition_sqlstate(std::string_view name) {
  // Only the given name is lowered, so a table entry must be lower case to match; the first match
  // wins.
  const std::string folded = ascii_lower(name);
  for (const auto& [condition, code] : kConditions)
    if (condition == folded) return code;
  return std::nullopt;
}

halvern::HalvernError unknown_condition(std::string_view name, size_t line, bool compiling) {
  auto info = error_info("42704", "unrecognized exception condition \"" + std::string(name) + "\"");
  info.where_context = compiling ? compilation_context(line) : statement_context(line, "RAISE");
  return with_info(std::move(info));
}

halvern::HalvernError do_parse_error(const DoParseError& error, std::string_view body,
                                     std::string_view statement) {
  switch (error.kind) {
    case DoParseError::Kind::SyntaxAt: {
      auto info = error_info("42601", error.message);
      // The position counts within the body, so the characters before the body are added. In DO
      // 'BEGIN x' the body follows 4 characters and x is its 7th, giving 11. A body that does not
      // occur verbatim in the statement gets no position.
      const size_t at = statement.find(body);
      if (error.position && at != std::string_view::npos)
        info.position = std::to_string(char_count(statement.substr(0, at)) + *error.position);
      return with_info(std::move(info));
    }
    case DoParseError::Kind::AtLine: {
      auto info = error_info("42601", error.message);
      info.where_context = compilation_context(error.line);
      return with_info(std::move(info));
    }
    case DoParseError::Kind::Unsupported:
      break;
  }
  return user_error("0A000", error.message + " is not supported yet");
}

// Lines already present stay first; the new one goes below them.
void add_context(halvern::error::ErrorInfo& info, std::string line) {
  if (info.where_context) {
    *info.where_context += '\n';
    *info.where_context += line;
  } else {
    info.where_context = std::move(line);
  }
}

}  // namespace morvalen_pgserver::plpgsql_do
