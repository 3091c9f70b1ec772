// Type conversion: `$convert`, its eight shorthands and `$isNumber`, over one
// routine that converts one value to one target type.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions_dates.h"
#include "morvalen_core/expressions_strings.h"

namespace morvalen_core::expressions {
namespace {

// Carried by every error made through conversion_error, whichever target type failed.
constexpr int32_t kConversionErrorCode = 241;
// The shorthands fail with this wording too, since they share the error builders of `$convert`.
constexpr std::string_view kNoOnError = " in $convert with no onError value";

// These are BSON type numbers, so `to: 16` and `to: "int"` select the same target.
constexpr int32_t kToDouble = 1;
constexpr int32_t kToString = 2;
constexpr int32_t kToObjectId = 7;
constexpr int32_t kToBool = 8;
constexpr int32_t kToDate = 9;
constexpr int32_t kToInt = 16;
constexpr int32_t kToLong = 18;
constexpr int32_t kToDecimal = 19;

struct Target {
  std::string_view name;
  int32_t number;
};

// Read in both directions: read_target goes from name to number, target_name from number to name.
// A new target needs a row here and a case in convert_value, or it ends as an unsupported
// conversion.
constexpr Target kTargets[] = {
    {"double", kToDouble}, {"string", kToString},   {"objectId", kToObjectId},
    {"bool", kToBool},     {"date", kToDate},       {"int", kToInt},
    {"long", kToLong},     {"decimal", kToDecimal},
};

std::string_view target_name(int32_t target) {
  for (const Target& t : kTargets) {
    if (t.number == target) return t.name;
  }
  return "";
}

// The target that a `to` value names, or none.
std::optional<int32_t> read_target(const BsonValue& to) {
  // Names match exactly, so "Int" names no target.
  if (to.is_string()) {
    for (const Target& t : kTargets) {
      if (t.name == to.as_string()) return t.number;
    }
    return std::nullopt;
  }
  // Widened to 64 bits before comparing, so a long such as 2^32 + 16 is not cut down to 16 and
  // taken for int. A double is refused even when it is whole.
  int64_t n = 0;
  if (to.is_int32()) {
    n = to.as_int32();
  } else if (to.is_int64()) {
    n = to.as_int64();
  } else {
    return std::nullopt;
  }
  for (const Target& t : kTargets) {
    if (t.number == n) return t.number;
  }
  return std::nullopt;
}

Fallback conversion_error(std::string message) {
  return Fallback::mongo(kConversionErrorCode, message);
}

// Standard base64 with padding. Each group of up to three bytes fills a 24-bit word, which is cut
// into four 6-bit indexes.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t w = 0;
    for (size_t k = 0; k < 3; ++k) {
      w = (w << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 characters and `=` for the rest. The single byte 0x4D
      // makes the word 0x4D0000, whose first two indexes are 19 and 16, giving "TQ==".
      out += k <= n ? kAlphabet[(w >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// Little-endian: the loop starts at the last byte, so 01 02 reads as 0x0201, or 513. Callers must
// pass at most eight bytes, since the high ones of a longer input would be shifted out.
uint64_t read_le(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// A double holds 2^63 exactly but not the int64 maximum 2^63 - 1, so range checks on doubles
// compare with this value instead.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Takes 128 bits so that a candidate just outside int64, such as 2^63, can still be represented
// and refused. Any target other than int is held to the long range.
bool fits_target(__int128 v, int32_t target) {
  if (target == kToInt) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  }
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// The casts would silently drop high bits, so the value must already be known to fit the target,
// by fits_target or by its source type.
BsonValue integer_value(__int128 v, int32_t target) {
  if (target == kToInt) return BsonValue(static_cast<int32_t>(v));
  return BsonValue(static_cast<int64_t>(v));
}

// The string-to-integer reader of the int and long targets.
Conv parse_integer(const std::string& s, int32_t target) {
  if (s.empty()) return Conv::failed(number_parse_error(s, "No digits"));
  // Only a lowercase, unsigned prefix gets this message. "0X1F" and "-0x1F" go on to the digit
  // check and fail there as not wholly consumed.
  if (s.size() >= 2 && s.starts_with("0x")) {
    return Conv::failed(
        conversion_error("Illegal hexadecimal input" + std::string(kNoOnError) + ": " + s));
  }
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') i = 1;
  // A lone "+" or "-" has no digits after the sign.
  if (i == s.size()) return Conv::failed(number_parse_error(s, "Did not consume whole string."));
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') {
      return Conv::failed(number_parse_error(s, "Did not consume whole string."));
    }
  }
  // The magnitude limit of a signed 128-bit integer: 2^127 - 1, or 2^127
  // for a negative number.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);
  unsigned __int128 mag = 0;
  if (s.size() - i <= 18) {
    // Eighteen digits always fit 64 bits: no per-digit range check.
    uint64_t small = 0;
    for (size_t k = i; k < s.size(); ++k) small = small * 10 + static_cast<unsigned>(s[k] - '0');
    mag = small;
  } else {
    // The limit is tested before multiplying, because the product itself could overflow. The
    // positive limit ends in 7, so once `mag` equals limit / 10 a next digit of 8 is refused.
    const unsigned __int128 limit_tens = limit / 10;
    const auto limit_last = static_cast<unsigned>(limit % 10);
    for (size_t k = i; k < s.size(); ++k) {
      const auto digit = static_cast<unsigned>(s[k] - '0');
      if (mag > limit_tens || (mag == limit_tens && digit > limit_last)) {
        // Beyond 128 bits the answer is unsupported rather than failed. A smaller excess, such as
        // twenty nines, passes this loop and gets the "Overflow" error below.
        return Conv::unsupported();
      }
      mag = mag * 10 + digit;
    }
  }
  // 2^127 has no positive signed form, so one is taken off before the cast and again after
  // negating: a magnitude of 5 becomes -4 - 1 = -5.
  const __int128 v = negative ? -static_cast<__int128>(mag - 1) - 1 : static_cast<__int128>(mag);
  // "-0" is answered as plain zero here, because `mag - 1` wraps around for a zero magnitude.
  if (negative && mag == 0) return Conv::of(integer_value(0, target));
  // "2147483648" overflows an int but is a valid long.
  if (!fits_target(v, target)) return Conv::failed(number_parse_error(s, "Overflow"));
  return Conv::of(integer_value(v, target));
}

// Finite values go through their decimal text, which from_chars reads as the nearest double. NaN
// and the infinities are answered first and keep their meaning.
Conv decimal_to_double(const BsonValue& v) {
  const Decimal128& d = v.as_decimal();
  if (d.is_nan()) return Conv::of(std::numeric_limits<double>::quiet_NaN());
  if (d.is_infinite()) {
    return Conv::of(d.is_negative() ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
  }
  const std::string text = d.to_string();
  const std::optional<decimal::Dec> dec = decimal::parse(text);
  // Zero keeps its sign and must be answered before the range check, which would refuse it as too
  // small.
  if (dec && dec->is_zero()) return Conv::of(d.is_negative() ? -0.0 : 0.0);
  double x = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // A nonzero magnitude at or below this bound fails with the overflow error instead of losing
  // precision as a subnormal double: 1E-310 is refused.
  static const std::optional<decimal::Dec> kSmallestNormal =
      decimal::parse("2.225073858507201259573821257020768E-308");
  const auto above = dec ? decimal::cmp_abs(*dec, *kSmallestNormal) : std::nullopt;
  if (ec != std::errc() || !std::isfinite(x) || !above || *above != std::strong_ordering::greater) {
    return Conv::failed(overflow_conversion(v));
  }
  return Conv::of(x);
}

Conv to_double(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      return Conv::of(v);
    case BsonType::kString: {
      auto d = parse_float_string(v.as_string());
      if (!d) return Conv::failed(d.error());
      return Conv::of(*d);
    }
    case BsonType::kBoolean:
      return Conv::of(v.as_bool() ? 1.0 : 0.0);
    case BsonType::kInt32:
      return Conv::of(static_cast<double>(v.as_int32()));
    case BsonType::kInt64:
      // Longs beyond 2^53 may be rounded: 2^53 + 1 becomes 2^53.
      return Conv::of(static_cast<double>(v.as_int64()));
    case BsonType::kDateTime:
      return Conv::of(static_cast<double>(v.as_date_time().millis));
    case BsonType::kBinary: {
      const BsonBinary& b = v.as_binary();
      // Four bytes are the bits of a little-endian float and eight those of a double, so 00 00 80
      // 3F gives 1.0. Every other length is an error.
      if (b.bytes.size() == 4) {
        return Conv::of(
            static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(read_le(b.bytes)))));
      }
      if (b.bytes.size() == 8) return Conv::of(std::bit_cast<double>(read_le(b.bytes)));
      return Conv::failed(bindata_length_error(b.subtype, b.bytes));
    }
    case BsonType::kDecimal128:
      return decimal_to_double(v);
    default:
      return Conv::unsupported();
  }
}

Conv to_string(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      return Conv::of(format_double_roundtrip(v.as_double()));
    case BsonType::kString:
      return Conv::of(v);
    case BsonType::kBoolean:
      return Conv::of(v.as_bool() ? "true" : "false");
    case BsonType::kInt32:
      return Conv::of(std::to_string(v.as_int32()));
    case BsonType::kInt64:
      return Conv::of(std::to_string(v.as_int64()));
    case BsonType::kBinary:
      return Conv::of(base64(v.as_binary().bytes));
    case BsonType::kObjectId:
      return Conv::of(v.as_object_id().to_hex());
    case BsonType::kDateTime: {
      auto text = render_date_at(v.as_date_time().millis, kDefaultDateFormat, 0);
      // A date that cannot be rendered is reported as unsupported, not as a failed conversion.
      if (!text) return Conv::unsupported();
      return Conv::of(std::move(*text));
    }
    case BsonType::kDecimal128:
      return Conv::of(v.as_decimal().to_string());
    default:
      return Conv::unsupported();
  }
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Conv to_object_id(const BsonValue& v) {
  if (v.type() == BsonType::kObjectId) return Conv::of(v);
  if (!v.is_string()) return Conv::unsupported();
  const std::string& s = v.as_string();
  // Valid input returns here. Everything below only works out the detail of the error message.
  if (auto oid = ObjectId::from_hex(s)) return Conv::of(*oid);
  size_t chars = 0;
  // Counts UTF-8 characters rather than bytes by skipping continuation bytes, those of the form
  // 10xxxxxx. Twenty-three digits and one "é" are 25 bytes but 24 characters, so the error names
  // the character and not the length.
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  std::string detail;
  if (chars == 24) {
    // The first character that is not a hexadecimal digit, whole.
    for (size_t i = 0; i < s.size(); ++i) {
      if (is_hex_digit(s[i])) continue;
      size_t end = i + 1;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      detail = "Invalid character found in hex string: " + s.substr(i, end - i);
      break;
    }
  } else {
    detail =
        "Invalid string length for parsing to OID, expected 24 but found " + std::to_string(chars);
  }
  return Conv::failed(conversion_error("Failed to parse objectId '" + s + "'" +
                                       std::string(kNoOnError) + ": " + detail));
}

Conv to_bool(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kBoolean:
      return Conv::of(v);
    case BsonType::kDouble:
      // NaN is true, while both 0.0 and -0.0 are false.
      return Conv::of(v.as_double() != 0.0 || std::isnan(v.as_double()));
    case BsonType::kInt32:
      return Conv::of(v.as_int32() != 0);
    case BsonType::kInt64:
      return Conv::of(v.as_int64() != 0);
    case BsonType::kDecimal128: {
      const auto d = decimal::from_bson(v);
      // Only a decimal read as zero is false. One that from_bson cannot read counts as true.
      return Conv::of(!(d && d->is_zero()));
    }
    case BsonType::kNull:
      return Conv::unsupported();
    default:
      // Every string is true, including "" and "false", and so are arrays and documents, even
      // empty ones. py_bool_literal treats the empty ones as false.
      return Conv::of(true);
  }
}

// A Decimal128 truncated toward zero into the whole signed 64-bit range.
// The shared truncation refuses every exponent above 19, zeros included, and
// accumulates a non-negative int64 magnitude, so it cannot produce -2^63;
// both a zero such as 0E+300 and -2^63 are valid longs and dates here.
std::optional<int64_t> decimal_trunc_i64(const decimal::Dec& d) {
  if (auto i = decimal::trunc_to_i64(d)) return i;
  if (d.is_finite() && d.is_zero()) return 0;
  // From here on only -2^63 can still succeed. Bounding the exponent also keeps the scaling loop
  // below short.
  if (!d.is_finite() || d.sign >= 0 || d.exp > 19) return std::nullopt;
  constexpr unsigned __int128 kMinMagnitude = static_cast<unsigned __int128>(1) << 63;
  size_t len = d.digits.size();
  // A negative exponent counts the digits after the decimal point, and dropping them truncates
  // toward zero: -9223372036854775808.7 has 20 digits and exponent -1, so 19 digits are kept.
  if (d.exp < 0) {
    const auto drop = static_cast<size_t>(-static_cast<int64_t>(d.exp));
    len = drop >= len ? 0 : len - drop;
  }
  unsigned __int128 mag = 0;
  for (size_t i = 0; i < len; ++i) {
    mag = mag * 10 + d.digits[i];
    // Stopping as soon as the limit is passed keeps `mag` small enough that the next
    // multiplication by ten cannot overflow 128 bits.
    if (mag > kMinMagnitude) return std::nullopt;
  }
  for (int32_t i = 0; i < d.exp; ++i) {
    mag *= 10;
    if (mag > kMinMagnitude) return std::nullopt;
  }
  if (mag != kMinMagnitude) return std::nullopt;
  return std::numeric_limits<int64_t>::min();
}

// Numbers are taken as milliseconds since the epoch. A long is accepted but an int is not: it
// falls to the unsupported default.
Conv to_date(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDateTime:
      return Conv::of(v);
    case BsonType::kInt64:
      return Conv::of(BsonDateTime{v.as_int64()});
    case BsonType::kDouble: {
      const double x = v.as_double();
      if (!std::isfinite(x)) return Conv::failed(nonfinite_conversion(x));
      // The comparison is strict, so exactly 2^63 and -2^63 pass. The clamp below turns 2^63 into
      // the int64 maximum, as casting it directly would be undefined. to_integer refuses that same
      // value.
      if (std::fabs(x) > kTwoTo63) return Conv::failed(overflow_conversion(v));
      const int64_t ms = x >= kTwoTo63    ? std::numeric_limits<int64_t>::max()
                         : x <= -kTwoTo63 ? std::numeric_limits<int64_t>::min()
                                          : static_cast<int64_t>(x);
      return Conv::of(BsonDateTime{ms});
    }
    case BsonType::kString: {
      const std::string& s = v.as_string();
      if (auto ms = parse_date_text(s)) return Conv::of(BsonDateTime{*ms});
      return Conv::failed(date_string_parse_error(s));
    }
    case BsonType::kTimestamp:
      // Widened before multiplying, so that the milliseconds do not overflow 32 bits.
      return Conv::of(BsonDateTime{int64_t{v.as_timestamp().seconds} * 1000});
    case BsonType::kObjectId: {
      // An ObjectId starts with its creation time in seconds, four bytes with the highest first:
      // 00 00 00 3C is 60 seconds, or 60000 ms.
      const auto& b = v.as_object_id().bytes;
      const uint32_t seconds =
          (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
      return Conv::of(BsonDateTime{int64_t{seconds} * 1000});
    }
    case BsonType::kDecimal128: {
      const Decimal128& d = v.as_decimal();
      if (d.is_nan()) return Conv::failed(nonfinite_conversion(std::nan("")));
      if (d.is_infinite()) {
        return Conv::failed(nonfinite_conversion(std::numeric_limits<double>::infinity()));
      }
      const auto dec = decimal::from_bson(v);
      const auto ms = dec ? decimal_trunc_i64(*dec) : std::nullopt;
      if (!ms) return Conv::failed(overflow_conversion(v));
      return Conv::of(BsonDateTime{*ms});
    }
    default:
      return Conv::unsupported();
  }
}

// Shared by int and long. Fractions are dropped toward zero, and whatever does not fit the target
// fails with the overflow error instead of wrapping.
Conv to_integer(const BsonValue& v, int32_t target) {
  switch (v.type()) {
    case BsonType::kInt32:
      return Conv::of(integer_value(v.as_int32(), target));
    case BsonType::kInt64:
      // Can fail only for the int target, since every int64 fits a long.
      if (!fits_target(v.as_int64(), target)) return Conv::failed(overflow_conversion(v));
      return Conv::of(integer_value(v.as_int64(), target));
    case BsonType::kBoolean:
      return Conv::of(integer_value(v.as_bool() ? 1 : 0, target));
    case BsonType::kDouble: {
      const double x = v.as_double();
      if (!std::isfinite(x)) return Conv::failed(nonfinite_conversion(x));
      // Must come before the cast to __int128, which is undefined for doubles far out of range
      // such as 1e300.
      if (std::fabs(x) > kTwoTo63) return Conv::failed(overflow_conversion(v));
      const double t = std::trunc(x);
      // Exactly 2^63 truncates to a value one past the int64 range.
      const __int128 i = t >= kTwoTo63 ? static_cast<__int128>(1) << 63 : static_cast<__int128>(t);
      if (!fits_target(i, target)) return Conv::failed(overflow_conversion(v));
      return Conv::of(integer_value(i, target));
    }
    case BsonType::kDecimal128: {
      const Decimal128& d = v.as_decimal();
      if (d.is_nan()) return Conv::failed(nonfinite_conversion(std::nan("")));
      if (d.is_infinite()) {
        return Conv::failed(nonfinite_conversion(std::numeric_limits<double>::infinity()));
      }
      const auto dec = decimal::from_bson(v);
      const auto i = dec ? decimal_trunc_i64(*dec) : std::nullopt;
      // The fraction is already gone when the range is checked, so 2147483647.9 is still a valid
      // int.
      if (!i || !fits_target(*i, target)) return Conv::failed(overflow_conversion(v));
      return Conv::of(integer_value(*i, target));
    }
    case BsonType::kString:
      return parse_integer(v.as_string(), target);
    case BsonType::kDateTime:
      // Milliseconds are offered as a long only. For an int the conversion is unsupported whatever
      // the date, even one that would fit.
      if (target == kToInt) return Conv::unsupported();
      return Conv::of(v.as_date_time().millis);
    case BsonType::kBinary: {
      const BsonBinary& b = v.as_binary();
      const size_t n = b.bytes.size();
      // These lengths are read as unsigned: the byte FF gives 255, not -1. Four bytes of FF give
      // 4294967295 as a long and an overflow error as an int.
      if (n == 1 || n == 2 || n == 4) {
        const uint64_t u = read_le(b.bytes);
        if (target == kToInt && u > uint64_t{std::numeric_limits<int32_t>::max()}) {
          return Conv::failed(overflow_conversion(v));
        }
        return Conv::of(integer_value(static_cast<__int128>(u), target));
      }
      // Eight bytes keep their bit pattern as a signed long, so eight bytes of FF give -1. With
      // the int target the same input ends in the length error below.
      if (n == 8 && target == kToLong) return Conv::of(static_cast<int64_t>(read_le(b.bytes)));
      return Conv::failed(bindata_length_error(b.subtype, b.bytes));
    }
    default:
      return Conv::unsupported();
  }
}

Conv to_decimal(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDecimal128:
      return Conv::of(v);
    case BsonType::kDouble: {
      const double x = v.as_double();
      // NaN and the infinities are passed on by name, ahead of the path for finite doubles below.
      if (std::isnan(x)) return decimal_conv("NaN");
      if (std::isinf(x)) return decimal_conv(x > 0 ? "Infinity" : "-Infinity");
      const auto dec = decimal::from_bson(v);
      const auto out = dec ? decimal::to_bson(*dec) : std::nullopt;
      if (!out) return Conv::unsupported();
      return Conv::of(*out);
    }
    case BsonType::kString: {
      const std::string& s = v.as_string();
      // This check supplies the error for malformed text. The decimal is then built from the same
      // unchanged string.
      if (auto ok = parse_decimal_string(s); !ok) return Conv::failed(ok.error());
      return decimal_conv(s);
    }
    case BsonType::kBoolean:
      return decimal_conv(v.as_bool() ? "1" : "0");
    case BsonType::kInt32:
      return decimal_conv(std::to_string(v.as_int32()));
    // Going through text is exact, because a long has at most 19 digits and a Decimal128 holds 34.
    case BsonType::kInt64:
      return decimal_conv(std::to_string(v.as_int64()));
    case BsonType::kDateTime:
      return decimal_conv(std::to_string(v.as_date_time().millis));
    default:
      return Conv::unsupported();
  }
}

// The answer of a conversion without `onError`.
Result<BsonValue> settle(Conv c, const BsonValue& input, int32_t target) {
  // Turns each kind of outcome into a result. The unsupported error is built here, where both the
  // input and the target are at hand; a failed conversion brings its own error.
  switch (c.kind) {
    case Conv::Kind::kValue:
      return std::move(c.value);
    case Conv::Kind::kFallBack:
      return std::unexpected(Fallback::bare());
    case Conv::Kind::kFailed:
      return std::unexpected(std::move(c.error));
    case Conv::Kind::kUnsupported:
      return std::unexpected(unsupported_conversion(input, target));
  }
  return std::unexpected(Fallback::bare());
}

}  // namespace

