// Decoding of wire values: the text format through the planner's parsers
// and casts, so that one parser serves both formats; the binary format by
// its fixed layouts, checked for length before any byte is read.
#include "param_decode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_pgplan/bytea.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/net.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/uuid.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "wire/binary_in.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::TypeKind;
using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonValue;
using morvalen_pgplan::TimeZoneSetting;
using Decoded = halvern::Result<BsonValue>;

namespace oid {
constexpr uint32_t kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                   kText = 25, kOid = 26, kJson = 114, kBox = 603, kCidr = 650, kFloat4 = 700,
                   kFloat8 = 701, kInet = 869, kAclitem = 1033, kBpchar = 1042, kVarchar = 1043,
                   kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
                   kInterval = 1186, kTimetz = 1266, kNumeric = 1700, kUuid = 2950, kJsonb = 3802;
}  // namespace oid

// Microseconds from 1970-01-01 to 2000-01-01, the day binary timestamps count from: 10957 days of
// 86400 seconds.
constexpr int64_t kUnixEpochInPgMicros = 946684800000000;

// Planner names of the built-in types whose text goes through one cast.
struct CastName {
  uint32_t oid;
  std::string_view name;
};
// Serves both formats: decode_text casts by these names, and decode_binary uses them to look up a
// structured reader and to refuse the plain text fallback. A new row therefore changes the binary
// side too.
constexpr CastName kTextCasts[] = {
    {oid::kJson, "json"},
    {oid::kBox, "box"},
    {oid::kAclitem, "aclitem"},
    {oid::kDate, "date"},
    {oid::kTime, "time"},
    {oid::kTimestamp, "timestamp"},
    {oid::kTimestamptz, "timestamptz"},
    {oid::kInterval, "interval"},
    {oid::kTimetz, "timetz"},
    {oid::kUuid, "uuid"},
    {oid::kJsonb, "jsonb"},
    {3904, "int4range"},
    {3906, "numrange"},
    {3908, "tsrange"},
    {3910, "tstzrange"},
    {3912, "daterange"},
    {3926, "int8range"},
    {4451, "int4multirange"},
    {4532, "nummultirange"},
    {4533, "tsmultirange"},
    {4534, "tstzmultirange"},
    {4535, "datemultirange"},
    {4536, "int8multirange"},
};

// The fixed widths of binary values; a value of another length is refused.
struct FixedWidth {
  uint32_t oid;
  size_t bytes;
  std::string_view name;
};
// This check is what lets the cases in decode_binary read at fixed offsets without testing the
// length themselves. A type with no row here has to check its own length.
constexpr FixedWidth kFixedWidths[] = {
    {oid::kBool, 1, "boolean"},
    {oid::kInt2, 2, "smallint"},
    {oid::kInt4, 4, "integer"},
    {oid::kInt8, 8, "bigint"},
    {oid::kOid, 4, "oid"},
    {oid::kFloat4, 4, "real"},
    {oid::kFloat8, 8, "double precision"},
    {oid::kDate, 4, "date"},
    {oid::kTime, 8, "time"},
    {oid::kTimetz, 12, "timetz"},
    {oid::kTimestamp, 8, "timestamp"},
    {oid::kTimestamptz, 8, "timestamptz"},
    {oid::kInterval, 16, "interval"},
    {oid::kUuid, 16, "uuid"},
};

constexpr std::string_view kBadBinaryState = "22P03";
constexpr std::string_view kBadBinaryMessage = "incorrect binary data format";
constexpr std::string_view kOutOfRangeState = "22003";
constexpr std::string_view kTooManyDimsState = "54000";
constexpr std::string_view kZeroByteState = "22021";
constexpr std::string_view kTimestampRangeState = "22008";
constexpr std::string_view kTimestampRange = "timestamp out of range";
constexpr std::string_view kZeroByteMessage = "invalid byte sequence for encoding \"UTF8\": 0x00";
constexpr std::string_view kBadInet = "invalid binary inet/cidr value";
constexpr std::string_view kBadUuid = "invalid binary uuid value";

// Bytes that are no value of the type; the bind step names the parameter.
halvern::HalvernError bad_binary_data() {
  return user_error(kBadBinaryState, std::string(kBadBinaryMessage));
}

// The returned name points into the constant table, so it may be kept without a copy.
std::optional<std::string_view> text_cast_name(uint32_t type_oid) {
  for (const auto& c : kTextCasts)
    if (c.oid == type_oid) return c.name;
  return std::nullopt;
}

