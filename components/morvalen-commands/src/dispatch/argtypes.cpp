/*
 * Tests fields of command documents for an acceptable BSON type or value and builds the error that
 * is returned when one does not fit. A check returns an empty result on success and a CommandError
 * otherwise. Overloads that take a document look the field up and pass on a pointer, where a null
 * pointer means that the field is absent. The rendering functions turn values into the text that
 * those errors quote, and the functions at the end turn problems found in expressions and
 * pipelines into the same error type.
 */
#include "morvalen_commands/argtypes.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "morvalen_commands/util.h"
#include "morvalen_core/numeric.h"

namespace morvalen_commands::argtypes {

using morvalen_core::BsonType;

namespace {

// This list is literal message text, so its order matters. The bool-or-number check spells out a
// differently ordered list of its own, which cannot be built from this one.
constexpr std::string_view kNumberTypes = "[decimal, int, double, long]";

CommandError wrong_type(std::string_view label, const BsonValue& v, std::string_view expected) {
  return CommandError::type_mismatch(fmt::format(
      "BSON field '{}' is the wrong type '{}', expected type '{}'", label, type_name(v), expected));
}

// Takes the type as text, not as a value, so that a caller can pass a fixed name. The wording
// differs from wrong_type in the plural "types", which goes with a bracketed list.
CommandError wrong_types(std::string_view label, std::string_view type, std::string_view expected) {
  return CommandError::type_mismatch(fmt::format(
      "BSON field '{}' is the wrong type '{}', expected types '{}'", label, type, expected));
}

// The number is fixed at 40414 but the name beside it is not: callers pass either "Location40414"
// or "IDLFailedToParse", depending on the command field.
CommandError missing_required(std::string_view label, std::string_view code_name) {
  return CommandError(40414, std::string(code_name),
                      fmt::format("BSON field '{}' is missing but a required field", label));
}

// Writes two digits per byte, so 0x0A gives "0A". The loop variable is unsigned so that bytes from
// 0x80 up are formatted as 128 to 255.
std::string hex_upper(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Works in mutual recursion with render_stage_value, so nested documents and arrays are written
// out in full. A document with a = 1 and b = "x" becomes { a: 1, b: "x" }.
std::string render_document(const BsonDocument& doc) {
  if (doc.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [name, value] : doc) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += render_stage_value(value);
  }
  out += " }";
  return out;
}

}  // namespace

std::string_view type_name(const BsonValue& value) {
  return morvalen_core::bson_type_label(value.type());
}

// Produces text for error messages, not for parsing back: quotes inside strings are not escaped,
// and some types are shortened.
std::string render_stage_value(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      // Doubles use the core formatter here, while render_double below serves the maxTimeMS
      // messages. The two are separate formats, so a change to one does not carry over to the
      // other.
      return morvalen_core::numeric::format_double_spec(v.as_double());
    case BsonType::kString:
      return "\"" + v.as_string() + "\"";
    case BsonType::kSymbol:
      return "\"" + v.as_symbol().value + "\"";
    case BsonType::kDocument:
      return render_document(v.as_document());
    case BsonType::kArray: {
      const auto& arr = v.as_array();
      if (arr.empty()) return "[]";
      std::string out = "[ ";
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) out += ", ";
        out += render_stage_value(arr[i]);
      }
      return out + " ]";
    }
    case BsonType::kBoolean:
      return v.as_bool() ? "true" : "false";
    case BsonType::kNull:
      return "null";
    case BsonType::kRegex:
      return "/" + v.as_regex().pattern + "/" + v.as_regex().options;
    case BsonType::kJavaScript:
      return v.as_javascript().code;
    case BsonType::kJavaScriptWithScope:
      // Only the code is shown; the scope document is left out of the text.
      return v.as_code_with_scope().code;
    case BsonType::kInt32:
      return std::to_string(v.as_int32());
    case BsonType::kInt64:
      return std::to_string(v.as_int64());
    case BsonType::kTimestamp:
      return fmt::format("Timestamp({}, {})", v.as_timestamp().seconds, v.as_timestamp().increment);
    case BsonType::kBinary:
      return fmt::format("BinData({}, {})", v.as_binary().subtype, hex_upper(v.as_binary().bytes));
    case BsonType::kObjectId:
      return "ObjectId('" + v.as_object_id().to_hex() + "')";
    case BsonType::kDateTime:
      return fmt::format("new Date({})", v.as_date_time().millis);
    case BsonType::kDecimal128:
      return v.as_decimal().to_string();
    case BsonType::kMinKey:
      return "MinKey";
    case BsonType::kMaxKey:
      return "MaxKey";
    case BsonType::kUndefined:
      return "Undefined";
    case BsonType::kDbPointer:
      return fmt::format("DBPointer(\"{}\", ObjectId('{}'))", v.as_db_pointer().ns,
                         v.as_db_pointer().id.to_hex());
  }
  // Reached when the type has no case above. Because the switch has no default, a compiler can
  // still warn about an enumerator that is not handled.
  return "";
}

