// Transcendental functions of decimals: series at a working precision with
// six guard digits, recomputed at a higher precision when the guard digits
// cannot decide the 34-digit rounding.
#include <array>
#include <functional>

#include "decimal_internal.h"
#include "morvalen_core/decimal.h"

namespace morvalen_core::decimal {

using detail::adjusted;
using detail::first_nonzero;
using detail::significant;
using detail::strip_leading;

namespace {

#include "decimal_constants.inc"

// Working precisions, tried in order until the rounding is decidable.
constexpr std::array<size_t, 3> kLadder = {80, 140, 260};
// Trailing working digits that may be wrong and never decide a rounding.
constexpr size_t kGuardDigits = 6;
// Longest working precision the stored 2pi supports in a reduction.
constexpr int64_t kMaxReducePrecision = 1180;

// Parsed once, on first use, and shared by reference afterwards. The constant's text must stay a
// valid decimal, since the parse result is dereferenced without a test; the same holds for the
// other constants below.
const Dec& half_pi() {
  static const Dec v = *parse(kHalfPiText);
  return v;
}
const Dec& two_pi() {
  static const Dec v = *parse(kTwoPiText);
  return v;
}
const Dec& ln2() {
  static const Dec v = *parse(kLn2Text);
  return v;
}
const Dec& ln10() {
  static const Dec v = *parse(kLn10Text);
  return v;
}
// 1 with 34 significant digits: cos 0 and cosh 0.
const Dec& one_34() {
  static const Dec v = *parse("1.000000000000000000000000000000000");
  return v;
}
// Above this, ln halves its argument.
const Dec& sqrt2_threshold() {
  // 1.4142136, just above sqrt(2). Its exact value affects how often hp_ln halves, not the
  // logarithm it arrives at, so eight digits are enough.
  static const Dec v = hp_from_i64(14142136, -7);
  return v;
}

Dec one() { return hp_from_i64(1, 0); }

// x·y at precision p.
Dec hp_mul(const Dec& x, const Dec& y, size_t p) {
  // The product is formed exactly and rounded once, to p digits.
  return hp_norm(static_cast<int8_t>(x.sign * y.sign), mul_mag(x.digits, y.digits),
                 detail::saturate_i32(static_cast<int64_t>(x.exp) + y.exp), p);
}

// x² at precision p, always positive.
Dec hp_square(const Dec& x, size_t p) {
  return hp_norm(1, mul_mag(x.digits, x.digits),
                 detail::saturate_i32(static_cast<int64_t>(x.exp) * 2), p);
}

Dec hp_div_int(const Dec& x, int64_t n, size_t p) { return hp_div(x, hp_from_i64(n, 0), p); }

// Whether a series term no longer changes the sum at this precision.
bool negligible(const Dec& sum, const Dec& term, int64_t margin) {
  // The term must be nonzero, which the loops test first. The margins passed are p + 2 or p + 4;
  // beyond a gap of p + 2 hp_add returns the sum unchanged anyway, so stopping there drops nothing
  // the sum could have shown.
  return !sum.is_zero() && adjusted(sum) - adjusted(term) > margin;
}

Dec with_sign(Dec d, int8_t sign) {
  // A NaN passes through untouched, so that a later test still recognises it.
  if (!d.is_nan()) d.sign = sign;
  return d;
}

// Runs a working formula up the precision ladder. The formula's own failure
// ends the computation; an undecidable rounding retries at the next rung.
std::optional<Dec> ladder(const std::function<std::optional<Dec>(size_t)>& formula) {
  // When even the last rung cannot decide the rounding, the function has no value. Lower rungs are
  // tried first because most arguments are settled there at a fraction of the cost.
  for (size_t p : kLadder) {
    auto v = formula(p);
    if (!v) return std::nullopt;
    // hp_round_34 passes non-finite values through, so a NaN from a working operation ends the
    // climb as the result. Formulas that want a failure instead have to return no value
    // themselves.
    if (auto r = hp_round_34(*v)) return r;
  }
  return std::nullopt;
}

bool is_negative(const Dec& x) { return x.sign < 0; }

}  // namespace

Dec hp_half_pi(size_t p) { return hp_add(half_pi(), Dec::zero(), p); }

std::optional<Dec> hp_reduce_2pi(const Dec& x, size_t p) {
  // Magnitudes below 1 are already reduced and skip the division. Otherwise the result lies within
  // about -pi..pi.
  if (!x.is_zero() && adjusted(x) < 0) return x;
  int64_t m = x.is_zero() ? 0 : adjusted(x);
  // Subtracting k·2pi cancels about as many leading digits as x has before the point, so m extra
  // digits are carried, plus 20 to spare. At p = 80 the limit of 1180 admits m up to 1080; a
  // larger argument gives no value instead of digits that mean nothing.
  int64_t o64 = static_cast<int64_t>(p) + m + 20;
  if (o64 > kMaxReducePrecision) return std::nullopt;
  // Below 1 in magnitude returned above, so m >= 0 and o >= p + 20.
  auto o = static_cast<size_t>(o64);
  const Dec& tau = two_pi();

  Dec q = hp_div(x, tau, o);
  Digits k{0};
  if (!q.is_zero() && adjusted(q) >= 0) {
    // Truncate toward zero: keep the digits above the point.
    k = q.digits;
    if (q.exp < 0) {
      // adjusted(q) >= 0 means there are more digits than the ones cut off here, so at least one
      // remains: 1.59 (digits 159, exponent -2) keeps 1.
      k.resize(k.size() - static_cast<size_t>(-static_cast<int64_t>(q.exp)));
    } else {
      k.resize(k.size() + static_cast<size_t>(q.exp), 0);
    }
  }
  // k has no sign of its own; taking that of q, which is that of x, makes the subtraction below
  // shrink x.
  Dec k_tau = hp_norm(q.sign, mul_mag(k, tau.digits), tau.exp, o);
  Dec r = hp_sub(x, k_tau, o);
  Dec pi = hp_div_int(tau, 2, o);
  auto c = cmp_abs(r, pi);
  // Truncation leaves r anywhere within one full turn, so one more turn may be needed. For x = 10,
  // k is 1 and r is about 3.717, above pi, so the result is 10 - 4pi, about -2.566.
  if (c && *c > 0) r = is_negative(r) ? hp_add(r, tau, o) : hp_sub(r, tau, o);
  return r;
}

Dec hp_sin_series(const Dec& x, size_t p) {
  // x should be reduced already: the series converges for larger values too, but its big
  // alternating terms would cancel away the working digits.
  Dec x2 = hp_square(x, p);
  Dec t = x, s = x;
  const auto margin = static_cast<int64_t>(p) + 4;
  for (int64_t i = 1; i <= 4 * static_cast<int64_t>(p) + 64; ++i) {
    // Each term is built from the previous one, so no factorial or power is computed apart: the
    // divisors are 2·3, 4·5, 6·7 and so on. t keeps the sign of x, and the parity of i supplies
    // the alternation.
    t = hp_div_int(hp_mul(t, x2, p), (2 * i + 1) * (2 * i), p);
    if (t.is_zero() || negligible(s, t, margin)) break;
    s = (i % 2 == 1) ? hp_sub(s, t, p) : hp_add(s, t, p);
  }
  return s;
}

Dec hp_cos_series(const Dec& x, size_t p) {
  Dec x2 = hp_square(x, p);
  Dec t = one(), s = one();
  const auto margin = static_cast<int64_t>(p) + 4;
  for (int64_t i = 1; i <= 4 * static_cast<int64_t>(p) + 64; ++i) {
    // Same recurrence as in the sine, one step lower: the divisors are 1·2, 3·4, 5·6. The loop
    // bound is a stop, not an error; reaching it returns the sum so far.
    t = hp_div_int(hp_mul(t, x2, p), (2 * i - 1) * (2 * i), p);
    if (t.is_zero() || negligible(s, t, margin)) break;
    s = (i % 2 == 1) ? hp_sub(s, t, p) : hp_add(s, t, p);
  }
  return s;
}

std::optional<Dec> hp_atan(const Dec& x, size_t p) {
  // Works on the magnitude and puts the sign back at the end. The reductions are undone in reverse
  // order: inversion comes first here, so it is undone after the doublings.
  Dec y = with_sign(x, 1);
  if (y.is_zero()) return Dec::zero();
  auto above_one = cmp_abs(y, one());
  if (!above_one) return std::nullopt;
  bool inverted = *above_one > 0;
  // atan y = pi/2 - atan(1/y) brings the argument to 1 or below.
  if (inverted) y = hp_div(one(), y, p);

  // Halve the angle until the series converges fast:
  // atan y = 2·atan(y / (1 + sqrt(1 + y²))).
  const Dec sixty_fourth = hp_div_int(one(), 64, p);
  int halvings = 0;
  // From y = 1 it takes six halvings to get to 1/64 or less. There y² is at most 1/4096, so each
  // further term gains more than three and a half digits.
  while (halvings < 64) {
    auto c = cmp_abs(y, sixty_fourth);
    if (!c || *c <= 0) break;
    Dec root = hp_sqrt(hp_add(one(), hp_square(y, p), p), p);
    y = hp_div(y, hp_add(one(), root, p), p);
    ++halvings;
  }

  Dec s = y, power = y;
  Dec y2 = hp_square(y, p);
  const auto margin = static_cast<int64_t>(p) + 4;
  const auto cap = 4 * static_cast<int64_t>(p) + 64;
  for (int64_t k = 3;; k += 2) {
    // Unlike the sine and cosine loops, running out of terms counts as a failure here.
    if (k > cap) return std::nullopt;
    power = hp_mul(power, y2, p);
    Dec t = hp_div_int(power, k, p);
    if (t.is_zero() || negligible(s, t, margin)) break;
    // power stays positive, so the sign comes from k: 3, 7, 11 are subtracted and 5, 9, 13 added.
    s = (k % 4 == 3) ? hp_sub(s, t, p) : hp_add(s, t, p);
  }
  for (int i = 0; i < halvings; ++i) s = hp_norm(s.sign, mul_mag(s.digits, Digits{2}), s.exp, p);
  if (inverted) s = hp_sub(hp_half_pi(p), s, p);
  if (is_negative(x)) s = neg(s);
  return s;
}

std::optional<Dec> hp_exp(const Dec& x, size_t p) {
  // An infinity has no value here; sinh, cosh and tanh answer it before they call this.
  if (!x.is_finite()) return std::nullopt;
  if (x.is_zero()) return one();
  // e^x = 10^k · e^r with r = x - k·ln 10 small; e^r = (e^(r/16))^16.
  auto k_dec = round_to_exp(hp_div(x, ln10(), p), 0, RoundingMode::kHalfEven);
  if (!k_dec) return std::nullopt;
  auto k = trunc_to_i64(*k_dec);
  if (!k) return std::nullopt;
  Dec k_ln10 = hp_norm(k_dec->sign, mul_mag(k_dec->digits, ln10().digits),
                       detail::saturate_i32(static_cast<int64_t>(k_dec->exp) + ln10().exp), p);
  Dec r = hp_sub(x, k_ln10, p);
  for (int i = 0; i < 4; ++i) r = hp_div_int(r, 2, p);

  Dec s = one(), t = one();
  const auto margin = static_cast<int64_t>(p) + 2;
  const auto cap = 4 * static_cast<int64_t>(p) + 41;
  for (int64_t j = 1;; ++j) {
    if (j >= cap) return std::nullopt;
    t = hp_div_int(hp_mul(t, r, p), j, p);
    if (t.is_zero() || negligible(s, t, margin)) break;
    s = hp_add(s, t, p);
  }
  // Four squarings undo the four halvings of r; the two counts must stay equal.
  for (int i = 0; i < 4; ++i) s = hp_square(s, p);
  if (*k < std::numeric_limits<int32_t>::min() || *k > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  auto e = detail::to_i32(static_cast<int64_t>(s.exp) + *k);
  if (!e) return std::nullopt;
  // Multiplying by 10^k just moves the exponent, so it costs no digits.
  s.exp = *e;
  return s;
}

std::optional<Dec> hp_ln(const Dec& x, size_t p) {
  // The sign of x is not read: a negative argument would give ln |x|, so callers pass positive
  // values. The result is ln m + halvings·ln 2 + E·ln 10. Example: 500 splits into m = 5 and E =
  // 2, two halvings bring m to 1.25, and 0.2231 + 1.3863 + 4.6052 = 6.2146.
  if (!x.is_finite() || x.is_zero()) return std::nullopt;
  // |x| = m · 10^E with 1 <= m < 10.
  Digits sig = strip_leading(x.digits);
  const int64_t big_e = adjusted(x);
  Dec m = Dec::finite(1, sig, -static_cast<int32_t>(sig.size() - 1));
  int64_t halvings = 0;
  // m starts below 10, so at most three halvings are needed. m ends between about 0.707 and 1.414,
  // which keeps |s| below 0.172 and makes each term gain about one and a half digits.
  while (true) {
    auto c = cmp_abs(m, sqrt2_threshold());
    if (!c || *c <= 0) break;
    m = hp_div_int(m, 2, p);
    ++halvings;
  }
  // ln m = 2·atanh s with s = (m - 1)/(m + 1).
  Dec s = hp_div(hp_sub(m, one(), p), hp_add(m, one(), p), p);
  Dec sum = s, power = s;
  // s² is positive, so the terms share the sign of s and are added without alternation. For m = 1,
  // s is zero and the loop ends at its first term.
  Dec s2 = hp_square(s, p);
  const auto margin = static_cast<int64_t>(p) + 2;
  const auto cap = 4 * static_cast<int64_t>(p) + 40;
  for (int64_t i = 3;; i += 2) {
    if (i > cap) return std::nullopt;
    power = hp_mul(power, s2, p);
    Dec t = hp_div_int(power, i, p);
    if (t.is_zero() || negligible(sum, t, margin)) break;
    sum = hp_add(sum, t, p);
  }
  Dec result = hp_norm(sum.sign, mul_mag(sum.digits, Digits{2}), sum.exp, p);
  if (halvings > 0) result = hp_add(result, hp_mul(hp_from_i64(halvings, 0), ln2(), p), p);
  if (big_e != 0) result = hp_add(result, hp_mul(hp_from_i64(big_e, 0), ln10(), p), p);
  return result;
}

std::optional<Dec> hp_round_34(const Dec& v) {
  if (!v.is_finite()) return v;
  size_t lead = first_nonzero(v.digits);
  size_t s = v.digits.size() - lead;
  // 34 digits or fewer need no rounding, and the value goes back as it is.
  if (s <= static_cast<size_t>(kPrecision)) return v;
  const uint8_t rounding = v.digits[lead + kPrecision];
  // From 42 digits on, at least one digit lies between the rounding digit and the six guard
  // digits; at 80 digits there are 39.
  if (s >= kPrecision + 2 + kGuardDigits) {
    // Digits between the rounding digit and the guard digits.
    size_t from = lead + kPrecision + 1, to = v.digits.size() - kGuardDigits;
    bool all_zero = true, all_nine = true;
    for (size_t i = from; i < to; ++i) {
      all_zero = all_zero && v.digits[i] == 0;
      all_nine = all_nine && v.digits[i] == 9;
    }
    // 5000... and 4999... sit so close to a tie that an error in the guard digits could put the
    // true value on the other side. Runs after other rounding digits do no harm: 9999... and
    // 0000... of the next value round to the same 34 digits.
    if ((rounding == 5 && all_zero) || (rounding == 4 && all_nine)) return std::nullopt;
  }
  Digits sig(v.digits.begin() + static_cast<std::ptrdiff_t>(lead), v.digits.end());
  auto [rounded, shift] = round_half_even(sig, kPrecision);
  auto e = detail::to_i32(static_cast<int64_t>(v.exp) + shift);
  if (!e) return std::nullopt;
  return Dec::finite(v.sign, std::move(rounded), *e);
}

// ---------------------------------------------------------------------------
// Public functions.

std::optional<Dec> sin(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  // The exponent of a zero is part of the result, since Decimal128 text shows it: with -40 it
  // reads 0E-40. It is 0 here but differs between the functions, so the early returns are not
  // interchangeable.
  if (x.is_zero()) return Dec::zero(x.sign, 0);
  return ladder([&](size_t p) -> std::optional<Dec> {
    // Reduced anew on each rung, because a higher precision needs more digits of x mod 2pi.
    auto r = hp_reduce_2pi(x, p);
    if (!r) return std::nullopt;
    return hp_sin_series(*r, p);
  });
}

std::optional<Dec> cos(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  if (x.is_zero()) return one_34();
  return ladder([&](size_t p) -> std::optional<Dec> {
    auto r = hp_reduce_2pi(x, p);
    if (!r) return std::nullopt;
    return hp_cos_series(*r, p);
  });
}

std::optional<Dec> tan(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  if (x.is_zero()) return Dec::zero(x.sign, -40);
  return ladder([&](size_t p) -> std::optional<Dec> {
    auto r = hp_reduce_2pi(x, p);
    if (!r) return std::nullopt;
    Dec c = hp_cos_series(*r, p);
    // hp_div would answer a zero cosine with NaN, which the ladder would hand out as the result;
    // returning here makes it a failure.
    if (c.is_zero()) return std::nullopt;
    return hp_div(hp_sin_series(*r, p), c, p);
  });
}

namespace {

// atan(x / sqrt(1 - x²)) for |x| <= 1; ±pi/2 at |x| = 1.
std::optional<Dec> asin_working(const Dec& x, bool unit, size_t p) {
  // At |x| = 1 the root is zero and the quotient below would be NaN, so this case takes its value
  // directly. Otherwise, for x = 0.6, the root is 0.8 and the result is atan 0.75, about 0.6435.
  if (unit) return with_sign(hp_half_pi(p), x.sign);
  Dec root = hp_sqrt(hp_sub(one(), hp_square(x, p), p), p);
  return hp_atan(hp_div(x, root, p), p);
}

// e^x and e^-x at precision p, or no value when either fails.
std::optional<std::pair<Dec, Dec>> exp_pair(const Dec& x, size_t p) {
  auto ep = hp_exp(x, p);
  if (!ep) return std::nullopt;
  auto en = hp_exp(neg(x), p);
  if (!en) return std::nullopt;
  return std::pair{std::move(*ep), std::move(*en)};
}

}  // namespace

std::optional<Dec> asin(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  if (x.is_zero()) return Dec::zero(x.sign, -40);
  auto c = cmp_abs(x, one());
  if (!c || *c > 0) return std::nullopt;
  // Decided once on the exact argument, not on a rounded value inside the ladder.
  bool unit = *c == 0;
  return ladder([&](size_t p) { return asin_working(x, unit, p); });
}

std::optional<Dec> acos(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  auto c = cmp_abs(x, one());
  if (!c || *c > 0) return std::nullopt;
  bool unit = *c == 0;
  return ladder([&](size_t p) -> std::optional<Dec> {
    // acos x = pi/2 - asin x. For x = 0 the asin part stays zero; for x = 1 the two halves cancel
    // to zero, and for x = -1 they add up to pi.
    Dec t = Dec::zero();
    if (!x.is_zero()) {
      auto a = asin_working(x, unit, p);
      if (!a) return std::nullopt;
      t = std::move(*a);
    }
    return hp_sub(hp_half_pi(p), t, p);
  });
}

std::optional<Dec> atan(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_zero()) return Dec::zero(x.sign, 0);
  if (x.is_infinite()) {
    // The limit at an infinity is pi/2 with the sign of x; it still needs the ladder to be rounded
    // to 34 digits.
    return ladder([&](size_t p) -> std::optional<Dec> { return with_sign(hp_half_pi(p), x.sign); });
  }
  return ladder([&](size_t p) { return hp_atan(x, p); });
}

std::optional<Dec> sinh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return x;
  if (x.is_zero()) return Dec::zero(x.sign, -40);
  return ladder([&](size_t p) -> std::optional<Dec> {
    auto e = exp_pair(x, p);
    if (!e) return std::nullopt;
    return hp_div_int(hp_sub(e->first, e->second, p), 2, p);
  });
}

