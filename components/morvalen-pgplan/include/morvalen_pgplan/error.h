// The SQL planner's error: one of 29 kinds, most with a message.
//
// Every planning, typing, casting and evaluation function of the SQL side
// returns Result<T> = std::expected<T, Error>. The session turns an Error
// into an ErrorResponse from its displayed text, its hint and the SQLSTATE
// of its kind (that table belongs to the session, not here).
//
// Thread safety: a plain value; cheap to move (one string).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_pgplan {

// Tags in this order; the numbers are part of the contract.
enum class ErrorKind : uint8_t {
  Parse = 0,
  Unsupported,
  UndefinedColumn,
  UndefinedField,
  UndefinedTable,
  InvalidName,
  Grouping,
  Parameter,
  InvalidText,
  InvalidDatetimeFormat,
  DatetimeFieldOverflow,
  DivisionByZero,
  NumericOutOfRange,
  DataException,
  InvalidColumnReference,
  InvalidParameter,
  NullValueNotAllowed,
  UntranslatableCharacter,
  UndefinedFunction,
  MultipleCommands,
  IndeterminateDatatype,
  UndefinedObject,
  InvalidRegex,
  ArraySubscript,
  DatatypeMismatch,
  CannotCoerce,
  InvalidForeignKey,
  FeatureNotSupported,
  Internal,
  ProgramLimitExceeded,
  InvalidTimeZoneDisplacement,
};

inline constexpr int kErrorKindCount = 31;

class Error {
 public:
  // Kinds without a payload (DivisionByZero, MultipleCommands) ignore the
  // message; the others keep it as given (a bare name for UndefinedColumn
  // and UndefinedTable, a noun phrase for Unsupported).
  Error(ErrorKind kind, std::string message = {});

  // Named constructors, one per kind.
  static Error parse(std::string m) { return {ErrorKind::Parse, std::move(m)}; }
  static Error unsupported(std::string what) { return {ErrorKind::Unsupported, std::move(what)}; }
  static Error undefined_column(std::string name) {
    return {ErrorKind::UndefinedColumn, std::move(name)};
  }
  static Error undefined_field(std::string m) { return {ErrorKind::UndefinedField, std::move(m)}; }
  static Error undefined_table(std::string name) {
    return {ErrorKind::UndefinedTable, std::move(name)};
  }
  // UndefinedTable for a qualifier that names no entry of the FROM list;
  // `sentence` is the whole text shown ("missing FROM-clause entry for
  // table ..."), which may carry a hint after "\nHint: ".
  static Error missing_from_entry(std::string sentence) {
    Error e(ErrorKind::UndefinedTable, std::move(sentence));
    e.sentence_ = true;
    return e;
  }
  static Error invalid_name(std::string m) { return {ErrorKind::InvalidName, std::move(m)}; }
  static Error grouping(std::string m) { return {ErrorKind::Grouping, std::move(m)}; }
  static Error parameter(std::string m) { return {ErrorKind::Parameter, std::move(m)}; }
  static Error invalid_text(std::string m) { return {ErrorKind::InvalidText, std::move(m)}; }
  static Error invalid_datetime_format(std::string m) {
    return {ErrorKind::InvalidDatetimeFormat, std::move(m)};
  }
  static Error datetime_field_overflow(std::string m) {
    return {ErrorKind::DatetimeFieldOverflow, std::move(m)};
  }
  static Error division_by_zero() { return {ErrorKind::DivisionByZero}; }
  static Error numeric_out_of_range(std::string m) {
    return {ErrorKind::NumericOutOfRange, std::move(m)};
  }
  static Error data_exception(std::string m) { return {ErrorKind::DataException, std::move(m)}; }
  static Error invalid_column_reference(std::string m) {
    return {ErrorKind::InvalidColumnReference, std::move(m)};
  }
  static Error invalid_parameter(std::string m) {
    return {ErrorKind::InvalidParameter, std::move(m)};
  }
  static Error null_value_not_allowed(std::string m) {
    return {ErrorKind::NullValueNotAllowed, std::move(m)};
  }
  static Error untranslatable_character(std::string m) {
    return {ErrorKind::UntranslatableCharacter, std::move(m)};
  }
  static Error undefined_function(std::string m) {
    return {ErrorKind::UndefinedFunction, std::move(m)};
  }
  static Error multiple_commands() { return {ErrorKind::MultipleCommands}; }
  static Error indeterminate_datatype(std::string m) {
    return {ErrorKind::IndeterminateDatatype, std::move(m)};
  }
  static Error undefined_object(std::string m) {
    return {ErrorKind::UndefinedObject, std::move(m)};
  }
  static Error invalid_regex(std::string m) { return {ErrorKind::InvalidRegex, std::move(m)}; }
  static Error array_subscript(std::string m) { return {ErrorKind::ArraySubscript, std::move(m)}; }
  static Error datatype_mismatch(std::string m) {
    return {ErrorKind::DatatypeMismatch, std::move(m)};
  }
  static Error cannot_coerce(std::string m) { return {ErrorKind::CannotCoerce, std::move(m)}; }
  static Error invalid_foreign_key(std::string m) {
    return {ErrorKind::InvalidForeignKey, std::move(m)};
  }
  static Error feature_not_supported(std::string m) {
    return {ErrorKind::FeatureNotSupported, std::move(m)};
  }
  static Error internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  static Error program_limit_exceeded(std::string m) {
    return {ErrorKind::ProgramLimitExceeded, std::move(m)};
  }
  static Error invalid_time_zone_displacement(std::string m) {
    return {ErrorKind::InvalidTimeZoneDisplacement, std::move(m)};
  }

  ErrorKind kind() const { return kind_; }
  // The payload as given ("" for the two kinds without one).
  const std::string& message() const { return message_; }
  bool has_message() const;

  // The text the client sees (the kind's sentence around the payload).
  std::string display() const;
  // A hint for an error whose text carries none of its own.
  std::optional<std::string> hint() const;
  // The kind's name, then the message in parentheses as a quoted string.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  bool sentence_ = false;  // the message is the displayed text as it stands
};

// The kind's name as written above ("UndefinedColumn").
std::string_view error_kind_name(ErrorKind kind);

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace morvalen_pgplan