halvern::HalvernError from_planner(const morvalen_pgplan::Error& e) { return PgHandler::err(e); }

Decoded cast(std::string_view text, std::string_view type, const TimeZoneSetting& zone) {
  auto v = morvalen_pgplan::cast_text_to(text, type, zone);
  if (!v) return std::unexpected(from_planner(v.error()));
  return std::move(*v);
}

Decoded integer(std::string_view text, std::string_view type) {
  auto v = morvalen_pgplan::integer_text_to(text, type);
  if (!v) return std::unexpected(from_planner(v.error()));
  return std::move(*v);
}

halvern::HalvernError out_of_range(std::string text) {
  return user_error(kOutOfRangeState, std::move(text));
}

// An optional sign and ASCII digits, nothing else.
template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus sign, so a plus is removed first.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses trailing bytes as well as overflow. infer_text depends on the latter: 3000000000 fails
  // as a 32-bit integer and is then tried as a 64-bit one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // With its plus removed, "+-5" would otherwise read as -5.
  if (digits.front() == '-' && text.front() == '+') return std::nullopt;
  return value;
}

// A decimal or inf/infinity/nan in any case; nothing for bad syntax, and
// an infinite value for a finite text beyond the double range.
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Comes before the range test, because from_chars reports the end of the number even when its
  // value is out of range. On bad syntax the end stays at the start, which is refused here as
  // well.
  if (end != body.data() + body.size()) return std::nullopt;
  // "nan(...)" is not a SQL spelling.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  // The error code does not tell underflow from overflow and leaves the value unset, so the sign
  // of the exponent decides: 1e-400 gives zero, 1e400 gives infinity.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero, as PostgreSQL's strtod does not refuse it
    // either; overflow is reported by the caller.
    const bool negative = body.front() == '-';
    const auto e = body.find_first_of("eE");
    // The search starts at the exponent letter, so the minus sign of the number itself, as in
    // -1e400, is not mistaken for a negative exponent.
    const bool tiny = e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// parse_double returns infinity both for the word and for a number too large. This test on the
// text tells the two apart.
bool spells_infinity(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (!lower.empty() && (lower.front() == '+' || lower.front() == '-')) lower.erase(0, 1);
  return lower == "inf" || lower == "infinity";
}

// Shortest round-trip text in positional notation, as inference compares.
std::string shortest_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // In positional form the largest double takes 309 digits and the smallest, 5e-324, takes 326
  // characters, so the buffer holds both.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// PostgreSQL's boolean words in any case, blanks trimmed; a unique prefix
