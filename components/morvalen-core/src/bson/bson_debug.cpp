// Diagnostic rendering of BSON values: extended-JSON-like, for logs and
// test failure output. Message texts sent to clients use their own
// renderings.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "morvalen_core/bson.h"

namespace morvalen_core {

// With no default case, a type value outside the enumeration drops to the final "unknown". The
// labels are string literals, so the pointer stays valid for the whole program.
const char* bson_type_label(BsonType t) {
  switch (t) {
    case BsonType::kDouble: return "double";
    case BsonType::kString: return "string";
    case BsonType::kDocument: return "object";
    case BsonType::kArray: return "array";
    case BsonType::kBinary: return "binData";
    case BsonType::kUndefined: return "undefined";
    case BsonType::kObjectId: return "objectId";
    case BsonType::kBoolean: return "bool";
    case BsonType::kDateTime: return "date";
    case BsonType::kNull: return "null";
    case BsonType::kRegex: return "regex";
    case BsonType::kDbPointer: return "dbPointer";
    case BsonType::kJavaScript: return "javascript";
    case BsonType::kSymbol: return "symbol";
    case BsonType::kJavaScriptWithScope: return "javascriptWithScope";
    case BsonType::kInt32: return "int";
    case BsonType::kTimestamp: return "timestamp";
    case BsonType::kInt64: return "long";
    case BsonType::kDecimal128: return "decimal";
    case BsonType::kMinKey: return "minKey";
    case BsonType::kMaxKey: return "maxKey";
  }
  return "unknown";
}

namespace {

void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Declared ahead because render and render_doc call each other; the recursion goes as deep as the
// value is nested.
void render(std::string& out, const BsonValue& v);

void render_doc(std::string& out, const BsonDocument& d) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : d) {
    if (!first) out += ", ";
    first = false;
    quote(out, name);
    out += ": ";
    render(out, value);
  }
  out.push_back('}');
}

void render(std::string& out, const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble: {
      double d = v.as_double();
      // NaN and the infinities are settled first, since to_chars would write nan or inf and the
      // suffix step below would make that nan.0 or inf.0.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        char buf[32];
        // to_chars writes the shortest text that reads back as the same double and adds no
        // terminating zero, so the view is cut at its end pointer. The longest result has 24
        // characters, as in -1.7976931348623157e+308, so 32 are enough.
        auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
        std::string_view s(buf, static_cast<size_t>(end - buf));
        out += s;
        // to_chars writes 5.0 as a bare 5, which would look like an int32, so it is completed to
        // 5.0. Text such as 1e+20 is already distinct and stays.
        if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
      }
      break;
    }
    case BsonType::kString: quote(out, v.as_string()); break;
    case BsonType::kDocument: render_doc(out, v.as_document()); break;
    case BsonType::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        render(out, e);
      }
      out.push_back(']');
      break;
    }
    case BsonType::kBinary: {
      // Doubled braces stand for one literal brace in a fmt format, but the closing text below is
      // appended as it is, so both of its braces are real. Subtype 0 with bytes 0a ff gives
      // {"$binary": {"subType": "00", "hex": "0aff"}}.
      out += fmt::format("{{\"$binary\": {{\"subType\": \"{:02x}\", \"hex\": \"",
                         v.as_binary().subtype);
      for (unsigned char c : v.as_binary().bytes) out += fmt::format("{:02x}", c);
      out += "\"}}";
      break;
    }
    case BsonType::kUndefined: out += "{\"$undefined\": true}"; break;
    case BsonType::kObjectId: out += "{\"$oid\": \"" + v.as_object_id().to_hex() + "\"}"; break;
    case BsonType::kBoolean: out += v.as_bool() ? "true" : "false"; break;
    case BsonType::kDateTime:
      out += fmt::format("{{\"$date\": {}}}", v.as_date_time().millis);
      break;
    case BsonType::kNull: out += "null"; break;
    case BsonType::kRegex:
      out += "{\"$regex\": ";
      quote(out, v.as_regex().pattern);
      out += ", \"$options\": ";
      quote(out, v.as_regex().options);
      out += "}";
      break;
    case BsonType::kDbPointer:
      out += "{\"$dbPointer\": {\"$ref\": ";
      quote(out, v.as_db_pointer().ns);
      out += ", \"$id\": \"" + v.as_db_pointer().id.to_hex() + "\"}}";
      break;
    case BsonType::kJavaScript:
      out += "{\"$code\": ";
      quote(out, v.as_javascript().code);
      out += "}";
      break;
    case BsonType::kSymbol:
      out += "{\"$symbol\": ";
      quote(out, v.as_symbol().value);
      out += "}";
      break;
    // Shares the $code key with plain JavaScript; the $scope document is what tells the two apart.
    case BsonType::kJavaScriptWithScope:
      out += "{\"$code\": ";
      quote(out, v.as_code_with_scope().code);
      out += ", \"$scope\": ";
      render_doc(out, v.as_code_with_scope().scope);
      out += "}";
      break;
    case BsonType::kInt32: out += std::to_string(v.as_int32()); break;
    case BsonType::kTimestamp:
      out += fmt::format("{{\"$timestamp\": {{\"t\": {}, \"i\": {}}}}}", v.as_timestamp().seconds,
                         v.as_timestamp().increment);
      break;
    // Wrapped, unlike an int32, so that 5 in the two integer types prints differently; operator==
    // treats them as unequal too.
    case BsonType::kInt64:
      out += fmt::format("{{\"$numberLong\": \"{}\"}}", v.as_int64());
      break;
    case BsonType::kDecimal128:
      out += "{\"$numberDecimal\": \"" + v.as_decimal().to_string() + "\"}";
      break;
    case BsonType::kMinKey: out += "{\"$minKey\": 1}"; break;
    case BsonType::kMaxKey: out += "{\"$maxKey\": 1}"; break;
  }
}

}  // namespace

std::string debug_string(const BsonValue& v) {
  std::string out;
  render(out, v);
  return out;
}

std::string debug_string(const BsonDocument& d) {
  std::string out;
  render_doc(out, d);
  return out;
}

}  // namespace morvalen_core