std::optional<Dec> cosh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  // cosh is even, so both infinities give the positive one.
  if (x.is_infinite()) return Dec::infinity(1);
  if (x.is_zero()) return one_34();
  return ladder([&](size_t p) -> std::optional<Dec> {
    auto e = exp_pair(x, p);
    if (!e) return std::nullopt;
    return hp_div_int(hp_add(e->first, e->second, p), 2, p);
  });
}

std::optional<Dec> tanh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return hp_from_i64(x.sign, 0);
  if (x.is_zero()) return Dec::zero(x.sign, 0);
  return ladder([&](size_t p) -> std::optional<Dec> {
    auto e = exp_pair(x, p);
    if (!e) return std::nullopt;
    // For large |x| the smaller exponential drops out of both sums. At x = 100 the two lie 87
    // places apart, more than hp_add spans at 80 digits, so numerator and denominator are equal
    // and the quotient is 1.
    return hp_div(hp_sub(e->first, e->second, p), hp_add(e->first, e->second, p), p);
  });
}

std::optional<Dec> asinh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return x;
  if (x.is_zero()) return Dec::zero(x.sign, kMinExponent);
  const int64_t a = adjusted(x);
  // Has to stay ahead of the next test, which would also match and return x itself.
  if (a < -4965) return Dec::zero(x.sign, 0);
  if (a <= -18) {
    // asinh x = x - x³/6 + ...: below 10^-17 the cube lies past 34 digits.
    Digits sig = strip_leading(x.digits);
    if (sig.size() >= static_cast<size_t>(kPrecision)) return Dec::finite(x.sign, sig, x.exp);
    // Zeros pad the digits to 34 and the exponent drops by as many, so the value is unchanged:
    // 5E-20 becomes 5 followed by 33 zeros with exponent -53.
    auto extra = static_cast<int32_t>(kPrecision - sig.size());
    sig.resize(kPrecision, 0);
    return Dec::finite(x.sign, std::move(sig), x.exp - extra);
  }
  // asinh is odd, so it is computed for |x| and the sign restored at the end. For a negative x, x
  // + sqrt(x² + 1) would cancel leading digits.
  const Dec ax = with_sign(x, 1);
  auto r = ladder([&](size_t p) {
    Dec root = hp_sqrt(hp_add(hp_square(ax, p), one(), p), p);
    return hp_ln(hp_add(ax, root, p), p);
  });
  if (!r) return std::nullopt;
  return with_sign(std::move(*r), x.sign);
}