// of true, false, yes, no (and of on/off from two letters) counts.
std::optional<bool> parse_bool(std::string_view raw) {
  const std::string text = ascii_lower(trim_blanks(raw));
  if (text.empty()) return std::nullopt;
  // The text matches when it is the beginning of the word, the whole word included: "tr" matches
  // "true", while "truex" is longer than the word and fails.
  auto prefix_of = [&](std::string_view word) {
    return text.size() <= word.size() && word.substr(0, text.size()) == text;
  };
  switch (text.front()) {
    case 't':
      if (prefix_of("true")) return true;
      break;
    case 'f':
      if (prefix_of("false")) return false;
      break;
    case 'y':
      if (prefix_of("yes")) return true;
      break;
    case 'n':
      if (prefix_of("no")) return false;
      break;
    // A lone "o" could begin either word and is refused. From two letters on, "on" and "of"
    // already differ.
    case 'o':
      if (text.size() >= 2 && prefix_of("on")) return true;
      if (text.size() >= 2 && prefix_of("off")) return false;
      break;
    // The digits count only when they stand alone, so "10" is no boolean.
    case '1':
      if (text.size() == 1) return true;
      break;
    case '0':
      if (text.size() == 1) return false;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// A number is accepted only if printing it gives back the very same text, so that inference loses
// nothing. "42" becomes a 32-bit integer, 3000000000 a 64-bit one and "1.5" a double, while "007",
// "+5", "1.50" and "1e3" stay text. "-0" fails both integer tests, which print "0", and becomes a
// double.
Decoded infer_text(const std::string& text) {
  if (auto i = parse_int<int32_t>(text); i && std::to_string(*i) == text) return BsonValue(*i);
  if (auto i = parse_int<int64_t>(text); i && std::to_string(*i) == text) return BsonValue(*i);
  if (auto d = parse_double(text); d && shortest_double(*d) == text) return BsonValue(*d);
  return BsonValue(text);
}

Decoded decode_float_text(const std::string& text, bool single) {
  const std::string_view type_name = single ? "real" : "double precision";
  auto d = parse_double(text);
  if (!d) return std::unexpected(invalid_text(text, type_name));
  // Infinity is accepted when the text spells it; from a text such as 1e400 it means overflow.
  if (std::isinf(*d) && !spells_infinity(text))
    return std::unexpected(
        out_of_range("\"" + text + "\" is out of range for type " + std::string(type_name)));
  // For a real, a finite value must also survive narrowing: 1e39 would become infinite and 1e-50
  // would become zero, and both are refused.
  if (single && std::isfinite(*d)) {
    const float narrowed = static_cast<float>(*d);
    if (std::isinf(narrowed) || (narrowed == 0.0F && *d != 0.0))
      return std::unexpected(out_of_range("\"" + text + "\" is out of range for type real"));
  }
  // The double is returned as parsed, not the narrowed float, so that 0.1 sent for a real stays
  // 0.1. float4_as_stored brings the binary format to the same value.
  return BsonValue(*d);
}

// Types with a reader of their own are handled in the switch. The rest go on to the cast table,
// then to arrays and enums by kind, and finally to inference as if no type had been given.
Decoded decode_text(const std::string& text, const WireType& type, const TimeZoneSetting& zone) {
  const uint32_t type_oid = type.oid();
  switch (type_oid) {
    case oid::kBool: {
      auto b = parse_bool(text);
      if (!b) return std::unexpected(invalid_text(text, "boolean"));
      return BsonValue(*b);
    }
    case oid::kBytea: {
      // The prefix picks the parser: after a backslash and x the rest is hex digits, and other
      // text is read in the escape form.
      const bool hex = text.size() >= 2 && text[0] == '\\' && (text[1] == 'x' || text[1] == 'X');
      auto bytes = hex ? morvalen_pgplan::bytea::parse_hex(std::string_view(text).substr(2))
                       : morvalen_pgplan::bytea::parse_escape(text);
      if (!bytes) return std::unexpected(from_planner(bytes.error()));
      return BsonValue(BsonBinary{0, std::move(*bytes)});
    }
    case oid::kName:
    case oid::kText:
    case oid::kBpchar:
    case oid::kVarchar:
      return BsonValue(text);
    case oid::kInt8:
      return integer(text, "int8");
    case oid::kInt2:
      return integer(text, "int2");
    case oid::kInt4:
      return integer(text, "int4");
    case oid::kOid: {
      // Parsed as 64 bits, because an OID reaches 4294967295, beyond a signed 32-bit integer. The
      // range test below then refuses negative and larger values.
      auto i = parse_int<int64_t>(trim_blanks(text));
      if (!i || *i < 0 || *i > std::numeric_limits<uint32_t>::max())
        return std::unexpected(invalid_text(text, "oid"));
      return BsonValue(*i);
    }
    case oid::kFloat4:
      return decode_float_text(text, true);
    case oid::kFloat8:
      return decode_float_text(text, false);
    case oid::kInet:
    case oid::kCidr: {
      auto n = type_oid == oid::kInet ? morvalen_pgplan::net::normalize_inet(text)
                                      : morvalen_pgplan::net::normalize_cidr(text);
      if (!n) return std::unexpected(from_planner(n.error()));
      return BsonValue(std::move(*n));
    }
    case oid::kNumeric: {
      // Both formats end in this canonical text, so the same number gives the same stored value
      // whichever way it was sent.
      auto canonical = morvalen_pgplan::numeric::canonical_numeric_text(text);
      if (!canonical) return std::unexpected(from_planner(canonical.error()));
      return morvalen_pgplan::numeric::numeric_bson(*canonical);
    }
    default:
      break;
  }
  if (auto name = text_cast_name(type_oid)) return cast(text, *name, zone);
  if (type.kind() == TypeKind::Array) {
    // A built-in array is cast under its element's name with brackets added, so the planner's
    // array parser also converts the elements.
    if (auto element = element_of_array_oid(type_oid))
      return cast(text, std::string(*element) + "[]", zone);
    // Arrays of enums read as text arrays; the labels are checked apart.
    return cast(text, "text[]", zone);
  }
  // Labels are checked by the caller, which names the parameter.
  if (type.kind() == TypeKind::Enum) return BsonValue(text);
  return infer_text(text);
}

// Reads a big-endian value at a possibly unaligned address. It checks no bounds: the caller must
// have made sure that the bytes are there.
template <typename T>
T read_be(const char* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

// Reads the word unsigned, then reinterprets it, so FFFFFFFF becomes -1, the length that marks a
// null array element.
int32_t read_i32(std::string_view b, size_t at) {
  return static_cast<int32_t>(read_be<uint32_t>(b.data() + at));
}

// Numeric: ndigits, weight, sign, dscale, then base-10000 digit groups.
Decoded binary_numeric(std::string_view b) {
  // The four 16-bit header words take eight bytes and are needed even for the special values.
  if (b.size() < 8) return std::unexpected(unsupported_binary_oid(oid::kNumeric));
  const uint16_t ndigits = read_be<uint16_t>(b.data());
  const int16_t weight = static_cast<int16_t>(read_be<uint16_t>(b.data() + 2));
  const uint16_t sign = read_be<uint16_t>(b.data() + 4);
  const uint16_t dscale = read_be<uint16_t>(b.data() + 6);
  std::string text;
  // These three signs stand for special values. They are tested before the digit count, which has
  // no meaning for them.
  if (sign == 0xC000) {
    text = "NaN";
  } else if (sign == 0xD000) {
    text = "Infinity";
  } else if (sign == 0xF000) {
    text = "-Infinity";
  } else {
    // Ties the digit count to the bytes received, which keeps the reads in the lambda below within
    // the value.
    if (ndigits >= 32768 || b.size() < 8 + 2 * size_t{ndigits})
      return std::unexpected(unsupported_binary_oid(oid::kNumeric));
    // Groups outside those sent read as zero. This restores trailing zero groups, so one group 5
    // with weight 1 gives 50000, and also the zeros that follow the point when the weight is below
    // -1.
    auto digit = [&](int64_t i) -> uint16_t {
      if (i < 0 || i >= ndigits) return 0;
      return read_be<uint16_t>(b.data() + 8 + 2 * i);
    };
    if (sign == 0x4000) text = "-";
    // A negative weight means that the first group lies after the point, so the integer part is a
    // single zero.
    if (weight < 0) {
      text += "0";
    } else {
      // Weight is the power of 10000 of the first group. Groups 1, 2345, 6700 with weight 1 and
      // dscale 2 give "1" and "2345" here, then "6700" cut to "67" below: 12345.67.
      for (int64_t i = 0; i <= weight; ++i) {
        std::string group = std::to_string(digit(i));
        // Groups after the first need their leading zeros: 1 and 23 make 10023. The minimum keeps
        // the pad count from wrapping when a group prints as five characters.
        if (i > 0) group.insert(0, 4 - std::min<size_t>(group.size(), 4), '0');
        text += group;
      }
    }
    if (dscale > 0) {
      std::string fraction;
      // Starts at the group after the point, which may have a negative index: the single group
      // 1234 with weight -2 gives "0000", then "1234", so 0.00001234 at dscale 8. The loop ends
      // because each round adds at least four characters.
      for (int64_t i = int64_t{weight} + 1; fraction.size() < dscale; ++i) {
        std::string group = std::to_string(digit(i));
        group.insert(0, 4 - std::min<size_t>(group.size(), 4), '0');
        fraction += group;
      }
      // Groups come in fours, so the surplus digits past the display scale are cut off.
      fraction.resize(dscale);
      text += "." + fraction;
    }
  }
  auto canonical = morvalen_pgplan::numeric::canonical_numeric_text(text);
  if (!canonical) return std::unexpected(from_planner(canonical.error()));
  return morvalen_pgplan::numeric::numeric_bson(*canonical);
}

Decoded binary_inet(std::string_view b) {
  auto bad = [] { return std::unexpected(user_error("22P02", std::string(kBadInet))); };
  // The header holds the family, the prefix length, a byte that is not read and the address
  // length; the address follows.
  if (b.size() < 4) return bad();
  const auto family = static_cast<uint8_t>(b[0]);
  const auto bits = static_cast<uint8_t>(b[1]);
  const auto n = static_cast<uint8_t>(b[3]);
  if (4 + size_t{n} > b.size()) return bad();
  char out[INET6_ADDRSTRLEN] = {};
  // Family and address length must agree, because inet_ntop reads 4 or 16 bytes by family alone.
  if (family == 2 && n == 4) {
    inet_ntop(AF_INET, b.data() + 4, out, sizeof out);
  } else if (family == 3 && n == 16) {
    inet_ntop(AF_INET6, b.data() + 4, out, sizeof out);
  } else {
    return bad();
  }
  return BsonValue(std::string(out) + "/" + std::to_string(bits));
}

// A real is stored as the double its shortest decimal text reads as, the
// value the same number sent as text would be: widening the float itself
// would print 0.1 as 0.10000000149011612.
double float4_as_stored(float f) {
  // Infinities and NaN have no shortest decimal to go through, and widening keeps them as they
  // are.
  if (!std::isfinite(f)) return double{f};
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, f);
  double out = f;
  std::from_chars(text, written.ptr, out);
  return out;
}

// A text-typed value's bytes, which must be valid in the client encoding.
Decoded strict_text(encoding::Kind client_encoding, std::string_view b) {
  // Bytes that are invalid in the client encoding come back as that decoder's own error.
  auto text = encoding::decode_strict(client_encoding, b);
  if (!text) return std::unexpected(std::move(text.error()));
  return BsonValue(std::move(*text));
}

// Bytes taken as the value's text: valid UTF-8 unless the client speaks
// LATIN1 or LATIN9.
Decoded binary_fallback(std::string_view b, std::optional<uint32_t> type_oid,
                        encoding::Kind client_encoding) {
  // These two use the plain decoding, which returns no error. For the other client encodings the
  // bytes are checked as UTF-8, whatever the client encoding is.
  if (client_encoding == encoding::Kind::Latin1 || client_encoding == encoding::Kind::Latin9)
    return BsonValue(encoding::decode(client_encoding, b));
  auto strict = encoding::decode_strict(encoding::Kind::Utf8, b);
  // Without a type the bytes can only be text, which they fail to be.
  if (!strict && !type_oid) return std::unexpected(std::move(strict.error()));
  // With a type known, the failure more likely means a binary layout that has no reader here, so
  // the error names the OID.
  if (!strict) return std::unexpected(unsupported_binary_oid(type_oid));
  return BsonValue(std::move(*strict));
}

// The planner name under which a structured type's binary reader is
// looked up: built-in types by OID, session types by their own name.
std::optional<std::string> binary_in_name(const WireType& type) {
  if (auto name = geometric_type_name(type.oid())) return std::string(*name);
  if (auto name = text_cast_name(type.oid())) return std::string(*name);
  // An array gets no name, so that decode_binary passes on to its array reader. Built-in OIDs
  // below the limit have had their chance in the two lookups above.
  if (type.kind() == TypeKind::Array || type.oid() < kFirstRangeOid) return std::nullopt;
  if (auto name = morvalen_pgplan::user_type_name(type.oid())) return name;
  return std::string(type.name());
}

// Works in stages: the length check for fixed widths, the layouts read directly, the structured
// readers found by name, arrays, and at last the text fallback. The length check has to come
// first, since the fixed-width cases rely on it.
Decoded decode_binary(std::string_view b, const WireType& type, const TimeZoneSetting& zone,
                      encoding::Kind client_encoding) {
  const uint32_t type_oid = type.oid();
  for (const auto& fixed : kFixedWidths) {
    if (fixed.oid != type_oid || fixed.bytes == b.size()) continue;
    return std::unexpected(bad_binary_data());
  }
  switch (type_oid) {
    case oid::kBool:
      // Any nonzero byte counts as true.
      return BsonValue(b[0] != 0);
    case oid::kInt2:
      // Goes through the signed 16-bit type to keep the sign, so FFFE gives -2, then widens to the
      // 32-bit integer that is stored.
      return BsonValue(int32_t{static_cast<int16_t>(read_be<uint16_t>(b.data()))});
    case oid::kInt4:
      return BsonValue(read_i32(b, 0));
    case oid::kInt8:
      return BsonValue(static_cast<int64_t>(read_be<uint64_t>(b.data())));
    case oid::kOid:
      // Kept unsigned and widened to 64 bits, so OIDs above 2147483647 do not turn negative.
      return BsonValue(int64_t{read_be<uint32_t>(b.data())});
    case oid::kFloat4:
      return BsonValue(float4_as_stored(std::bit_cast<float>(read_be<uint32_t>(b.data()))));
    case oid::kFloat8:
      return BsonValue(std::bit_cast<double>(read_be<uint64_t>(b.data())));
    case oid::kBytea:
      return BsonValue(BsonBinary{0, std::string(b)});
    case oid::kName:
    case oid::kText:
    case oid::kBpchar:
    case oid::kVarchar:
      // A zero byte is valid UTF-8, so the strict decoding alone would not refuse it.
      if (b.find('\0') != std::string_view::npos)
        return std::unexpected(user_error(kZeroByteState, std::string(kZeroByteMessage)));
      return strict_text(client_encoding, b);
    case oid::kDate:
      return BsonValue(morvalen_pgplan::render_date_from_pg_days(read_i32(b, 0)));
    case oid::kTime:
      return BsonValue(morvalen_pgplan::render_time_from_micros(
          static_cast<int64_t>(read_be<uint64_t>(b.data()))));
    case oid::kTimetz:
      // The zone on the wire counts seconds west of UTC, hence the minus sign: -7200 stands for
      // two hours east.
      return BsonValue(morvalen_pgplan::render_timetz(
          static_cast<int64_t>(read_be<uint64_t>(b.data())), -read_i32(b, 8)));
    case oid::kTimestamp:
    case oid::kTimestamptz: {
      const auto micros = static_cast<int64_t>(read_be<uint64_t>(b.data()));
      // The two extreme values stand for the infinities. They are taken out before the epoch is
      // added, where the largest would overflow and be refused as out of range.
      if (micros == std::numeric_limits<int64_t>::min()) return BsonValue("-infinity");
      if (micros == std::numeric_limits<int64_t>::max()) return BsonValue("infinity");
      // Outside the instants a timestamp holds, as PostgreSQL refuses a
      // binary value outside its range.
      int64_t unix_micros = 0;
      // Moves the count from 2000 to 1970, so a wire value of 0 becomes 946684800000000. Overflow
      // in the sum is caught together with the range test, before anything is rendered.
      if (__builtin_add_overflow(micros, kUnixEpochInPgMicros, &unix_micros) ||
          !morvalen_pgplan::timestamp_in_range(unix_micros))
        return std::unexpected(user_error(kTimestampRangeState, std::string(kTimestampRange)));
      if (type_oid == oid::kTimestamp)
        return BsonValue(morvalen_pgplan::render_timestamp(unix_micros));
      return morvalen_pgplan::timestamptz_value_from_micros(unix_micros);
    }
    case oid::kInterval: {
      morvalen_pgplan::Interval ivl;
      // The layout is eight bytes of microseconds, then four of days and four of months. The three
      // stay separate, since a month has no fixed number of days.
      ivl.micros = static_cast<int64_t>(read_be<uint64_t>(b.data()));
      ivl.days = read_i32(b, 8);
      ivl.months = read_i32(b, 12);
      return ivl.to_bson();
    }
    case oid::kUuid: {
      auto text = morvalen_pgplan::uuid_from_wire(b);
      if (!text) return std::unexpected(user_error("22P02", std::string(kBadUuid)));
      return BsonValue(std::move(*text));
    }
    case oid::kInet:
    case oid::kCidr:
      return binary_inet(b);
    case oid::kNumeric:
      return binary_numeric(b);
    case oid::kJson:
    case oid::kJsonb: {
      const bool jsonb = type_oid == oid::kJsonb;
      // Binary jsonb starts with a version byte, which must be 1 and is removed before the text is
      // decoded. Binary json is the bare text.
      if (jsonb && (b.empty() || b[0] != 1))
        return std::unexpected(unsupported_binary_oid(oid::kJsonb));
      auto text = encoding::decode_strict(client_encoding, jsonb ? b.substr(1) : b);
      if (!text) return std::unexpected(std::move(text.error()));
      // From here the value takes the same cast as in the text format, so both accept the same
      // documents.
      return cast(*text, jsonb ? "jsonb" : "json", zone);
    }
    default:
      break;
  }
  // Reached by types without a case above. A name alone is not enough: if no binary reader is
  // known for it, control goes on to the checks below.
  if (auto name = binary_in_name(type)) {
    if (auto kind = binary_in_kind(*name))
      return binary_in_value(*kind, b, *name, zone, client_encoding);
  }
  // No element type is passed along, so the element OID inside the value alone decides how its
  // elements are read.
  if (type.kind() == TypeKind::Array) return binary_array(b, zone, client_encoding, std::nullopt);
  // These types have a structured binary form, so without a reader they are refused. The fallback
  // below could otherwise store their raw bytes as text.
  if (type.kind() == TypeKind::Range || type.kind() == TypeKind::Multirange ||
      text_cast_name(type_oid))
    return std::unexpected(unsupported_binary_oid(type_oid));
  return binary_fallback(b, type_oid, client_encoding);
}

// A session type with a structured binary form (a range, multirange or
// hstore) by its OID, as an array's element type; nothing for any other.
std::optional<WireType> structured_user_type(uint32_t type_oid) {
  if (type_oid < kFirstRangeOid) return std::nullopt;
  auto name = morvalen_pgplan::user_type_name(type_oid);
  // The reader must exist as well as the name; a session type without one gives nothing here, and
  // its elements are then read as text.
  if (!name || !binary_in_kind(*name)) return std::nullopt;
  // The kind keeps decode_binary out of its array and range branches; the reader itself is found
  // again through the OID.
  return WireType::custom(std::move(*name), type_oid, "", TypeKind::Simple);
}

halvern::HalvernError bad_binary_array(std::string message) {
  return user_error(kBadBinaryState, std::move(message));
}

// The value of a parameter of an integer type written as a sign and at
// most nine digits, as drivers send keys and counters, read without the
// general reader; nothing for any other text (blanks, more digits, other
// bytes) and for an int2 beyond its range, which that reader then takes
// with its errors.
std::optional<int64_t> short_integer(std::string_view text, uint32_t type_oid) {
  // A lone "-" is not taken as a sign. It counts as one digit and fails the digit test below.
  const bool negative = text.size() > 1 && text[0] == '-';
  const size_t digits = text.size() - (negative ? 1 : 0);
  // Nine digits reach at most 999999999, which fits a 32-bit integer, so the sum cannot overflow
  // and int4 needs no range test.
  if (digits == 0 || digits > 9) return std::nullopt;
  int64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    // Bytes below '0' wrap to a large unsigned number, so the single comparison that follows
    // refuses them together with those above '9'.
    const unsigned d = static_cast<unsigned char>(text[i]) - '0';
    if (d > 9) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) v = -v;
  // 40000 for an int2 is left to the general reader, which reports the error.
  if (type_oid == oid::kInt2 &&
      (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()))
    return std::nullopt;
  return v;
}

}  // namespace