// Uses the shortest digits that read back as the same double. Magnitudes from 1e-4 up to but not
// including 1e16 are written in fixed form, others with a signed exponent: 1500.0 gives "1500" and
// 1e16 gives "1e+16".
std::string render_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The limits on the fixed form keep the text well below 64 characters, which is why the error
  // code of to_chars is not looked at. Widening that range would need a larger buffer, since 1e300
  // takes 301 digits in fixed form.
  char buf[64];
  double mag = std::fabs(x);
  // Zero needs its own test because its magnitude lies below 1e-4 and it would otherwise be
  // written with an exponent.
  if (x == 0 || (mag >= 1e-4 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string_view exp = std::string_view(text).substr(e + 1);
  // to_chars writes at least two exponent digits, so the sign is remembered, then it and the
  // leading zeros are cut off. For 0.00001 the text "1e-05" leaves "05", then "5", and the result
  // is "1e-5".
  bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "+") + std::string(exp);
}

// ---------------------------------------------------------------------------
// Field checks.

Check require_array(const BsonValue* v, std::string_view label) {
  // Absent and null both count as not given. The pointer test has to come first, since the later
  // ones dereference it.
  if (!v || v->is_array() || v->is_null()) return {};
  return std::unexpected(wrong_type(label, *v, "array"));
}

// The name is the key to look up, while the label is what the message shows and may be a dotted
// path.
Check require_array(const BsonDocument& doc, std::string_view name, std::string_view label) {
  return require_array(doc.get(name), label);
}

Check require_object(const BsonValue* v, std::string_view label) {
  if (!v || v->is_document() || v->is_null()) return {};
  return std::unexpected(wrong_type(label, *v, "object"));
}

Check require_object(const BsonDocument& doc, std::string_view name, std::string_view label) {
  return require_object(doc.get(name), label);
}

Check require_string(const BsonDocument& doc, std::string_view name, std::string_view label) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_string() || v->is_null()) return {};
  return std::unexpected(wrong_type(label, *v, "string"));
}

Check require_bool_field(const BsonValue* v, std::string_view label) {
  if (!v || v->is_bool() || v->is_null()) return {};
  return std::unexpected(wrong_type(label, *v, "bool"));
}

Check require_bool_field(const BsonDocument& doc, std::string_view name, std::string_view label) {
  return require_bool_field(doc.get(name), label);
}

Check require_number(const BsonDocument& doc, std::string_view name, std::string_view label) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_number() || v->is_null()) return {};
  return std::unexpected(wrong_types(label, type_name(*v), kNumberTypes));
}

Check require_bool_or_number(const BsonValue* v, std::string_view label) {
  if (!v || v->is_bool() || v->is_number() || v->is_null()) return {};
  return std::unexpected(wrong_types(label, type_name(*v), "[int, decimal, long, bool, double]"));
}

Check require_bool_or_number(const BsonDocument& doc, std::string_view name,
                             std::string_view label) {
  return require_bool_or_number(doc.get(name), label);
}

// Unlike require_bool_or_number, this check refuses an explicit null; only an absent field may be
// left unset.
Check require_bool_or_bindata(const BsonDocument& doc, std::string_view name,
                              std::string_view label) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_bool() || v->type() == BsonType::kBinary) return {};
  return std::unexpected(wrong_types(label, type_name(*v), "[bool, binData]"));
}

// Null is refused here, in contrast to require_bool_field, and the message has its own wording
// built on the plain field name.
Check require_bool_value(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_bool()) return {};
  return std::unexpected(CommandError::type_mismatch(
      fmt::format("Field '{}' should be a boolean value, but found: {}", name, type_name(*v))));
}

Check require_object_expected(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_document()) return {};
  // No space between the name and "to": the protocol's text runs them together.
  return std::unexpected(
      CommandError::type_mismatch(fmt::format("Expected field {}to be of type object", name)));
}

