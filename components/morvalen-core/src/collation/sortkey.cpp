/*
 * Turns BSON values into byte strings meant to be compared byte by byte. Each key opens with a
 * type byte, so different kinds separate there, and append_value lays out the body for each kind.
 * The numeric kinds share one type byte and one body format of exponent and decimal digits, so 5
 * and 5.0 get the same key. encode_value_directed inverts the bytes of encode_value for direction
 * -1, and encode_sort_value puts collation level bytes in place of the normalized string. Symbols,
 * undefined values and DBPointers yield an error instead of a key. parse_decimal_str stands apart
 * and splits decimal text into sign, digits and exponent.
 */
#include "morvalen_core/sortkey.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "morvalen_core/regexutil.h"

namespace morvalen_core::sortkey {
namespace {

// Type bytes, in canonical type order.
constexpr char kMinKey = '\x01';
constexpr char kNull = '\x02';
constexpr char kNumber = '\x03';
constexpr char kString = '\x04';
constexpr char kDocument = '\x05';
constexpr char kArray = '\x06';
constexpr char kBinary = '\x07';
constexpr char kObjectId = '\x08';
constexpr char kBoolean = '\x09';
constexpr char kDate = '\x0A';
constexpr char kTimestamp = '\x0B';
constexpr char kRegex = '\x0C';
constexpr char kJavaScript = '\x0D';
constexpr char kMaxKey = '\x0E';

// Lead bytes of number bodies, in numeric order.
constexpr char kNumNaN = '\x00';
constexpr char kNumNegInf = '\x20';
constexpr char kNumNegHuge = '\x30';
constexpr char kNumNeg = '\x40';
constexpr char kNumNegTiny = '\x60';
// Zero is a complete body with no exponent, digits or end byte; integer, double and decimal zeros
// of either sign all use it.
constexpr char kNumZero = '\x80';
constexpr char kNumPosTiny = '\xA0';
constexpr char kNumPos = '\xC0';
constexpr char kNumPosHuge = '\xE0';
constexpr char kNumPosInf = '\xFF';

// Adjusted exponents E with a one-byte exponent in the key.
constexpr int64_t kMinInRangeE = -127;
// The two limits fill one byte exactly: positive numbers store E + 127, from 0 to 255, and
// negative ones 128 - E, from 255 down to 0.
constexpr int64_t kMaxInRangeE = 128;

// Writes each 00 byte as 00 FF and leaves the rest alone, so a 00 inside the data can be told from
// a 00 00 separator. The bytes 61 00 62 become 61 00 FF 62.
void append_escaped(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const void* zero = std::memchr(bytes.data(), 0, bytes.size());
    if (zero == nullptr) {
      out.append(bytes);
      return;
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(zero) - bytes.data());
    // n + 1 takes the zero byte along with the bytes before it, so only the FF is left to add.
    out.append(bytes.data(), n + 1);
    out.push_back('\xFF');
    bytes.remove_prefix(n + 1);
  }
}

// The high byte goes first, so that comparing the bytes gives the same order as comparing the
// unsigned values.
void append_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The digits two by two, a byte per pair (an odd last digit pairs with 0),
// written at `out`; returns the bytes written.
size_t put_pairs(char* out, std::string_view digits, bool negative) {
  // Positive pairs become 1 to 100 and negative pairs 99 down to 0, so a larger magnitude sorts
  // later or earlier as the sign demands. The digits 125 form the pairs 12 and 50: bytes 13 and 51
  // when positive, 87 and 49 when negative.
  size_t k = 0;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int a = digits[i] - '0';
    int b = i + 1 < digits.size() ? digits[i + 1] - '0' : 0;
    int pair = 10 * a + b;
    out[k++] = static_cast<char>(negative ? 99 - pair : pair + 1);
  }
  return k;
}

void append_pairs(std::string& out, std::string_view digits, bool negative) {
  const size_t at = out.size();
  // The string must grow before put_pairs writes, because that function stores through a raw
  // pointer; the size rounds up for an odd last digit.
  out.resize(at + (digits.size() + 1) / 2);
  put_pairs(out.data() + at, digits, negative);
}

