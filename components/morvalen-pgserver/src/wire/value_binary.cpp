// The binary writer of one result field: dispatch by column type, the
// scalar layouts, numerics, JSON, extension values and the one-dimensional
// array fast path. Containers are built in value_binary_containers.cpp.
#include "morvalen_pgserver/value_binary.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/geometry.h"
#include "morvalen_pgplan/hstore.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/uuid.h"
#include "morvalen_pgplan/white_space.h"
#include "morvalen_pgserver/value_text.h"
#include "value_binary_internal.h"

namespace morvalen_pgserver {
namespace wire_bytes {

// Writes one result value into the encoder's current column, in binary or text as that column
// asks. encode_binary is the entry: it settles NULL, then tries composites, extension types,
// built-in scalars, ranges and text-like types, and leaves the rest to write_array. Arrays of
// common element types are built here directly, while other shapes go to array_binary. A field's
// bytes are formed completely before the encoder receives them, so a refused value gives an error
// and no partial field. The numeric functions share one path, from value to decimal text to
// base-10000 groups.
std::optional<double> float_of(const morvalen_core::BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return static_cast<double>(v.as_int32());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_decimal() || v.is_document()) {
    auto text = morvalen_pgplan::numeric::numeric_text(v);
    if (!text) return std::nullopt;
    return morvalen_pgplan::numeric::numeric_text_to_f64(*text);
  }
  return std::nullopt;
}

}  // namespace wire_bytes