// An unsupported conversion to int, for example, ends with "to int in $convert with no onError
// value".
Fallback unsupported_conversion(const BsonValue& source, int32_t target) {
  return conversion_error(fmt::format("Unsupported conversion from {} to {}{}",
                                      bson_type_label(source.type()), target_name(target),
                                      kNoOnError));
}

// Only a double or Decimal128 source adds its value to the message. For others, such as a long or
// binary data, the text after the colon stays empty.
Fallback overflow_conversion(const BsonValue& source) {
  std::string text;
  if (source.is_double()) text = format_double_g(source.as_double());
  if (source.is_decimal()) text = source.as_decimal().to_string();
  return conversion_error("Conversion would overflow target type" + std::string(kNoOnError) + ": " +
                          text);
}

// Only NaN is told apart, so both infinities read "infinity". Conversions to a date use this
// wording as well.
Fallback nonfinite_conversion(double x) {
  return conversion_error(std::string("Attempt to convert ") +
                          (std::isnan(x) ? "NaN" : "infinity") + " value to integer type" +
                          std::string(kNoOnError));
}

// For "12a" the message is: Failed to parse number '12a' in $convert with no onError value: Did
// not consume whole string.
Fallback number_parse_error(std::string_view text, std::string_view reason) {
  return conversion_error(
      fmt::format("Failed to parse number '{}'{}: {}", text, kNoOnError, reason));
}