void append_finite(std::string& out, bool negative, std::string_view digits, int64_t adjusted) {
  // The value is 0.digits x 10^adjusted. The digits must start with a nonzero digit and carry no
  // trailing zeros, or equal numbers would get different keys.
  if (adjusted >= kMinInRangeE && adjusted <= kMaxInRangeE) {
    if (negative) {
      out.push_back(kNumNeg);
      out.push_back(static_cast<char>(128 - adjusted));
    } else {
      out.push_back(kNumPos);
      out.push_back(static_cast<char>(adjusted + 127));
    }
  } else {
    // Beyond the one-byte exponent: a lead byte per side of the in-range
    // band, then the full exponent, so order and distinctness survive.
    const bool huge = adjusted > kMaxInRangeE;
    // Flipping the sign bit makes signed exponents compare correctly as unsigned bytes: -200 lands
    // below 200. Negative numbers store the complement, since a larger exponent then means a
    // smaller value.
    uint64_t biased = static_cast<uint64_t>(adjusted) ^ (uint64_t{1} << 63);
    if (negative) {
      out.push_back(huge ? kNumNegHuge : kNumNegTiny);
      append_be64(out, ~biased);
    } else {
      out.push_back(huge ? kNumPosHuge : kNumPosTiny);
      append_be64(out, biased);
    }
  }
  append_pairs(out, digits, negative);
  // The end byte lies outside the range of the pair bytes, below them for positive numbers and
  // above them for negative ones. So 0.12 sorts before 0.125, and -0.125 before -0.12.
  out.push_back(negative ? '\xFF' : '\x00');
}

// Decimal digits of a magnitude, least significant first; returns the count.
template <typename U>
size_t reversed_digits(U magnitude, char* tmp) {
  // Zero would produce no digits at all, so the callers handle it beforehand.
  size_t n = 0;
  while (magnitude != 0) {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  return n;
}

// Digits of an unsigned magnitude; trailing zeros move into the exponent.
void append_unsigned(std::string& out, bool negative, unsigned __int128 magnitude,
                     int64_t exponent) {
  if (magnitude == 0) {
    out.push_back(kNumZero);
    return;
  }
  // A 128-bit magnitude has at most 39 decimal digits.
  char tmp[48];
  // 128-bit division is a library call; most magnitudes fit 64 bits.
  const size_t n = magnitude >> 64 == 0 ? reversed_digits(static_cast<uint64_t>(magnitude), tmp)
                                        : reversed_digits(magnitude, tmp);
  // The magnitude is not zero, so some digit stops this scan.
  size_t skip = 0;
  while (tmp[skip] == '0') ++skip;
  char digits[48];
  size_t len = 0;
  for (size_t i = n; i > skip; --i) digits[len++] = tmp[i - 1];
  // n counts the trailing zeros that were skipped, which keeps the value intact. For magnitude
  // 1200 and exponent -2 the digits are 12 and the adjusted exponent is 4 - 2 = 2: 0.12 x 10^2,
  // the same key as for 12.
  append_finite(out, negative, std::string_view(digits, len), exponent + static_cast<int64_t>(n));
}

// append_unsigned for a 64-bit integer (exponent 0, so the adjusted
// exponent is the digit count, always in range), built in place and
// appended at once: every indexed integer and every `_id` key takes it.
void append_integer(std::string& out, bool negative, uint64_t magnitude) {
  if (magnitude == 0) {
    out.push_back(kNumZero);
    return;
  }
  // The largest 64-bit magnitude, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr -
                                       digits);
  size_t len = n;
  while (digits[len - 1] == '0') --len;
  const auto adjusted = static_cast<int>(n);
  // Lead byte, exponent byte, a byte per pair of digits, the end byte.
  char key[2 + sizeof digits / 2 + 1];
  // For 1200, n is 4 and the digits shrink to 12, giving C0 83 0D 00. For -5 the bytes are 40 7F
  // 31 FF. The layout must stay equal to that of append_finite, so that integers and doubles can
  // share keys.
  size_t k = 0;
  key[k++] = negative ? kNumNeg : kNumPos;
  key[k++] = static_cast<char>(negative ? 128 - adjusted : adjusted + 127);
  k += put_pairs(key + k, std::string_view(digits, len), negative);
  key[k++] = negative ? '\xFF' : '\x00';
  out.append(key, k);
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out.push_back(kNumNaN);
  } else if (std::isinf(d)) {
    out.push_back(d < 0 ? kNumNegInf : kNumPosInf);
  } else if (d == 0) {
    out.push_back(kNumZero);
  } else {
    // The shortest digits that read back as the same double, so 0.1 keys
    // as the decimal 0.1 rather than its binary expansion.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    size_t e = text.find('e');
    int sci_exp = 0;
    // from_chars does not accept a leading plus sign, so the one in an exponent such as e+03 is
    // skipped; a minus sign is left for it to read.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    sci_exp);
    char digits[32];
    size_t len = 0;
    // Copies the mantissa without its point: 1.5e-01 yields the digits 15 and sci_exp -1, so the
    // adjusted exponent becomes 0.
    for (size_t i = 0; i < e; ++i) {
      if (text[i] != '.') digits[len++] = text[i];
    }
    while (len > 1 && digits[len - 1] == '0') --len;
    // d.ddd x 10^k is 0.dddd x 10^(k+1).
    append_finite(out, negative, std::string_view(digits, len), sci_exp + 1);
  }
}

