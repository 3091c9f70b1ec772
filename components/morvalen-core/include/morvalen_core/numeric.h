// Canonical numeric values: one form for int32, int64, double and
// Decimal128, so that equal numbers of different kinds compare, test equal
// and hash alike; a fast comparison that settles the common cases without
// building that form; and the general-format renderings of doubles.
//
// Thread safety: pure functions over plain values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::numeric {

// sign x (digits read as an integer) x 10^exp, or NaN, an infinity or zero.
// A Finite value is normalised: its digits are not empty and neither start
// nor end with 0, so every number has exactly one NumVal and structural
// equality (operator==) is number equality (with NaN equal to itself).
struct NumVal {
  enum class Kind : uint8_t { kNaN = 0, kInf = 1, kZero = 2, kFinite = 3 };

  Kind kind = Kind::kZero;
  int8_t sign = 1;     // +1 or -1; meaningful for kInf and kFinite only
  std::string digits;  // digit values 0..9 (not characters), most significant first
  int64_t exp = 0;

  static NumVal nan() {
    NumVal v;
    v.kind = Kind::kNaN;
    return v;
  }
  static NumVal inf(int8_t sign) {
    NumVal v;
    v.kind = Kind::kInf;
    v.sign = sign;
    return v;
  }
  static NumVal zero() { return NumVal(); }

  bool is_nan() const { return kind == Kind::kNaN; }

  friend bool operator==(const NumVal&, const NumVal&) = default;
};

// A double, int32, int64 or Decimal128 in canonical form; no value for every
// other kind (booleans included).
std::optional<NumVal> classify(const BsonValue& v);
NumVal from_int(__int128 i);
// A double counts as the decimal number of its shortest round-trip digits.
NumVal from_f64(double d);
// Reads the text form of a Decimal128 or the plain rendering of a double.
// Lenient: it never fails (unreadable exponents count as 0).
NumVal from_decimal_str(std::string_view text);

// Number equality; NaN equals nothing, not even NaN.
bool eq(const NumVal& a, const NumVal& b);
// Number order; unordered when a NaN takes part.
std::partial_ordering cmp(const NumVal& a, const NumVal& b);
// Order of the magnitudes of two normalised digit sequences with exponents.
std::strong_ordering cmp_magnitude(std::string_view digits_a, int64_t exp_a,
                                   std::string_view digits_b, int64_t exp_b);

// Compares two int32/int64/double values without allocating. No value
// (undecided) when either is another kind, or for an int64 beyond 2^53 in
// magnitude against a double: the caller then classifies both and uses
// cmp(). Unordered when a NaN takes part.
std::optional<std::partial_ordering> fast_cmp(const BsonValue& a, const BsonValue& b);
// fast_cmp with booleans read as the int32 values 0 and 1.
std::optional<std::partial_ordering> fast_cmp_numberish(const BsonValue& a, const BsonValue& b);

// int32, int64 and booleans (0 or 1); no value for every other kind.
std::optional<__int128> as_int_like(const BsonValue& v);
// doubles, int32 (exact), int64 (nearest double) and booleans; no value for
// every other kind, Decimal128 included.
std::optional<double> as_float_like(const BsonValue& v);

// Feeds a NumVal into a hasher: the variant as a 64-bit word (NaN 0, Inf 1,
// Zero 2, Finite 3), then the sign byte of Inf; the sign byte, the digit
// count (64-bit), the digit bytes and the exponent (64-bit) of Finite.
// A Hasher is anything with `void write(const void* data, size_t len)`.
template <typename Hasher>
void hash_append(Hasher& h, const NumVal& v) {
  const uint64_t tag = static_cast<uint64_t>(v.kind);
  h.write(&tag, sizeof tag);
  if (v.kind == NumVal::Kind::kInf) {
    h.write(&v.sign, 1);
  } else if (v.kind == NumVal::Kind::kFinite) {
    const uint64_t count = v.digits.size();
    h.write(&v.sign, 1);
    h.write(&count, sizeof count);
    h.write(v.digits.data(), v.digits.size());
    h.write(&v.exp, sizeof v.exp);
  }
}

// The default hasher behind NumValHash: consumes 8 bytes per step and
// finishes with a full avalanche. The hash depends on how the input is
// split into write() calls, which hash_append keeps fixed.
class WordHasher {
 public:
  void write(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (; len >= 8; p += 8, len -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
    }
    if (len != 0) {
      uint64_t w = static_cast<uint64_t>(len) << 59;
      for (size_t i = 0; i < len; ++i) w ^= static_cast<uint64_t>(p[i]) << (8 * i);
      mix(w);
    }
  }
  uint64_t finish() const {
    uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix(uint64_t w) {
    state_ = (state_ ^ w) * 0x9e3779b97f4a7c15ULL;
    state_ ^= state_ >> 29;
  }
  uint64_t state_ = 0x243f6a8885a308d3ULL;
};

// For unordered containers keyed by NumVal.
struct NumValHash {
  size_t operator()(const NumVal& v) const {
    WordHasher h;
    hash_append(h, v);
    return static_cast<size_t>(h.finish());
  }
};

// ---------------------------------------------------------------------------
// Renderings of doubles.

// C's general format ("%.*g") with n significant digits, for finite x.
std::string format_double_precision(int32_t n, double x);
// The general format with 6 significant digits; "nan", "inf", "-inf".
std::string format_double_g(double x);
// The general format with 16 significant digits, with ".0" added when the
// text would otherwise read as an integer; "nan", "inf", "-inf".
std::string format_double_spec(double x);
// Removes trailing "0"s, then one trailing ".", from a text holding a ".".
std::string strip_trailing_zeros(std::string_view text);

namespace detail {
// The shortest decimal digits that read back as the same double, for a
// finite non-zero d, ignoring its sign: digit characters (the first is not
// '0') and the decimal exponent of the first digit, |d| = d1.d2d3... x 10^exp10.
struct ShortestDigits {
  char digits[24];
  int len = 0;
  int exp10 = 0;
};
ShortestDigits shortest_digits(double d);
}  // namespace detail

}  // namespace morvalen_core::numeric