Fallback bindata_length_error(uint8_t subtype, std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Two uppercase digits per byte, so 01 02 0A is shown as 01020A with length 3. The cast keeps
  // bytes from 0x80 up from being formatted as negative numbers.
  for (char c : bytes)
    fmt::format_to(std::back_inserter(hex), "{:02X}", static_cast<unsigned char>(c));
  return conversion_error(fmt::format(
      "Failed to convert 'BinData({}, \"{}\")' to number in $convert because of invalid length: {}",
      unsigned{subtype}, hex, bytes.size()));
}

// Empty strings, arrays and documents are false here, unlike in to_bool. Types without a case are
// true, and that includes a Decimal128 zero.
bool py_bool_literal(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      return v.as_double() != 0.0 || std::isnan(v.as_double());
    case BsonType::kString:
      return !v.as_string().empty();
    case BsonType::kArray:
      return !v.as_array().empty();
    case BsonType::kDocument:
      return !v.as_document().empty();
    case BsonType::kBoolean:
      return v.as_bool();
    case BsonType::kNull:
      return false;
    case BsonType::kInt32:
      return v.as_int32() != 0;
    case BsonType::kInt64:
      return v.as_int64() != 0;
    default:
      return true;
  }
}

// Null has no special treatment here and comes out as unsupported for every target, so callers
// answer it first, as op_convert and op_to_shorthand do.
Conv convert_value(const BsonValue& v, int32_t target) {
  switch (target) {
    case kToDouble:
      return to_double(v);
    case kToString:
      return to_string(v);
    case kToObjectId:
      return to_object_id(v);
    case kToBool:
      return to_bool(v);
    case kToDate:
      return to_date(v);
    case kToInt:
    case kToLong:
      return to_integer(v, target);
    case kToDecimal:
      return to_decimal(v);
    default:
      return Conv::unsupported();
  }
}