constexpr unsigned __int128 pow10_u128(int n) {
  unsigned __int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
// Coefficients above 34 digits are non-canonical and read as zero.
constexpr unsigned __int128 kMaxDecimalCoefficient = pow10_u128(34) - 1;

void append_decimal(std::string& out, const Decimal128& d) {
  // Binary integer decimal layout: sign, then either a 14-bit exponent and
  // a 113-bit coefficient, or (top bits 11) a form whose coefficient is
  // always above 10^34 - 1 and so non-canonical, reading as zero.
  const bool negative = (d.high >> 63) != 0;
  // The five bits below the sign mark the special values. They have to be tested before the
  // exponent is read, because both patterns also start with the bits 11. The sign of a NaN is
  // ignored.
  const uint32_t top = static_cast<uint32_t>((d.high >> 58) & 0x1F);
  if (top == 0x1F) {
    out.push_back(kNumNaN);
    return;
  }
  if (top == 0x1E) {
    out.push_back(negative ? kNumNegInf : kNumPosInf);
    return;
  }
  constexpr int64_t kBias = 6176;
  unsigned __int128 coefficient = 0;
  int64_t exponent;
  if (((d.high >> 61) & 3) == 3) {
    // The coefficient stays zero in this form, so append_unsigned writes the zero body whatever
    // the exponent is.
    exponent = static_cast<int64_t>((d.high >> 47) & 0x3FFF) - kBias;
  } else {
    exponent = static_cast<int64_t>((d.high >> 49) & 0x3FFF) - kBias;
    // The low 49 bits of the high word are the top of the coefficient, and the low word supplies
    // the other 64.
    coefficient =
        (static_cast<unsigned __int128>(d.high & ((uint64_t{1} << 49) - 1)) << 64) | d.low;
    if (coefficient > kMaxDecimalCoefficient) coefficient = 0;
  }
  append_unsigned(out, negative, coefficient, exponent);
}

std::string refusal(const BsonValue& v) {
  return fmt::format("cannot build a sort key for a {} value: {}", bson_type_label(v.type()),
                     debug_string(v));
}

void append_array_bson(std::string& out, const BsonArray& arr) {
  // Builds the array as a BSON document with the field names 0, 1, 2 and so on. Four bytes are
  // held back for the length, which is known only at the end.
  std::string bytes(4, '\0');
  for (size_t i = 0; i < arr.size(); ++i) append_element(bytes, std::to_string(i), arr[i]);
  bytes.push_back('\0');
  const auto len = static_cast<uint32_t>(bytes.size());
  // The length is little-endian and counts its own four bytes and the closing zero. An empty array
  // gives 05 00 00 00 00, in which append_escaped then adds FF after each of the four zeros.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(len >> (8 * i));
  append_escaped(out, bytes);
}

std::expected<void, std::string> append_value(std::string& out, const BsonValue& v,
                                              const collation::Collation* coll) {
  switch (v.type()) {
    case BsonType::kMinKey:
      out.push_back(kMinKey);
      break;
    case BsonType::kNull:
      out.push_back(kNull);
      break;
    case BsonType::kDouble:
      out.push_back(kNumber);
      append_double(out, v.as_double());
      break;
    case BsonType::kInt32:
      append_integer_key(out, v.as_int32());
      break;
    case BsonType::kInt64:
      append_integer_key(out, v.as_int64());
      break;
    case BsonType::kDecimal128:
      out.push_back(kNumber);
      append_decimal(out, v.as_decimal());
      break;
    case BsonType::kString:
      if (coll != nullptr) {
        out.push_back(kString);
        // With a collation the key holds the normalized text, so strings that normalize alike get
        // the same key and the original spelling cannot be read back from it.
        append_escaped(out, collation::normalize_index_bytes(v.as_string(), *coll));
      } else {
        append_string_key(out, v.as_string());
      }
      break;
    case BsonType::kDocument:
      out.push_back(kDocument);
      append_escaped(out, encode_document(v.as_document()));
      break;
    case BsonType::kArray:
      out.push_back(kArray);
      append_array_bson(out, v.as_array());
      break;
    case BsonType::kBinary: {
      const BsonBinary& b = v.as_binary();
      out.push_back(kBinary);
      // The size comes before the content, so shorter binaries sort first whatever their bytes
      // are. The subtype is not written.
      append_be32(out, static_cast<uint32_t>(b.bytes.size()));
      append_escaped(out, b.bytes);
      break;
    }
    case BsonType::kObjectId: {
      const ObjectId& id = v.as_object_id();
      out.push_back(kObjectId);
      // The bytes have a fixed length and nothing follows them, so no escaping is needed.
      out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
      break;
    }
    case BsonType::kBoolean:
      out.push_back(kBoolean);
      out.push_back(v.as_bool() ? '\x01' : '\x00');
      break;
    case BsonType::kDateTime:
      out.push_back(kDate);
      // Flipping the sign bit puts dates before 1970 first: -1 ms starts with 7F, while 0 starts
      // with 80.
      append_be64(out, static_cast<uint64_t>(v.as_date_time().millis) ^ (uint64_t{1} << 63));
      break;
    case BsonType::kTimestamp:
      out.push_back(kTimestamp);
      append_be32(out, v.as_timestamp().seconds);
      append_be32(out, v.as_timestamp().increment);
      break;
    case BsonType::kRegex: {
      auto [pattern, options] = regexutil::regex_sort_key(v.as_regex());
      out.push_back(kRegex);
      append_escaped(out, pattern);
      // Zeros in the pattern are escaped as 00 FF, so 00 00 can only be the separator. It also
      // sorts below any continuation of the pattern, which puts a pattern before its own
      // extensions.
      out.append("\0\0", 2);
      append_escaped(out, options);
      break;
    }
    case BsonType::kJavaScript:
      out.push_back(kJavaScript);
      append_escaped(out, v.as_javascript().code);
      break;
    case BsonType::kJavaScriptWithScope:
      // The scope does not take part in the key.
      out.push_back(kJavaScript);
      append_escaped(out, v.as_code_with_scope().code);
      break;
    case BsonType::kMaxKey:
      out.push_back(kMaxKey);
      break;
    case BsonType::kSymbol:
    case BsonType::kUndefined:
    case BsonType::kDbPointer:
      // These kinds return before anything has been appended for them.
      return std::unexpected(refusal(v));
  }
  return {};
}

}  // namespace