std::optional<Dec> acosh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) {
    if (x.sign > 0) return x;
    return std::nullopt;
  }
  if (x.is_zero() || is_negative(x)) return std::nullopt;
  auto c = cmp_abs(x, one());
  // The domain starts at 1. At x = 1 the root is zero and ln 1 gives zero.
  if (!c || *c < 0) return std::nullopt;
  return ladder([&](size_t p) {
    Dec root = hp_sqrt(hp_sub(hp_square(x, p), one(), p), p);
    return hp_ln(hp_add(x, root, p), p);
  });
}

std::optional<Dec> atanh(const Dec& x) {
  if (x.is_nan()) return Dec::nan();
  if (x.is_infinite()) return std::nullopt;
  if (x.is_zero()) return Dec::zero(x.sign, kMinExponent);
  auto c = cmp_abs(x, one());
  if (!c || *c > 0) return std::nullopt;
  // ±1 is answered before the ladder, where 1 - x or 1 + x would be zero. Inside, the result is
  // ln((1 + x)/(1 - x)) / 2; for x = 0.5 that is ln(3) / 2, about 0.5493.
  if (*c == 0) return Dec::infinity(x.sign);
  return ladder([&](size_t p) -> std::optional<Dec> {
    Dec q = hp_div(hp_add(one(), x, p), hp_sub(one(), x, p), p);
    auto l = hp_ln(q, p);
    if (!l) return std::nullopt;
    return hp_div_int(*l, 2, p);
  });
}

}  // namespace morvalen_core::decimal