Result<BsonValue> op_convert(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(Fallback::bare());
  const BsonDocument& d = arg.as_document();
  const BsonValue* input_expr = d.get("input");
  const BsonValue* to_expr = d.get("to");
  if (input_expr == nullptr || to_expr == nullptr) return std::unexpected(Fallback::bare());
  auto input = eval(*input_expr, ctx);
  if (!input) return input;
  // `to` is evaluated even for a null input, so an error in it comes before `onNull`.
  auto to = eval(*to_expr, ctx);
  if (!to) return to;
  // Tested before the target is read: a null input gives `onNull` or null even when `to` names no
  // known type.
  if (input->is_null()) {
    if (const BsonValue* on_null = d.get("onNull")) return eval(*on_null, ctx);
    return BsonValue();
  }
  const std::optional<int32_t> target = read_target(*to);
  if (!target) return std::unexpected(Fallback::bare());
  // Binary data becomes text in base64 alone: another format asked for
  // falls back rather than answer in the wrong one.
  if (const BsonValue* format_expr = d.get("format");
      format_expr != nullptr && input->type() == BsonType::kBinary) {
    // The format is evaluated for binary input only, whatever the target. Leaving it out is
    // accepted, but a value that is not a string is declined.
    auto format = eval(*format_expr, ctx);
    if (!format) return format;
    if (!format->is_string() || format->as_string() != "base64") {
      return std::unexpected(Fallback::bare());
    }
  }
  Conv c = convert_value(*input, *target);
  if (c.kind == Conv::Kind::kValue) return std::move(c.value);
  // Covers every outcome other than a value, unsupported conversions included. Errors from
  // evaluating `input`, `to` or `format` have already been returned and are not caught by
  // `onError`.
  if (const BsonValue* on_error = d.get("onError")) return eval(*on_error, ctx);
  return settle(std::move(c), *input, *target);
}