halvern::HalvernError invalid_text(std::string_view text, std::string_view type_name) {
  return user_error("22P02", "invalid input syntax for type " + std::string(type_name) + ": \"" +
                                 std::string(text) + "\"");
}

halvern::HalvernError unsupported_binary_oid(std::optional<uint32_t> type_oid) {
  return user_error("0A000", "binary parameters of type oid " +
                                 (type_oid ? std::to_string(*type_oid) : std::string("None")) +
                                 " are not supported yet");
}

// Decodes the elements into one flat list, then folds that list into nested arrays by the
// dimension lengths. Elements go back through decode_parameter, so they follow the same rules as
// single parameters. The element argument is a substitute type, used when the OID in the value is
// not a known built-in one.
halvern::Result<BsonValue> binary_array(std::string_view b, const TimeZoneSetting& zone,
                                        encoding::Kind client_encoding,
                                        const std::optional<WireType>& element) {
  // The header is the dimension count, a flag word that is not read, and the element OID.
  if (b.size() < 12) return std::unexpected(bad_binary_data());
  const int32_t ndim = read_i32(b, 0);
  // Zero dimensions is how an empty array is sent, and nothing after the count is looked at.
  if (ndim == 0) return BsonValue(BsonArray{});
  if (ndim < 0)
    return std::unexpected(
        bad_binary_array("invalid number of dimensions: " + std::to_string(ndim)));
  if (ndim > kMaxArrayDimensions)
    return std::unexpected(
        user_error(kTooManyDimsState, "number of array dimensions (" + std::to_string(ndim) +
                                          ") exceeds the maximum allowed (" +
                                          std::to_string(kMaxArrayDimensions) + ")"));
  // Makes sure that the dimension entries are present, and that the subtraction for the element
  // limit below cannot wrap.
  if (b.size() < 12 + 8 * size_t(ndim)) return std::unexpected(bad_binary_data());
  const uint32_t element_oid = read_be<uint32_t>(b.data() + 8);
  std::vector<size_t> dims;
  size_t count = 1;
  // Every element takes at least its 4-byte length word: a count the bytes
  // cannot hold is refused before anything is reserved.
  const size_t most = (b.size() - 12 - 8 * size_t(ndim)) / 4;
  for (int32_t d = 0; d < ndim; ++d) {
    // An entry is eight bytes, the length and the lower bound. The bound is not read, so an array
    // with other starting subscripts is stored as a plain list.
    const int32_t len = read_i32(b, 12 + 8 * size_t(d));
    if (len < 0)
      return std::unexpected(
          bad_binary_array("invalid array dimension length: " + std::to_string(len)));
    dims.push_back(size_t(len));
    // Once a length is zero the count stays zero, whatever lengths follow, but those are still
    // checked for being negative.
    if (len == 0) {
      count = 0;
    } else if (count != 0 && __builtin_mul_overflow(count, size_t(len), &count)) {
      return std::unexpected(bad_binary_data());
    }
  }
  // With one dimension and 28 bytes in all, 8 remain after the header, room for two length words.
  // A claimed length of 3 is refused.
  if (count > most) return std::unexpected(bad_binary_data());
  // The built-in type comes first, then the caller's, then a session type with a structured form.
  // If none is found the type stays empty, and the elements are read as text.
  std::optional<WireType> element_type = WireType::from_oid(element_oid);
  if (!element_type) element_type = element;
  if (!element_type) element_type = structured_user_type(element_oid);
  BsonArray flat;
  flat.reserve(count);
  size_t at = 12 + 8 * size_t(ndim);
  for (size_t i = 0; i < count; ++i) {
    // The position never exceeds the size, so the subtraction cannot wrap.
    if (b.size() - at < 4) return std::unexpected(bad_binary_data());
    const int32_t len = read_i32(b, at);
    at += 4;
    // A null element has a negative length and no data bytes.
    if (len < 0) {
      flat.emplace_back();
      continue;
    }
    if (b.size() - at < size_t(len)) return std::unexpected(bad_binary_data());
    auto v = decode_parameter(b.substr(at, size_t(len)), element_type, true, zone, client_encoding);
    if (!v) return std::unexpected(std::move(v.error()));
    flat.push_back(std::move(*v));
    at += size_t(len);
  }
  // Lengths 2 and 0 give one empty array, not two empty arrays inside another.
  if (count == 0) return BsonValue(BsonArray{});
  // Folds from the innermost dimension outwards. Lengths 2, 2, 3 turn 12 values into 4 arrays of
  // 3, then into 2 arrays of 2. The first length needs no step, because the remaining list is
  // already the outermost array.
  for (size_t d = dims.size(); d-- > 1;) {
    BsonArray grouped;
    for (size_t start = 0; start < flat.size(); start += dims[d]) {
      const size_t end = std::min(flat.size(), start + dims[d]);
      // The elements are moved, not copied. The old list is not read again before it is replaced
      // below.
      grouped.emplace_back(BsonArray(std::make_move_iterator(flat.begin() + long(start)),
                                     std::make_move_iterator(flat.begin() + long(end))));
    }
    flat = std::move(grouped);
  }
  return BsonValue(std::move(flat));
}