// Writes the complete key, type byte included, for int32 and int64 alike, so the stored width
// leaves no trace.
void append_integer_key(std::string& out, int64_t v) {
  out.push_back(kNumber);
  // Negate in unsigned arithmetic: exact for the most negative value.
  const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  append_integer(out, v < 0, mag);
}

void append_string_key(std::string& out, std::string_view s) {
  out.push_back(kString);
  append_escaped(out, s);
}

KeyResult encode_value(const BsonValue& v, const collation::Collation* coll) {
  std::string out;
  if (auto r = append_value(out, v, coll); !r) return std::unexpected(std::move(r.error()));
  return out;
}

KeyResult encode_value_directed(const BsonValue& v, int32_t direction,
                                const collation::Collation* coll) {
  KeyResult key = encode_value(v, coll);
  // Complementing reverses the order at the first byte where two keys differ: a leading 03 becomes
  // FC. Any direction other than -1 leaves the key unchanged, and an error passes through.
  if (key && direction == -1) {
    for (char& b : *key) b = static_cast<char>(~static_cast<unsigned char>(b));
  }
  return key;
}

KeyResult encode_sort_value(const BsonValue& v, const collation::Collation* coll) {
  if (coll != nullptr && v.is_string()) {
    // The level bytes can contain zeros of their own, which are escaped again here. Only a string
    // passed in directly is treated this way; strings inside documents and arrays take the
    // encode_value path.
    std::string out(1, kString);
    append_escaped(out, collation::sort_level_bytes(v.as_string(), *coll));
    return out;
  }
  return encode_value(v, coll);
}

