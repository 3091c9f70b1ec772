// Exact numeric arithmetic, sums, rounding and integer conversion on big
// integers; nothing passes through binary floating point.
#include <algorithm>

#include "morvalen_pgplan/numeric.h"
#include "numeric_internal.h"

namespace morvalen_pgplan::numeric {
namespace {

// Carries out numeric arithmetic on decimal texts. read_operand turns a text into a NaN, an
// infinity or a finite Dec, which is an integer mantissa with a decimal scale, and decimal_arith
// and the sums settle the special words apart from the finite values. Division and conversion to
// an integer share round_half_away, which works on magnitudes, so their callers put the sign back
// afterwards. round_decimal_text works on the digit string instead, and decimal_ceil_floor builds
// on it. Input that cannot be read gives an empty optional, while overflow and division by zero in
// decimal_arith are errors.
constexpr std::string_view kOverflow = "value overflows numeric format";

// A canonical operand: a special word (sign -1/+1 for the infinities, 0
// for NaN) or a finite Dec.
struct Operand {
  enum class Kind : uint8_t { kFinite, kNaN, kInfinity };
  Kind kind = Kind::kFinite;
  int sign = 0;  // infinities: -1 or 1; finite: the sign of the value
  Dec value;
};

// Tries the cheap canonical path first and canonicalises only when that fails. Returns nothing
// when the text is no numeric at all.
std::optional<Operand> read_operand(std::string_view text) {
  // Texts that travel between the layers are canonical already.
  if (auto d = canonical_dec(text)) {
    // Read the sign now, because the next line moves the Dec away.
    int sign = d->mantissa().sign();
    return Operand{Operand::Kind::kFinite, sign, std::move(*d)};
  }
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  if (*c == "NaN") return Operand{Operand::Kind::kNaN, 0, {}};
  if (*c == "Infinity") return Operand{Operand::Kind::kInfinity, 1, {}};
  if (*c == "-Infinity") return Operand{Operand::Kind::kInfinity, -1, {}};
  auto d = dec_from_canonical(*c);
  if (!d) return std::nullopt;
  int sign = d->mantissa().sign();
  return Operand{Operand::Kind::kFinite, sign, std::move(*d)};
}

// Uses the same sign convention as Operand and special_sign, so a sign worked out by the callers
// can be passed straight in: 0 gives NaN.
BsonValue special(int sign) {
  if (sign == 0) return numeric_bson("NaN");
  return numeric_bson(sign > 0 ? "Infinity" : "-Infinity");
}

// The result of an operator with at least one infinite operand and no NaN.
Result<BsonValue> infinite_result(char op, const Operand& a, const Operand& b) {
  const bool ia = a.kind == Operand::Kind::kInfinity;
  const bool ib = b.kind == Operand::Kind::kInfinity;
  switch (op) {
    case '+':
      // Opposite infinities have no defined sum, so the 0 here yields NaN.
      if (ia && ib) return special(a.sign == b.sign ? a.sign : 0);
      return special(ia ? a.sign : b.sign);
    case '-':
      if (ia && ib) return special(a.sign == b.sign ? 0 : a.sign);
      return special(ia ? a.sign : -b.sign);
    case '*':
      // NaN was excluded by the caller, so a sign of 0 can only mean a finite zero, and infinity
      // times zero is NaN.
      if ((ia && b.sign == 0) || (ib && a.sign == 0)) return special(0);
      return special(a.sign * b.sign);
    default:  // '/'
      // The checks run in this order because each relies on the one before: a finite dividend over
      // an infinity is 0, two infinities give NaN, and only then is b known to be finite and worth
      // testing for zero.
      if (!ia) return numeric_bson("0");
      if (ib) return special(0);
      if (b.sign == 0) return std::unexpected(Error::division_by_zero());
      return special(a.sign * b.sign);
  }
}

// Adds (or subtracts) two Decs at the larger scale.
Dec add(const Dec& a, const Dec& b, bool subtract) {
  if (a.scale() == b.scale()) {
    return Dec(subtract ? a.mantissa() - b.mantissa() : a.mantissa() + b.mantissa(), a.scale());
  }
  // Scaling up loses no digits. For 1.5 + 0.25 the mantissa 15 at scale 1 becomes 150 at scale 2,
  // and 150 + 25 = 175 reads as 1.75.
  uint32_t s = std::max(a.scale(), b.scale());
  BigInt x = a.mantissa();
  x.mul_pow10(s - a.scale());
  BigInt y = b.mantissa();
  y.mul_pow10(s - b.scale());
  if (subtract) {
    x -= y;
  } else {
    x += y;
  }
  return Dec(std::move(x), s);
}

// The divisor must not be zero; decimal_arith tests for that first. The quotient is computed on
// magnitudes and gets its sign at the end.
Dec divide(const Dec& a, const Dec& b) {
  auto [w1, g1] = a.weight_and_first_group();
  auto [w2, g2] = b.weight_and_first_group();
  // k is 1 when the quotient's leading group falls one place lower, which then needs four more
  // decimals. With equal weights and first groups 1 and 3, as in 1/3, k is 1 and rscale is 16 + 4
  // = 20.
  int64_t k = g1 <= g2 ? 1 : 0;
  int64_t rscale = 16 + 4 * (w2 - w1 + k);
  // A large dividend can drive the estimate below zero. Taking the operands' scales as a floor
  // keeps it from going negative before the casts below.
  rscale = std::max<int64_t>({rscale, a.scale(), b.scale()});
  rscale = std::min(rscale, kMaxDivisionScale);
  BigInt n = a.mantissa().abs();
  // Multiplying n by 10^(b.scale + rscale) and d by 10^a.scale cancels both operand scales, so the
  // integer quotient is the true one times 10^rscale.
  n.mul_pow10(static_cast<uint64_t>(b.scale() + rscale));
  BigInt d = b.mantissa().abs();
  d.mul_pow10(a.scale());
  BigInt q = round_half_away(n, d);
  if (a.mantissa().sign() * b.mantissa().sign() < 0) q = -q;
  return Dec(std::move(q), static_cast<uint32_t>(rscale));
}

Error overflow() { return Error::numeric_out_of_range(std::string(kOverflow)); }

// One body for both public overloads. No texts, or one unreadable text, gives nothing for the
// whole sum.
template <typename Texts>
std::optional<BsonValue> sum_texts(const Texts& texts) {
  if (texts.empty()) return std::nullopt;
  // 2 marks no special value yet; otherwise -1/1 an infinity, 0 NaN.
  int special_sign = 2;
  Dec sum;
  for (const auto& t : texts) {
    auto op = read_operand(t);
    if (!op) return std::nullopt;
    switch (op->kind) {
      case Operand::Kind::kNaN:
        special_sign = 0;
        break;
      case Operand::Kind::kInfinity:
        if (special_sign == 2) {
          // Two infinities of the same sign keep it, and opposite ones turn into NaN. Once the
          // state is 0 no later infinity can match it, so NaN stays.
          special_sign = op->sign;
        } else if (special_sign != op->sign) {
          special_sign = 0;
        }
        break;
      case Operand::Kind::kFinite:
        sum = add(sum, op->value, false);
        break;
    }
  }
  if (special_sign != 2) return special(special_sign);
  return numeric_bson(sum.render());
}

}  // namespace

Result<std::optional<BsonValue>> decimal_arith(std::string_view op, std::string_view a,
                                               std::string_view b) {
  auto x = read_operand(a);
  auto y = read_operand(b);
  if (!x || !y) return std::optional<BsonValue>();
  // NaN is settled before everything else, so NaN divided by zero is NaN and not an error.
  if (x->kind == Operand::Kind::kNaN || y->kind == Operand::Kind::kNaN) return special(0);
  // Must come before infinite_result and the switch below, since both treat any operator they do
  // not list as a division.
  if (op.size() != 1 || std::string_view("+-*/").find(op[0]) == std::string_view::npos) {
    return std::optional<BsonValue>();
  }
  const char o = op[0];
  if (x->kind != Operand::Kind::kFinite || y->kind != Operand::Kind::kFinite) {
    auto r = infinite_result(o, *x, *y);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<BsonValue>(std::move(*r));
  }
  Dec result;
  switch (o) {
    case '+':
    case '-':
      result = add(x->value, y->value, o == '-');
      break;
    case '*': {
      // The scales are added in 64 bits so that the sum cannot wrap before it is compared with the
      // limit.
      uint64_t scale = uint64_t{x->value.scale()} + y->value.scale();
      if (scale > kMaxFractionDigits) return std::unexpected(overflow());
      result = Dec(x->value.mantissa() * y->value.mantissa(), static_cast<uint32_t>(scale));
      break;
    }
    default:
      if (y->sign == 0) return std::unexpected(Error::division_by_zero());
      result = divide(x->value, y->value);
      break;
  }
  if (!within_digit_limits(result)) return std::unexpected(overflow());
  return std::optional<BsonValue>(numeric_bson_owned(result.render(), {}));
}

std::optional<BsonValue> sum_numeric_texts(std::span<const std::string> texts) {
  return sum_texts(texts);
}

std::optional<BsonValue> sum_numeric_texts(std::span<const std::string_view> texts) {
  return sum_texts(texts);
}

// Expects n not negative and d positive. Comparing twice the remainder with d avoids a fraction:
// 7/2 gives q = 3 and r = 1, and 2 >= 2 raises q to 4.
BigInt round_half_away(const BigInt& n, const BigInt& d) {
  BigInt q, r;
  BigInt::divide(n, d, q, r);
  r += r;
  if (r >= d) q += BigInt(1);
  return q;
}

// Rounds halves away from zero: "-2.5" has magnitude 25 over 10, which rounds to 3 and becomes -3.
// The result has no range limit here.
std::optional<BigInt> numeric_text_to_integer(std::string_view text) {
  auto d = Dec::parse(text);
  if (!d) return std::nullopt;
  BigInt q = round_half_away(d->mantissa().abs(), BigInt::pow10(d->scale()));
  if (d->mantissa().sign() < 0) q = -q;
  return q;
}

std::optional<__int128> bigint_to_i128(const BigInt& v) { return v.to_i128(); }

}  // namespace morvalen_pgplan::numeric

