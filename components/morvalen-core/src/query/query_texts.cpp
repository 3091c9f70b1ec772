// The texts of values in messages.
#include <fmt/format.h>

#include <cmath>

#include "morvalen_core/numeric.h"
#include "morvalen_core/query.h"

namespace morvalen_core::query {

namespace {

// Declared ahead because documents and arrays call back into it for their members. The helpers all
// append to the caller's string, so a nested value is written in place between its parent's
// brackets, and each nesting level costs stack frames.
void append_repr(std::string& out, const BsonValue& v);

// Two digits per byte, high nibble first, so 0xAF gives "AF". The loop variable must be unsigned:
// a negative char would index before the table.
void append_hex_upper(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
}

// Names are written bare, in the document's iteration order: a field a holding 1 and a field b
// holding "x" give { a: 1, b: "x" }. An empty document has no inner spaces.
void append_document_repr(std::string& out, const BsonDocument& doc) {
  if (doc.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [name, value] : doc) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    append_repr(out, value);
  }
  out += " }";
}

void append_array_repr(std::string& out, const BsonArray& arr) {
  if (arr.empty()) {
    out += "[]";
    return;
  }
  out += "[ ";
  bool first = true;
  for (const auto& value : arr) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, value);
  }
  out += " ]";
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out += s;
  out.push_back('"');
}

// There is no default case and nothing after the switch, so a type without a case here would add
// no text at all.
void append_repr(std::string& out, const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      out += fmt_double_parse(v.as_double());
      return;
    case BsonType::kString:
      append_quoted(out, v.as_string());
      return;
    case BsonType::kSymbol:
      append_quoted(out, v.as_symbol().value);
      return;
    case BsonType::kDocument:
      append_document_repr(out, v.as_document());
      return;
    case BsonType::kArray:
      append_array_repr(out, v.as_array());
      return;
    case BsonType::kBoolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case BsonType::kNull:
    // Undefined shares the text of null, so a message cannot tell the two apart.
    case BsonType::kUndefined:
      out += "null";
      return;
    case BsonType::kRegex:
      out.push_back('/');
      out += v.as_regex().pattern;
      out.push_back('/');
      out += v.as_regex().options;
      return;
    case BsonType::kJavaScript:
      out += v.as_javascript().code;
      return;
    case BsonType::kJavaScriptWithScope:
      // Only the code is shown; the scope document is left out.
      out += v.as_code_with_scope().code;
      return;
    case BsonType::kInt32:
      fmt::format_to(std::back_inserter(out), "{}", v.as_int32());
      return;
    case BsonType::kInt64:
      fmt::format_to(std::back_inserter(out), "{}", v.as_int64());
      return;
    case BsonType::kTimestamp:
      fmt::format_to(std::back_inserter(out), "Timestamp({}, {})", v.as_timestamp().seconds,
                     v.as_timestamp().increment);
      return;
    case BsonType::kBinary:
      fmt::format_to(std::back_inserter(out), "BinData({}, ", v.as_binary().subtype);
      append_hex_upper(out, v.as_binary().bytes);
      out.push_back(')');
      return;
    case BsonType::kObjectId:
      out += "ObjectId('";
      out += v.as_object_id().to_hex();
      out += "')";
      return;
    case BsonType::kDateTime:
      fmt::format_to(std::back_inserter(out), "new Date({})", v.as_date_time().millis);
      return;
    case BsonType::kDecimal128:
      out += v.as_decimal().to_string();
      return;
    case BsonType::kMaxKey:
      out += "MaxKey";
      return;
    case BsonType::kMinKey:
      out += "MinKey";
      return;
    case BsonType::kDbPointer:
      out += "DbPointer(";
      out += v.as_db_pointer().ns;
      out += ", ";
      out += v.as_db_pointer().id.to_hex();
      out.push_back(')');
      return;
  }
}

}  // namespace

// Types other than double and Decimal128 are never NaN here. The shift by 58 leaves the sign just
// above the five masked bits, so a NaN of either sign matches, while infinity (11110) does not.
bool is_nan_bson(const BsonValue& v) {
  if (const auto* d = v.get_if<double>()) return std::isnan(*d);
  // Both quiet and signalling NaNs render as "NaN": combination bits 11111.
  if (const auto* d = v.get_if<Decimal128>()) return ((d->high >> 58) & 0x1F) == 0x1F;
  return false;
}

std::string bson_value_repr(const BsonValue& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// Fixed notation covers magnitudes from 1e-4 up to but excluding 1e16; the rest use an exponent.
// The fixed form has a decimal point even for whole numbers, so a double stays distinct from an
// integer.
std::string fmt_double_parse(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Negative zero compares equal to zero, so the sign has to come from signbit.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  const auto sd = numeric::detail::shortest_digits(x);
  // The view points into sd, which must outlive it.
  const std::string_view digits(sd.digits, sd.len);
  std::string out = std::signbit(x) ? "-" : "";
  const double mag = std::fabs(x);
  if (mag >= 1e-4 && mag < 1e16) {
    if (sd.exp10 < 0) {
      out += "0.";
      // For 0.00123 the digits are "123" and exp10 is -3, so two zeros follow the point.
      out.append(static_cast<size_t>(-sd.exp10 - 1), '0');
      out += digits;
      return out;
    }
    const size_t int_len = static_cast<size_t>(sd.exp10) + 1;
    // 1500 has digits "15" and int_len 4: two zeros fill the integer part, giving "1500.0". With
    // 12.5, "125" is split after int_len 2.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
    return out;
  }
  out.push_back(digits[0]);
  // A lone digit gets no point, so 1e16 becomes "1e+16".
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  // A negative exponent brings its own minus, and the exponent is not padded: 1.5e-7 stays
  // "1.5e-7".
  fmt::format_to(std::back_inserter(out), "e{}{}", sd.exp10 >= 0 ? "+" : "", sd.exp10);
  return out;
}

std::string format_g(double x) { return numeric::format_double_g(x); }

}  // namespace morvalen_core::query
