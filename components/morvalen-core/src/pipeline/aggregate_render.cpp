// The compact text in which messages quote a value: one line, close to the
// shell's notation, never parsed back.
#include <fmt/format.h>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/calendar.h"
#include "morvalen_core/numeric.h"

namespace morvalen_core::aggregate {
namespace {

// Whole seconds as a UTC date-time, then exactly three digits of
// milliseconds (floored, so -1 ms is 23:59:59.999 of the day before). Years
// that the date-time form cannot write fall back to the diagnostic text.
std::string render_date(int64_t millis) {
  const auto t = calendar::civil_from_millis(millis);
  if (t.date.year < 0 || t.date.year > 9999) return debug_string(BsonValue(BsonDateTime{millis}));
  // Zero padding keeps every part at a fixed width, so 0 ms is written 1970-01-01T00:00:00.000Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.date.year, t.date.month,
                     t.date.day, t.hour, t.minute, t.second, t.millisecond);
}

// Declared ahead because the array and document writers call it for their members, while it calls
// them for nested values.
void render(std::string& out, const BsonValue& v);

void render_array(std::string& out, const BsonArray& arr) {
  out += '[';
  for (size_t i = 0; i < arr.size(); ++i) {
    if (i) out += ", ";
    render(out, arr[i]);
  }
  out += ']';
}

// Keys are written without quotes, unlike string values, and in stored order: {a: 1, b: "x"}. An
// empty document gives {}.
void render_document(std::string& out, const BsonDocument& doc) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : doc) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    render(out, value);
  }
  out += '}';
}

// Appends to `out` and never clears it, so a nested value lands in the middle of the text its
// container is building.
void render(std::string& out, const BsonValue& v) {
  // Writes to the end of the same string as the `+=` lines, so both ways of appending can be mixed
  // within one case.
  auto to = std::back_inserter(out);
  switch (v.type()) {
    case BsonType::kDouble:
      out += numeric::format_double_g(v.as_double());
      return;
    case BsonType::kString:
      fmt::format_to(to, "\"{}\"", v.as_string());
      return;
    // A symbol reads exactly like a string with the same text.
    case BsonType::kSymbol:
      fmt::format_to(to, "\"{}\"", v.as_symbol().value);
      return;
    case BsonType::kArray:
      render_array(out, v.as_array());
      return;
    case BsonType::kDocument:
      render_document(out, v.as_document());
      return;
    case BsonType::kBoolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case BsonType::kNull:
      out += "null";
      return;
    case BsonType::kRegex:
      fmt::format_to(to, "/{}/{}", v.as_regex().pattern, v.as_regex().options);
      return;
    case BsonType::kJavaScript:
      fmt::format_to(to, "Code(\"{}\")", v.as_javascript().code);
      return;
    case BsonType::kJavaScriptWithScope:
      // The scope is left out, so this reads the same as code without one.
      fmt::format_to(to, "Code(\"{}\")", v.as_code_with_scope().code);
      return;
    case BsonType::kInt32:
      fmt::format_to(to, "{}", v.as_int32());
      return;
    case BsonType::kInt64:
      fmt::format_to(to, "{}", v.as_int64());
      return;
    case BsonType::kTimestamp:
      fmt::format_to(to, "Timestamp({}, {})", v.as_timestamp().seconds, v.as_timestamp().increment);
      return;
    case BsonType::kBinary:
      fmt::format_to(to, "BinData({}, \"", v.as_binary().subtype);
      // Taken as unsigned so that bytes from 80 upwards print as two hex digits and not as
      // negative numbers. The bytes 0A FF under subtype 0 give BinData(0, "0AFF").
      for (unsigned char c : v.as_binary().bytes) fmt::format_to(to, "{:02X}", c);
      out += "\")";
      return;
    case BsonType::kObjectId:
      out += v.as_object_id().to_hex();
      return;
    case BsonType::kDateTime:
      out += render_date(v.as_date_time().millis);
      return;
    case BsonType::kDecimal128:
      out += v.as_decimal().to_string();
      return;
    case BsonType::kMinKey:
      out += "MinKey";
      return;
    case BsonType::kMaxKey:
      out += "MaxKey";
      return;
    case BsonType::kUndefined:
      out += "Undefined";
      return;
    case BsonType::kDbPointer:
      out += debug_string(v);
      return;
  }
}

}  // namespace

// Starts the recursion with an empty buffer. The error messages of $redact and $replaceRoot quote
// their values through this.
std::string render_value_compact(const BsonValue& value) {
  std::string out;
  render(out, value);
  return out;
}

}  // namespace morvalen_core::aggregate