namespace {

using halvern::HalvernError;
using halvern::Result;
using halvern::api::results::DataRowEncoder;
using halvern::api::results::FieldFormat;
using halvern::types::TypeKind;
using morvalen_core::BsonArray;
using morvalen_core::BsonValue;
using morvalen_pgplan::ExtensionType;
using namespace wire_bytes;

constexpr std::string_view kBinaryValueCode = "22P03";
constexpr std::string_view kValueTooLarge = "value too large to transmit";

HalvernError api_error(std::string text) {
  return HalvernError::api_error({std::move(text), nullptr});
}

HalvernError numeric_render_error(std::string_view text) {
  return api_error("cannot render " + std::string(text) + " as a binary numeric");
}

// The format belongs to the encoder's current column, so callers ask before they write the field.
bool is_binary(const DataRowEncoder& enc) {
  return enc.current_column().format == FieldFormat::Binary;
}

ExtensionType extension_of(const WireType& type) {
  const WireTypeDetail* detail = detail_of(type);
  return detail != nullptr ? detail->extension : ExtensionType::None;
}

// A field built by a container writer: its bytes in a binary column, the
// value's text form in a text column.
Result<void> write_built(DataRowEncoder& enc, const WireType& type, const BsonValue& value,
                         const std::optional<std::string>& bytes) {
  // This test comes ahead of the format choice, so a value without a binary form is refused in a
  // text column too.
  if (!bytes) return std::unexpected(binary_value_error(type));
  if (is_binary(enc)) return enc.encode_field_bytes(*bytes);
  return enc.encode_field_bytes(value_text_form(value));
}

// A scalar that is already formed in both formats.
template <typename TextFn>
Result<void> write_scalar(DataRowEncoder& enc, const std::string& bytes, TextFn&& text) {
  // The text function runs just for text columns, which spares binary columns the cost of building
  // a string they would not send.
  if (is_binary(enc)) return enc.encode_field_bytes(bytes);
  return enc.encode_field_bytes(text());
}

// Floats read as the rest of the text output writes them: the shortest
// digits that read back, as PostgreSQL does by default.
std::string float_text(double v) { return morvalen_pgplan::geo::float8_text(v); }

// Writes a numeric text: its wire form in a binary column, itself in text.
Result<void> write_numeric(DataRowEncoder& enc, const std::string& text) {
  // A text column sends the string unchanged. Parsing happens for binary columns alone, so the
  // render error cannot arise in text.
  if (!is_binary(enc)) return enc.encode_field_bytes(text);
  auto bytes = numeric_binary(text);
  if (!bytes) return std::unexpected(numeric_render_error(text));
  return enc.encode_field_bytes(*bytes);
}

// ---------------------------------------------------------------------------
// Built-in scalar columns. Nothing when the column type is none of them.

std::optional<Result<void>> write_builtin_scalar(DataRowEncoder& enc, const WireType& type,
                                                 const BsonValue& value) {
  // A '{}' constant beside a column (COALESCE in a join) is folded to the
  // empty array; in a json column it is the empty object its text shows.
  std::optional<BsonValue> empty_object;
  if ((type.oid() == oid::kJson || type.oid() == oid::kJsonb) && value.is_array() &&
      value.as_array().empty())
    empty_object.emplace(std::string("{}"));
  // Refers either to the caller's value or to the local replacement above, which lives until the
  // function returns.
  const BsonValue& v = empty_object ? *empty_object : value;
  const auto fail = [&]() -> Result<void> { return std::unexpected(binary_value_error(type)); };
  const uint32_t type_oid = type.oid();
  switch (type_oid) {
    case oid::kBool:
      if (!v.is_bool()) return fail();
      return enc.encode_field(std::optional<bool>(v.as_bool()));
    case oid::kBytea: {
      const auto* b = v.get_if<morvalen_core::BsonBinary>();
      if (b == nullptr) return fail();
      return enc.encode_field(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(b->bytes.data()), b->bytes.size()));
    }
    case oid::kInt4: {
      // The bounds passed here are what make the narrowing cast below lossless: 3000000000 lies
      // above the upper one and is refused instead of wrapping to a negative number.
      auto n =
          integral_in(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!n) return fail();
      return enc.encode_field(std::optional<int32_t>(static_cast<int32_t>(*n)));
    }
    case oid::kInt8: {
      auto n = integral(v);
      if (!n) return fail();
      return enc.encode_field(std::optional<int64_t>(*n));
    }
    case oid::kNumeric: {
      auto t = numeric_text_of(v);
      if (!t) return fail();
      return write_numeric(enc, *t);
    }
    case oid::kInterval:
    case oid::kTimetz:
      return write_built(enc, type, v, element_binary(v, type));
    // These types leave the switch and share scalar_binary below. A type missing from this list
    // falls to the default and is reported as not handled.
    case oid::kInt2:
    case oid::kOid:
    case oid::kFloat4:
    case oid::kFloat8:
    case oid::kJson:
    case oid::kJsonb:
    case oid::kInet:
    case oid::kCidr:
    case oid::kUuid:
    case oid::kRegclass:
    case oid::kRegtype:
    case oid::kDate:
    case oid::kTime:
    case oid::kTimestamp:
    case oid::kTimestamptz:
    case oid::kBox:
      break;
    default:
      // An empty result means that the type is not handled here, which differs from an error:
      // encode_binary goes on to the next group of types.
      return std::nullopt;
  }
  // The scalar layouts are those of array elements; only the text form,
  // which array columns in text format need, is chosen here.
  auto bytes = scalar_binary(v, type_oid);
  if (!bytes) return fail();
  return write_scalar(enc, *bytes, [&]() -> std::string {
    switch (type_oid) {
      case oid::kInt2:
      case oid::kOid:
        // The unchecked dereferences in this function rely on scalar_binary having accepted the
        // same value just before.
        return std::to_string(*integral(v));
      case oid::kFloat4:
      case oid::kFloat8:
        return float_text(*float_of(v));
      case oid::kJson:
      case oid::kJsonb:
        return v.as_string();
      case oid::kInet:
      case oid::kCidr:
        return morvalen_pgplan::net::text_out(v.as_string(), type_oid == oid::kCidr);
      default:
        return value_text_form(v);
    }
  });
}

bool text_like(const WireType& type) {
  switch (type.oid()) {
    case oid::kText:
    case oid::kVarchar:
    case oid::kBpchar:
    case oid::kName:
    case oid::kChar:
    case oid::kVoid:
      return true;
    default:
      // Enum types are recognised by kind, not by oid, since user-defined types have no fixed oid.
      // Their labels travel as plain text.
      return type.kind() == TypeKind::Enum;
  }
}

// ---------------------------------------------------------------------------
// One-dimensional arrays of the common element types, written straight
// from the stored elements.

enum class FastKind : uint8_t { Int2, Int4, Int8, Oid, Float4, Float8, Bool, Text, Numeric };