std::string escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_escaped(out, bytes);
  return out;
}

// Gives the same bytes as the body of a document key, without the type byte.
KeyResult doc_to_escaped_bytes(const BsonDocument& doc) { return escape(encode_document(doc)); }

// Returns sign, digits and exponent such that the value is digits x 10^exponent. For -12.50e3 the
// digits 1250 with exponent 3 - 2 = 1 reduce to 125 with exponent 2. Malformed text, zero and
// exponents that overflow all return no value, so a caller cannot tell these cases apart.
std::optional<DecimalForm> parse_decimal_str(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);

  DecimalForm form;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') form.sign = -1;
    text.remove_prefix(1);
  }

  int64_t exponent = 0;
  if (size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    text = text.substr(0, e);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // Rejects an exponent mark with no digits after it, such as 1e or 1e+.
    if (exp.empty()) return std::nullopt;
    for (char c : exp) {
      if (c < '0' || c > '9') return std::nullopt;
      // Accumulate negatively so that the most negative exponent fits.
      if (__builtin_mul_overflow(exponent, 10, &exponent) ||
          __builtin_sub_overflow(exponent, c - '0', &exponent)) {
        return std::nullopt;
      }
    }
    // The sum was built as a negative number, so a positive exponent is flipped here: e5 was held
    // as -5. The flip fails for the most negative value, which has no positive counterpart.
    if (!neg && __builtin_mul_overflow(exponent, -1, &exponent)) return std::nullopt;
  }

  size_t dot = text.find('.');
  std::string_view int_part = text.substr(0, dot);
  std::string_view frac_part =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // One side of the point may be empty, so 5. and .5 are accepted, but a lone point is not.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  // Only the first point was split off, so a second one is still in frac_part and fails this digit
  // check.
  for (std::string_view piece : {int_part, frac_part}) {
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }

  form.digits.reserve(int_part.size() + frac_part.size());
  form.digits.append(int_part).append(frac_part);
  size_t lead = form.digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::nullopt;  // zero
  // Leading zeros go without touching the exponent: 0.05 becomes the digits 5, and the two
  // fraction places still make the exponent -2.
  form.digits.erase(0, lead);

  if (__builtin_sub_overflow(exponent, static_cast<int64_t>(frac_part.size()), &exponent)) {
    return std::nullopt;
  }
  // A nonzero digit is known to exist by now, so at least one digit is kept. Each trailing zero
  // dropped raises the exponent by one, which preserves the value.
  size_t keep = form.digits.find_last_not_of('0') + 1;
  if (__builtin_add_overflow(exponent, static_cast<int64_t>(form.digits.size() - keep),
                             &exponent)) {
    return std::nullopt;
  }
  form.digits.resize(keep);
  // The adjusted exponent (exponent + digit count) must fit too.
  int64_t adjusted;
  if (__builtin_add_overflow(exponent, static_cast<int64_t>(keep), &adjusted)) return std::nullopt;
  form.exponent = exponent;
  return form;
}

}  // namespace morvalen_core::sortkey