// An explicit null is an error. The failure is reported as a parse failure, not as a type
// mismatch, and does not name the type that was found.
Check require_hint(const BsonValue* v) {
  if (!v || v->is_string() || v->is_document()) return {};
  return std::unexpected(CommandError::failed_to_parse("Hint must be a string or an object"));
}

Check require_hint(const BsonDocument& doc, std::string_view name) {
  return require_hint(doc.get(name));
}

// Tests the type alone: negative or fractional numbers pass. Null fails, with a bad-value error.
Check require_count_limit(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_number()) return {};
  return std::unexpected(
      CommandError::bad_value(fmt::format("{} value is not a valid number", name)));
}

// Null is treated like an absent field, so it gets the missing-field error and not the wrong-type
// one. An empty array passes.
Check require_required_array(const BsonDocument& doc, std::string_view name,
                             std::string_view label) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_null()) return std::unexpected(missing_required(label, "Location40414"));
  if (v->is_array()) return {};
  return std::unexpected(wrong_type(label, *v, "array"));
}

Check require_required_string(const BsonDocument& doc, std::string_view name,
                              std::string_view label) {
  const BsonValue* v = doc.get(name);
  if (!v || v->is_null()) return std::unexpected(missing_required(label, "Location40414"));
  if (v->is_string()) return {};
  return std::unexpected(wrong_type(label, *v, "string"));
}

Check require_cursor_object(const BsonDocument& doc) {
  const BsonValue* v = doc.get("cursor");
  if (!v || v->is_document()) return {};
  return std::unexpected(CommandError::type_mismatch("cursor field must be missing or an object"));
}

// Differs from require_cursor_object only in letting null through; the error text is the same for
// both.
Check require_cursor_object_nullable(const BsonDocument& doc) {
  const BsonValue* v = doc.get("cursor");
  if (!v || v->is_document() || v->is_null()) return {};
  return std::unexpected(CommandError::type_mismatch("cursor field must be missing or an object"));
}

// Checks that the list is there and is an array; the specifications inside it are not looked at.
Check require_index_specs(const BsonDocument& command) {
  const BsonValue* v = command.get("indexes");
  if (!v || v->is_null()) {
    return std::unexpected(missing_required("createIndexes.indexes", "IDLFailedToParse"));
  }
  if (v->is_array()) return {};
  return std::unexpected(wrong_type("createIndexes.indexes", *v, "array"));
}

// Numbers pass because they convert to a bool, but null does not. The message quotes the whole
// specification and then the value, so a string "yes" under sparse ends in: sparse: "yes", which
// is not convertible to bool.
Check require_index_spec_bool(const BsonDocument& spec, std::string_view name) {
  const BsonValue* v = spec.get(name);
  if (!v || v->is_bool() || v->is_number()) return {};
  // The protocol's text leaves the first quote unclosed.
  return std::unexpected(CommandError::type_mismatch(fmt::format(
      "Error in specification {} :: caused by :: The field '{} has value {}: {}, which is not "
      "convertible to bool",
      render_document(spec), name, name, render_stage_value(*v))));
}

// A wrong type here is reported as code 67, not as a type mismatch. Null fails as well, since only
// an absent field or a number passes.
Check require_index_spec_ttl(const BsonDocument& spec, std::string_view name) {
  const BsonValue* v = spec.get(name);
  if (!v || v->is_number()) return {};
  return std::unexpected(CommandError(
      67, "CannotCreateIndex",
      fmt::format(". Index spec: {} :: caused by :: TTL index '{}' option must be numeric, but "
                  "received a type of '{}",
                  render_document(spec), name, type_name(*v))));
}

Check require_index_name_or_key(const BsonDocument& command, std::string_view name,
                                std::string_view label) {
  const BsonValue* v = command.get(name);
  if (!v || v->is_string() || v->is_document()) return {};
  // An array has to be caught before the general case because its message lists only "[string]" as
  // the expected type.
  if (v->is_array()) return std::unexpected(wrong_types(label, "array", "[string]"));
  return std::unexpected(wrong_types(label, type_name(*v), "[string, object]"));
}