// Ties an array type to the element oid written in its header and to the reader for its elements.
// Varchar, bpchar, name and char share the Text reader but keep their own element oid.
struct FastArray {
  uint32_t array_oid;
  uint32_t element_oid;
  FastKind kind;
};
constexpr FastArray kFastArrays[] = {
    {1005, oid::kInt2, FastKind::Int2},       {1007, oid::kInt4, FastKind::Int4},
    {1016, oid::kInt8, FastKind::Int8},       {1028, oid::kOid, FastKind::Oid},
    {1021, oid::kFloat4, FastKind::Float4},   {1022, oid::kFloat8, FastKind::Float8},
    {1000, oid::kBool, FastKind::Bool},       {1009, oid::kText, FastKind::Text},
    {1231, oid::kNumeric, FastKind::Numeric}, {1015, oid::kVarchar, FastKind::Text},
    {1014, oid::kBpchar, FastKind::Text},     {1003, oid::kName, FastKind::Text},
    {1002, oid::kChar, FastKind::Text},
};

const FastArray* fast_array(uint32_t array_oid) {
  for (const auto& f : kFastArrays)
    if (f.array_oid == array_oid) return &f;
  // A null result sends write_array on to its remaining cases.
  return nullptr;
}

// Appends one non-NULL element in the column's format (binary: length word
// and bytes); false when the element type does not accept the value.
Result<bool> fast_element(FastKind kind, const BsonValue& v, bool binary,
                          const halvern::api::results::FieldInfo& column, std::string& out) {
  std::string bytes;
  std::string text;
  switch (kind) {
    case FastKind::Int2:
    case FastKind::Int4:
    case FastKind::Int8:
    case FastKind::Oid: {
      std::optional<int64_t> n;
      if (kind == FastKind::Int2)
        n = integral_in(v, std::numeric_limits<int16_t>::min(),
                        std::numeric_limits<int16_t>::max());
      else if (kind == FastKind::Int4)
        n = integral_in(v, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max());
      else if (kind == FastKind::Oid)
        n = integral_in(v, 0, std::numeric_limits<uint32_t>::max());
      else
        n = integral(v);
      // False lets the caller raise the error that names the column's type, while an error result
      // from this function carries its own message.
      if (!n) return false;
      if (!binary) {
        out += std::to_string(*n);
        return true;
      }
      if (kind == FastKind::Int2) {
        // The length word counts just the value's bytes, not itself. An int2 of 5 becomes 00 00 00
        // 02 00 05.
        put_be32(out, 2);
        put_be16(out, static_cast<uint16_t>(*n));
      } else if (kind == FastKind::Int8) {
        put_be32(out, 8);
        put_be64(out, static_cast<uint64_t>(*n));
      } else {
        // Int4 and Oid share this branch. The cast keeps the low 32 bits, so a negative int4 goes
        // out in two's complement and an oid above 2147483647 keeps its full unsigned value.
        put_be32(out, 4);
        put_be32(out, static_cast<uint32_t>(*n));
      }
      return true;
    }
    case FastKind::Float4:
    case FastKind::Float8: {
      auto d = float_of(v);
      if (!d) return false;
      const bool single = kind == FastKind::Float4;
      if (!binary) {
        out += float_text(*d);
        return true;
      }
      // The length must agree with the writer chosen next: 4 bytes for single precision, 8 for
      // double.
      put_be32(out, single ? 4 : 8);
      if (single)
        put_float4(out, *d);
      else
        put_float8(out, *d);
      return true;
    }
    case FastKind::Bool:
      if (!v.is_bool()) return false;
      if (binary) put_be32(out, 1);
      // Binary uses the byte 1 or 0, text the letter t or f.
      out.push_back(binary ? (v.as_bool() ? 1 : 0) : (v.as_bool() ? 't' : 'f'));
      return true;
    case FastKind::Text:
      if (!v.is_string()) return false;
      if (binary) {
        // The length word is a signed 32-bit number on the wire, so a longer string could not be
        // described by it.
        if (v.as_string().size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
          return std::unexpected(api_error(std::string(kValueTooLarge)));
        put_sized(out, v.as_string());
      } else {
        (void)halvern::types::to_sql_text::to_sql_text(std::string_view(v.as_string()), column.type,
                                                       out, *column.format_options);
      }
      return true;
    case FastKind::Numeric: {
      auto t = numeric_text_of(v);
      if (!t) return false;
      if (!binary) {
        out += *t;
        return true;
      }
      auto b = numeric_binary(*t);
      // A numeric whose text exists but cannot be put in wire form gets its own error, which shows
      // the text, instead of the general type error.
      if (!b) return std::unexpected(numeric_render_error(*t));
      put_sized(out, *b);
      return true;
    }
  }
  return false;
}

Result<void> write_fast_array(DataRowEncoder& enc, const WireType& type, const FastArray& fast,
                              const BsonArray& elements) {
  // The element count is written as a signed 32-bit word, which sets this limit.
  if (elements.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return std::unexpected(api_error(std::string(kValueTooLarge)));
  const auto& column = enc.current_column();
  const bool binary = column.format == FieldFormat::Binary;
  std::string out;
  bool has_null = false;
  if (binary) {
    // The null flag stands in the header ahead of the elements, so it takes a separate pass before
    // anything is written.
    for (const BsonValue& e : elements) has_null = has_null || e.is_null();
    // The header is five words: dimensions, null flag, element oid, element count and lower bound.
    // An int4 array {5,NULL} gives 1, 1, 23, 2, 1, followed by length 4, the value 5, and a length
    // of -1 for the NULL.
    put_be32(out, 1);
    put_be32(out, has_null ? 1 : 0);
    put_be32(out, fast.element_oid);
    put_be32(out, static_cast<uint32_t>(elements.size()));
    put_be32(out, 1);
  } else {
    out.push_back('{');
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    const BsonValue& e = elements[i];
    if (!binary && i > 0) out.push_back(',');
    if (e.is_null()) {
      // All bits set is -1 as a length, the wire mark for NULL, and no bytes follow it.
      if (binary)
        put_be32(out, 0xFFFFFFFF);
      else
        out += "NULL";
      continue;
    }
    // An element the element type does not accept fails the whole field,
    // as on the nested path: a stored value never goes out as NULL.
    auto ok = fast_element(fast.kind, e, binary, column, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) return std::unexpected(binary_value_error(type));
  }
  if (!binary) out.push_back('}');
  return enc.encode_field_bytes(out);
}

Result<void> write_array(DataRowEncoder& enc, const WireType& type, const BsonValue& value) {
  const BsonArray* elements = value.get_if<BsonArray>();
  if (elements == nullptr) return std::unexpected(binary_value_error(type));
  // The element type comes from the type itself when it describes an array, otherwise from a
  // lookup by array oid. With neither, the column cannot be written.
  std::optional<WireType> member;
  if (type.is_array()) {
    member = array_member_type(type);
  } else if (auto name = element_of_array_oid(type.oid())) {
    member = wire_type(*name);
  }
  if (!member) return std::unexpected(binary_value_error(type));
  const auto general = [&] {
    return write_built(enc, type, value, array_binary(*elements, *member));
  };

  bool nested = false;
  for (const BsonValue& e : *elements) nested = nested || e.is_array();
  // write_fast_array writes exactly one dimension, so empty and nested arrays have to take the
  // general way.
  if (elements->empty() || nested) return general();
  const TypeKind mk = member->kind();
  // This test stands before the table lookup so that records, composites and enums go to the
  // general builder whatever oid their array type has.
  if (type.is_array() &&
      (member->oid() == oid::kRecord || mk == TypeKind::Composite || mk == TypeKind::Enum))
    return general();
  if (const FastArray* fast = fast_array(type.oid()))
    return write_fast_array(enc, type, *fast, *elements);
  // These array oids are matched by number, so they also work when the type does not describe
  // itself as an array.
  switch (type.oid()) {
    case 199:   // json[]
    case 3807:  // jsonb[]
    case 2951:  // uuid[]
    case 1041:  // inet[]
    case 651:   // cidr[]
    case 1001:  // bytea[]
      return general();
    default:
      break;
  }
  // Date and time elements, ranges and multiranges are accepted just when the type itself says it
  // is an array. Anything else ends in the error below.
  if (type.is_array() &&
      (is_datetime_oid(member->oid()) || mk == TypeKind::Range || mk == TypeKind::Multirange))
    return general();
  return std::unexpected(binary_value_error(type));
}

}  // namespace

HalvernError binary_value_error(const WireType& type) {
  return HalvernError::user_error(
      {"ERROR", std::string(kBinaryValueCode),
       "cannot send this value as a binary " + std::string(type.name())});
}

Result<void> encode_binary(DataRowEncoder& enc, const WireType& type, const BsonValue* value) {
  // The integer type of the empty optional does not matter, because a NULL carries no bytes of any
  // type.
  if (value == nullptr || value->is_null()) return enc.encode_field(std::optional<int32_t>());
  const BsonValue& v = *value;
  const TypeKind kind = type.kind();
  if (type.oid() == oid::kRecord || kind == TypeKind::Composite)
    return write_built(enc, type, v, element_binary(v, type));
  // Extension types are settled before the built-in switch. Their stored form is a string, which
  // doubles as the text output, and the binary form is derived from it.
  if (auto ext = extension_of(type); ext != ExtensionType::None) {
    if (!v.is_string()) return std::unexpected(binary_value_error(type));
    auto bytes = extension_binary(ext, v.as_string());
    if (!bytes) return std::unexpected(binary_value_error(type));
    return write_scalar(enc, *bytes, [&] { return v.as_string(); });
  }
  if (type.is_array()) {
    auto member = array_member_type(type);
    // Arrays with extension elements are built at once through array_binary. Other arrays pass
    // through this block untouched and reach write_array at the end.
    if (member && extension_of(*member) != ExtensionType::None) {
      const BsonArray* elements = v.get_if<BsonArray>();
      if (elements == nullptr) return std::unexpected(binary_value_error(type));
      return write_built(enc, type, v, array_binary(*elements, *member));
    }
  }
  // A filled result, success or failure, is final. Just an empty one continues with the types
  // below.
  if (auto done = write_builtin_scalar(enc, type, v)) return std::move(*done);
  if (kind == TypeKind::Range || kind == TypeKind::Multirange)
    return write_built(enc, type, v, element_binary(v, type));
  if (text_like(type)) {
    if (!v.is_string()) return std::unexpected(binary_value_error(type));
    return enc.encode_field(std::optional<std::string>(v.as_string()));
  }
  // Whatever is left is treated as an array, and write_array refuses a value or type that is not
  // one.
  return write_array(enc, type, v);
}

std::optional<std::string> numeric_text_of(const BsonValue& v) {
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isnan(d)) return "NaN";
    // These spellings must stay among the special texts that numeric_binary recognises, or
    // infinite doubles could not be sent in binary.
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[400];
    // Fixed notation avoids an exponent, so 1e-7 becomes 0.0000001. The longest doubles in this
    // form need well under 400 characters, which is why the result is used without an error check.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  if (v.is_int32()) return std::to_string(v.as_int32());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_decimal() || v.is_document()) return morvalen_pgplan::numeric::numeric_text(v);
  return std::nullopt;
}