halvern::Result<BsonValue> decode_parameter(std::optional<std::string_view> value,
                                            const std::optional<WireType>& type, bool binary,
                                            const TimeZoneSetting& zone,
                                            encoding::Kind client_encoding) {
  // Null is settled first, so it gives the null value for every type and both formats, and nothing
  // below has to deal with it.
  if (!value) return BsonValue();
  if (binary) {
    if (!type) return binary_fallback(*value, std::nullopt, client_encoding);
    return decode_binary(*value, *type, zone, client_encoding);
  }
  // An integer's text of ASCII alone (no NUL) is the same in every client
  // encoding and is read in place; any other byte is decoded first, so that
  // a bad sequence fails as the encoding reports it.
  if (type) {
    const uint32_t type_oid = type->oid();
    if (type_oid == oid::kInt2 || type_oid == oid::kInt4 || type_oid == oid::kInt8) {
      if (const auto v = short_integer(*value, type_oid)) {
        // The stored width follows the declared type: 64 bits for int8, 32 bits for int2 and int4.
        // The narrowing loses nothing, as short_integer returns at most nine digits.
        if (type_oid == oid::kInt8) return BsonValue(*v);
        return BsonValue(static_cast<int32_t>(*v));
      }
      // Longer numbers, blanks, plus signs and plain syntax errors come here when they are pure
      // ASCII; the general reader then accepts or refuses them.
      if (std::all_of(value->begin(), value->end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b != 0 && b < 0x80;
          }))
        return integer(*value, type_oid == oid::kInt2   ? "int2"
                               : type_oid == oid::kInt4 ? "int4"
                                                        : "int8");
    }
  }
  // decode_text and infer_text therefore work on decoded text and need not know the client
  // encoding.
  auto decoded = encoding::decode_strict(client_encoding, *value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::string text = std::move(*decoded);
  if (!type) return infer_text(text);
  return decode_text(text, *type, zone);
}

}  // namespace morvalen_pgserver