// Checks one entry of a delete or update command, q before u, so an entry that lacks both is
// reported for q. Labels are built from the command name, for example "delete.deletes.q".
Check require_write_statement(const BsonDocument& statement, std::string_view command_name) {
  // A command name other than "delete" is handled as an update.
  std::string_view list = command_name == "delete" ? "deletes" : "updates";
  auto path = [&](std::string_view field) {
    return fmt::format("{}.{}.{}", command_name, list, field);
  };
  const BsonValue* q = statement.get("q");
  if (!q) return std::unexpected(missing_required(path("q"), "IDLFailedToParse"));
  // A null q arrives here and not at the missing-field error, because only an absent field gives a
  // null pointer.
  if (!q->is_document()) return std::unexpected(wrong_type(path("q"), *q, "object"));
  if (command_name == "delete") return {};
  const BsonValue* u = statement.get("u");
  if (!u) return std::unexpected(missing_required(path("u"), "IDLFailedToParse"));
  if (u->is_document()) return {};
  // An array is an update pipeline. Only the shape of its stages is tested here, and an empty
  // array passes.
  if (u->is_array()) {
    for (const auto& stage : u->as_array()) {
      if (!stage.is_document()) {
        return std::unexpected(
            CommandError::type_mismatch("Each element of the 'pipeline' array must be an object"));
      }
    }
    return {};
  }
  return std::unexpected(
      CommandError::failed_to_parse("Update argument must be either an object or an array"));
}

Check require_max_time_ms(const BsonDocument& body, std::string_view command_name) {
  return require_max_time_ms(body.get("maxTimeMS"), command_name);
}

// Brings each accepted numeric type to a 64-bit integer first and applies the limits once at the
// end, so that int -1 and double -1.0 end in the same error. Absent and null mean that no limit
// was given.
Check require_max_time_ms(const BsonValue* v, std::string_view command_name) {
  if (!v || v->is_null()) return {};
  constexpr double kTwo63 = 9223372036854775808.0;
  int64_t ms = 0;
  if (v->is_double()) {
    double d = v->as_double();
    // NaN must be tested before the checks below: it compares unequal to its own truncation and
    // would be reported as a plain non-integer.
    if (std::isnan(d)) {
      return std::unexpected(CommandError::failed_to_parse(
          "Expected an integer, but found NaN in: maxTimeMS: " + render_double(d)));
    }
    if (std::isinf(d) || std::fabs(d) > kTwo63) {
      return std::unexpected(CommandError::failed_to_parse(
          "Cannot represent as a 64-bit integer: maxTimeMS: " + render_double(d)));
    }
    if (d != std::trunc(d)) {
      return std::unexpected(
          CommandError::failed_to_parse("Expected an integer: maxTimeMS: " + render_double(d)));
    }
    ms = util::as_i64(*v).value_or(0);
  } else if (v->is_int32() || v->is_int64()) {
    ms = *util::as_i64(*v);
  } else if (v->is_decimal()) {
    // A decimal is read through its text. Leftover characters, a non-finite result, a fraction or
    // too large a magnitude share one message, so "1.5" is reported as not representable, whereas
    // a double 1.5 gets "Expected an integer".
    std::string text = v->as_decimal().to_string();
    const char* begin = text.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(d) || std::fabs(d) > kTwo63 ||
        d != std::trunc(d)) {
      return std::unexpected(CommandError::failed_to_parse(
          "Cannot represent as a 64-bit integer: maxTimeMS: " + text));
    }
    ms = util::as_i64(BsonValue(d)).value_or(0);
  } else {
    // The find command appears in this message as "FindCommandRequest.maxTimeMS"; other commands
    // appear under their own name.
    std::string_view shown = command_name == "find" ? "FindCommandRequest" : command_name;
    return std::unexpected(
        wrong_types(fmt::format("{}.maxTimeMS", shown), type_name(*v), kNumberTypes));
  }
  if (ms < 0) {
    return std::unexpected(CommandError::bad_value(
        fmt::format("BSON field 'maxTimeMS' value must be >= 0, actual value '{}'", ms)));
  }
  if (ms > 2147483647) {
    return std::unexpected(CommandError::bad_value(
        fmt::format("BSON field 'maxTimeMS' value must be <= 2147483647, actual value '{}'", ms)));
  }
  return {};
}

CommandError problem_error(const ExpressionProblem& problem) {
  return CommandError(problem.code, util::error_code_name(problem.code), problem.message);
}

// The context names the stage and is added to the message here, at the last step; the code is
// passed on unchanged.
CommandError problem_error(const PipelineProblem& problem) {
  return CommandError(problem.problem.code, util::error_code_name(problem.problem.code),
                      wrap_expression_problem(problem.problem.message, problem.context));
}

// With an empty context the message stays as it is. With "$project" it becomes "Invalid $project
// :: caused by :: " followed by the message.
std::string wrap_expression_problem(std::string_view message, std::string_view context) {
  if (context.empty()) return std::string(message);
  return fmt::format("Invalid {} :: caused by :: {}", context, message);
}

}  // namespace morvalen_commands::argtypes