// Splits decimal text into groups of four digits, the base-10000 digits of the numeric wire form.
// For -12345.678 the digits are padded to 0001 2345 6780, giving 3 groups, weight 1, sign 0x4000
// and scale 3, followed by the groups 1, 2345 and 6780.
std::optional<std::string> numeric_binary(std::string_view input) {
  const std::string_view text = morvalen_pgplan::trim_white_space(input);
  struct Special {
    std::string_view text;
    uint16_t sign;
  };
  static constexpr Special kSpecials[] = {
      {"NaN", 0xC000},  {"nan", 0xC000},  {"NAN", 0xC000},
      {"inf", 0xD000},  {"Inf", 0xD000},  {"Infinity", 0xD000},
      {"-inf", 0xF000}, {"-Inf", 0xF000}, {"-Infinity", 0xF000},
  };
  std::string out;
  for (const auto& s : kSpecials) {
    if (text == s.text) {
      // NaN and the infinities have no digit groups: group count, weight and scale are zero, and
      // the sign word alone tells them apart.
      put_be16(out, 0);
      put_be16(out, 0);
      put_be16(out, s.sign);
      put_be16(out, 0);
      return out;
    }
  }
  std::string plain = morvalen_pgplan::numeric::plain_numeric_text(text);
  std::string_view rest = plain;
  uint16_t sign = 0;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    if (rest.front() == '-') sign = 0x4000;
    rest.remove_prefix(1);
  }
  // Without a point the position is npos, so the integer part takes the whole text and the
  // fraction stays empty.
  const size_t point = rest.find('.');
  std::string_view int_part = rest.substr(0, point);
  std::string_view frac_part = point == std::string_view::npos ? "" : rest.substr(point + 1);
  // One side of the point may be empty, as in .5 or 5., but a lone sign, a lone point or an empty
  // text is refused.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  for (std::string_view part : {int_part, frac_part})
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
  // The scale is sent in a 16-bit word, so 65535 fraction digits are the most it can state.
  if (frac_part.size() >= 65536) return std::nullopt;
  // Integer digits are padded on the left and fraction digits on the right, which puts a group
  // boundary at the point. The outer remainder turns a pad of 4 into 0 when the length is already
  // a multiple of four.
  const size_t int_pad = (4 - int_part.size() % 4) % 4;
  const size_t frac_pad = (4 - frac_part.size() % 4) % 4;
  std::string digits(int_pad, '0');
  digits += int_part;
  // Must be taken before the fraction is appended, because the weight depends on the integer
  // digits alone.
  const size_t int_digits = digits.size();
  digits += frac_part;
  digits.append(frac_pad, '0');
  std::vector<uint16_t> groups;
  groups.reserve(digits.size() / 4);
  for (size_t i = 0; i < digits.size(); i += 4) {
    groups.push_back(static_cast<uint16_t>((digits[i] - '0') * 1000 + (digits[i + 1] - '0') * 100 +
                                           (digits[i + 2] - '0') * 10 + (digits[i + 3] - '0')));
  }
  // The weight is the power of 10000 of the first group. Eight integer digits give 1, and for .5,
  // with no integer digits, it starts at -1.
  int64_t weight = static_cast<int64_t>(int_digits / 4) - 1;
  size_t first = 0;
  // Dropping a leading zero group lowers the weight with it, so the value is unchanged: 0.00012
  // has the groups 0, 1 and 2000 with weight 0, and sends 1 and 2000 with weight -1.
  while (first < groups.size() && groups[first] == 0) {
    ++first;
    --weight;
  }
  // Trailing zero groups can go without touching the weight: 20000 is sent as the single group 2
  // with weight 1.
  size_t last = groups.size();
  while (last > first && groups[last - 1] == 0) --last;
  // With no groups left the number is zero, and the weight lowered by the loop above would mean
  // nothing.
  if (first == last) weight = 0;
  const size_t ndigits = last - first;
  if (ndigits > 32767 || weight < -32768 || weight > 32767) return std::nullopt;
  put_be16(out, static_cast<uint16_t>(ndigits));
  put_be16(out, static_cast<uint16_t>(static_cast<int16_t>(weight)));
  put_be16(out, sign);
  // The scale is the unpadded fraction length, so 1.50 still shows two decimals after the padding
  // and trimming of groups.
  put_be16(out, static_cast<uint16_t>(frac_part.size()));
  for (size_t i = first; i < last; ++i) put_be16(out, groups[i]);
  return out;
}

std::string json_binary(std::string_view text, bool jsonb) {
  std::string out;
  out.reserve(text.size() + 1);
  // The binary form of jsonb starts with a version byte of 1, while json is sent as its bare text.
  if (jsonb) out.push_back(1);
  out += text;
  return out;
}

std::optional<std::string> extension_binary(ExtensionType kind, std::string_view text) {
  switch (kind) {
    case ExtensionType::Hstore: {
      auto pairs = morvalen_pgplan::hstore::parse(text);
      // Text that does not parse gives no bytes, which encode_binary reports as a value it cannot
      // send.
      if (!pairs) return std::nullopt;
      return morvalen_pgplan::hstore::to_binary(*pairs);
    }
    case ExtensionType::Geometry:
      return morvalen_pgplan::geometry::unhex(text);
    case ExtensionType::None:
      break;
  }
  return std::nullopt;
}

}  // namespace morvalen_pgserver
