// Planner errors: displayed texts, hints and debug forms.
#include "morvalen_pgplan/error.h"

#include <array>

namespace morvalen_pgplan {
namespace {

// Indexed by the enum's value, so the names must stand in ErrorKind's own order. A surplus name
// fails to compile, but a missing one leaves an empty name at the end, and a swapped pair goes
// unnoticed.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "Parse",
    "Unsupported",
    "UndefinedColumn",
    "UndefinedField",
    "UndefinedTable",
    "InvalidName",
    "Grouping",
    "Parameter",
    "InvalidText",
    "InvalidDatetimeFormat",
    "DatetimeFieldOverflow",
    "DivisionByZero",
    "NumericOutOfRange",
    "DataException",
    "InvalidColumnReference",
    "InvalidParameter",
    "NullValueNotAllowed",
    "UntranslatableCharacter",
    "UndefinedFunction",
    "MultipleCommands",
    "IndeterminateDatatype",
    "UndefinedObject",
    "InvalidRegex",
    "ArraySubscript",
    "DatatypeMismatch",
    "CannotCoerce",
    "InvalidForeignKey",
    "FeatureNotSupported",
    "Internal",
    "ProgramLimitExceeded",
    "InvalidTimeZoneDisplacement",
};

constexpr std::string_view kDivisionByZero = "division by zero";
constexpr std::string_view kMultipleCommands =
    "cannot insert multiple commands into a prepared statement";
constexpr std::string_view kUnsupportedSuffix = " is not supported yet";
constexpr std::string_view kRewriteHint = "You will need to rewrite or cast the expression.";
constexpr std::string_view kPercentHint = "For a single \"%\" use \"%%\".";

// The constructor, has_message and debug agree through this test. A new kind with a fixed text
// also needs its own case in display, which would otherwise return an empty string.
bool payloadless(ErrorKind kind) {
  return kind == ErrorKind::DivisionByZero || kind == ErrorKind::MultipleCommands;
}

}  // namespace

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  if (!payloadless(kind)) message_ = std::move(message);
}

// Judged by kind, not content: a Parse error with an empty message still has one, and debug writes
// it as Parse("").
bool Error::has_message() const { return !payloadless(kind_); }

std::string_view error_kind_name(ErrorKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::Unsupported:
      return message_ + std::string(kUnsupportedSuffix);
    case ErrorKind::UndefinedColumn:
      return "column \"" + message_ + "\" does not exist";
    case ErrorKind::UndefinedTable:
      // With sentence_ set the message is already the whole text; otherwise it is a bare relation
      // name to be wrapped.
      if (sentence_) return message_;
      return "relation \"" + message_ + "\" does not exist";
    case ErrorKind::DivisionByZero:
      return std::string(kDivisionByZero);
    case ErrorKind::MultipleCommands:
      return std::string(kMultipleCommands);
    default:
      return message_;
  }
}

std::optional<std::string> Error::hint() const {
  // Both hints are chosen by the message's wording, so rewording those messages where they are
  // made would lose the hint.
  if (kind_ == ErrorKind::DatatypeMismatch &&
      message_.find(" but expression is of type ") != std::string::npos) {
    return std::string(kRewriteHint);
  }
  if (kind_ == ErrorKind::InvalidParameter &&
      message_.starts_with("unrecognized format() type specifier")) {
    return std::string(kPercentHint);
  }
  return std::nullopt;
}

std::string Error::debug() const {
  std::string out(error_kind_name(kind_));
  if (!has_message()) return out;
  out += "(\"";
  // Escaping keeps the payload's end recognisable: a missing column a"b gives
  // UndefinedColumn("a\"b").
  for (char c : message_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace morvalen_pgplan
