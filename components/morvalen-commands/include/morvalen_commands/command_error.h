// The one error type of command handlers, and the error reply it becomes.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_commands {

// A failed command: numeric code, symbolic name, message and optional
// further reply fields. Nothing ties the code to the name: the creator
// supplies both, and one code may travel under different names.
struct CommandError {
  int32_t code = 0;
  std::string code_name;
  std::string errmsg;
  std::optional<morvalen_core::BsonDocument> extra;

  CommandError() = default;
  CommandError(int32_t code, std::string code_name, std::string errmsg)
      : code(code), code_name(std::move(code_name)), errmsg(std::move(errmsg)) {}

  // Same as the constructor; reads like the other named constructors.
  static CommandError make(int32_t code, std::string code_name, std::string errmsg) {
    return CommandError(code, std::move(code_name), std::move(errmsg));
  }
  static CommandError bad_value(std::string errmsg) {
    return CommandError(2, "BadValue", std::move(errmsg));
  }
  static CommandError failed_to_parse(std::string errmsg) {
    return CommandError(9, "FailedToParse", std::move(errmsg));
  }
  static CommandError type_mismatch(std::string errmsg) {
    return CommandError(14, "TypeMismatch", std::move(errmsg));
  }
  static CommandError internal(std::string errmsg) {
    return CommandError(1, "InternalError", std::move(errmsg));
  }

  // The name clients know a code by, or none for a code without one (an
  // assertion's own number).
  static std::optional<std::string_view> name_of(int32_t code);

  // Replaces (never merges) the extra reply fields.
  CommandError with_extra(morvalen_core::BsonDocument fields) && {
    extra = std::move(fields);
    return std::move(*this);
  }

  // The error reply: ok (the double 0.0), errmsg, code, codeName, then each
  // extra field; an extra field named like one of the four replaces that
  // value in place.
  morvalen_core::BsonDocument into_reply() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace morvalen_commands