// Without `onError` or `onNull`, null and undefined give null, and each unsuccessful conversion
// goes through settle.
Result<BsonValue> op_to_shorthand(const BsonValue& arg, const EvalContext& ctx, int32_t target) {
  const BsonValue* operand = &arg;
  // A one-element array is only a wrapper around the operand: ["$a"] is the same as "$a". An array
  // of any other length is evaluated as it stands.
  if (arg.is_array() && arg.as_array().size() == 1) operand = &arg.as_array().front();
  auto v = eval(*operand, ctx);
  if (!v) return v;
  if (v->is_null() || v->is_undefined()) return BsonValue();
  return settle(convert_value(*v, target), *v, target);
}

Result<BsonValue> op_to_double(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToDouble);
}
Result<BsonValue> op_to_string(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToString);
}
Result<BsonValue> op_to_object_id(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToObjectId);
}
Result<BsonValue> op_to_bool(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToBool);
}
Result<BsonValue> op_to_date(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToDate);
}
Result<BsonValue> op_to_int(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToInt);
}
Result<BsonValue> op_to_long(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToLong);
}
Result<BsonValue> op_to_decimal(const BsonValue& arg, const EvalContext& ctx) {
  return op_to_shorthand(arg, ctx, kToDecimal);
}

// The operand is evaluated as written, without the one-element array unwrapping of the shorthands.
Result<BsonValue> op_is_number(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  return BsonValue(v->is_number());
}

}  // namespace morvalen_core::expressions