namespace morvalen_pgplan::scalar {

using morvalen_core::BsonValue;
using numeric::canonical_numeric_text;
using numeric::kMaxFractionDigits;
using numeric::kMaxIntegerDigits;
using numeric::numeric_bson;

// With round false the surplus digits are simply cut, which moves the value towards zero. Special
// words pass unchanged unless positive places are asked for, which gives nothing.
std::optional<BsonValue> round_decimal_text(std::string_view text, int64_t places, bool round) {
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  if (*c == "NaN" || *c == "Infinity" || *c == "-Infinity") {
    if (places > 0) return std::nullopt;
    return numeric_bson(*c);
  }
  std::string_view t = *c;
  const bool negative = t[0] == '-';
  if (negative) t.remove_prefix(1);
  size_t dot = t.find('.');
  std::string_view integer = t.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  std::string out = negative ? "-" : "";

  if (places >= 0) {
    if (places > static_cast<int64_t>(kMaxFractionDigits)) return std::nullopt;
    const size_t k = static_cast<size_t>(places);
    if (k >= fraction.size()) {
      out.append(integer);
      if (k > 0) {
        out.append(".").append(fraction);
        out.append(k - fraction.size(), '0');
      }
    } else {
      // Keep the first |integer| + k digits of integer-then-fraction.
      std::string kept;
      kept.reserve(integer.size() + k + 1);
      // Joining both parts lets a carry run across the point. For 9.96 to one place kept is "99",
      // the next digit 6 raises it to "100", and splitting one digit off the right gives 10.0.
      kept.append(integer).append(fraction.substr(0, k));
      if (round && fraction[k] >= '5') numeric::increment_digits(kept);
      std::string_view whole = kept;
      std::string_view int_text = whole.substr(0, whole.size() - k);
      out.append(int_text.empty() ? "0" : int_text);
      if (k > 0) out.append(".").append(whole.substr(whole.size() - k));
    }
  } else {
    // Negative places: round to tens, hundreds, ... and give an integer.
    const uint64_t m = static_cast<uint64_t>(-(places + 1)) + 1;
    // i is the index of the digit that decides the rounding. For 1250 at -2 places i is 2, kept is
    // "12", the 5 raises it to "13", and two zeros make 1300. A negative i means the value is
    // below a tenth of the unit, so the result is 0.
    const int64_t i = static_cast<int64_t>(integer.size()) -
                      static_cast<int64_t>(std::min<uint64_t>(m, 1ULL << 40));
    std::string kept;
    if (i > 0) kept.assign(integer.substr(0, static_cast<size_t>(i)));
    bool carry = round && i >= 0 && integer[static_cast<size_t>(i)] >= '5';
    if (carry) numeric::increment_digits(kept);
    std::string_view significant = kept;
    while (!significant.empty() && significant[0] == '0') significant.remove_prefix(1);
    if (significant.empty()) {
      out.append("0");
    } else {
      // Digits remain only when m is no longer than the integer part, so few zeros are appended; a
      // carry can still add a digit and pass the limit.
      if (significant.size() + m > kMaxIntegerDigits) return std::nullopt;
      out.append(significant).append(m, '0');
    }
  }
  // out may be "-0", as when -0.4 is rounded to no places, so it is canonicalised before it is
  // wrapped.
  auto canonical = canonical_numeric_text(out);
  if (!canonical) return std::nullopt;
  return numeric_bson(*canonical);
}

// Truncates towards zero, then moves one further only where truncation went the wrong way. The
// floor of -2.5 truncates to -2 and adds -1 to give -3, while its ceiling stays at -2.
std::optional<BsonValue> decimal_ceil_floor(std::string_view text, bool ceiling) {
  auto c = canonical_numeric_text(text);
  if (!c) return std::nullopt;
  auto t = round_decimal_text(*c, 0, false);
  if (!t) return std::nullopt;
  const bool negative = (*c)[0] == '-';
  size_t dot = c->find('.');
  // Zeros after the point do not count, so 2.00 is not moved. The infinities have no point and
  // stay as they are.
  const bool has_fraction =
      dot != std::string::npos && c->find_first_of("123456789", dot) != std::string::npos;
  if (has_fraction && negative != ceiling) {
    auto r = numeric::decimal_arith("+", *numeric::numeric_text(*t), ceiling ? "1" : "-1");
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  return t;
}

}  // namespace morvalen_pgplan::scalar
