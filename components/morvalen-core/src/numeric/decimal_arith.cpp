// Decimal arithmetic on exact digit sequences, and the basic working
// operations (rounded to a working precision) of the high-precision
// functions.
#include <array>
#include <cstring>

#include "decimal_internal.h"
#include "morvalen_core/decimal.h"

namespace morvalen_core::decimal {

using detail::adjusted;
using detail::first_nonzero;
using detail::significant;
using detail::strip_leading;
using detail::to_i32;

namespace {

// Alignment beyond this many digits is refused: it bounds the work and
// memory one operation can take, and still covers every pair of Decimal128
// operands (at most 34 + 6111 + 6176 digits).
constexpr int64_t kMaxAlignDigits = 12400;

// Schoolbook long division of a magnitude by a fixed divisor, one quotient
// digit per digit brought down. Divisors of up to 37 digits (every
// Decimal128 coefficient) run in machine words; longer ones keep the running
// remainder as digits and estimate each quotient digit from the leading
// digits, against precomputed multiples of the divisor.
class LongDivider {
 public:
  // The divisor must be nonzero: step() subtracts it until the remainder drops below it, a point a
  // zero divisor would never reach. div, rem and hp_div turn a zero divisor away before they build
  // a divider.
  explicit LongDivider(const Digits& divisor) {
    Digits b = strip_leading(divisor);
    if (b.size() <= kWordDigits) {
      word_ = true;
      for (uint8_t d : b) word_b_ = word_b_ * 10 + d;
      return;
    }
    // One column more than the divisor has digits, because step() multiplies the remainder by ten
    // before it subtracts, and a multiple up to 9·b may need that column too.
    width_ = b.size() + 1;
    rem_.assign(width_, 0);
    // The multiples 0·b to 9·b are stored right-aligned at width_ digits, leading zeros included,
    // so compare() and subtract() can run over them column by column without realigning. A column
    // reaches at most 9·9 + 8 = 89, so the carry stays at 8 or less.
    for (int q = 0; q < 10; ++q) {
      Digits& m = multiples_[static_cast<size_t>(q)];
      m.assign(width_, 0);
      unsigned carry = 0;
      for (size_t i = b.size(); i > 0; --i) {
        unsigned v = b[i - 1] * static_cast<unsigned>(q) + carry;
        m[i] = static_cast<uint8_t>(v % 10);
        carry = v / 10;
      }
      m[0] = static_cast<uint8_t>(carry);
    }
    // The divisor's first 18 digits (multiples_[1] has a leading 0).
    for (size_t i = 0; i < kLeadDigits; ++i) lead_b_ = lead_b_ * 10 + multiples_[1][i];
  }

  // Brings down one digit and returns the next quotient digit.
  uint8_t step(uint8_t d) {
    // Both branches rely on the remainder being below the divisor on entry and restore that before
    // they return, which is what keeps the quotient digit in 0..9. Dividend digits must arrive
    // most significant first; quotient digits come out in the same order, leading zeros included.
    if (word_) {
      // The remainder stays below the divisor, so at most nine subtractions.
      word_r_ = word_r_ * 10 + d;
      uint8_t q = 0;
      while (word_r_ >= word_b_) {
        word_r_ -= word_b_;
        ++q;
      }
      return q;
    }
    // The remainder is below the divisor, so its top digit is 0.
    std::memmove(rem_.data(), rem_.data() + 1, width_ - 1);
    // The shift was the multiplication by ten. The last column still holds its old digit until
    // this write puts the new one there.
    rem_[width_ - 1] = d;
    // From the leading 19 digits: lead_r / (lead_b + 1) never exceeds the
    // true quotient digit and falls short of it by at most one.
    uint64_t lead_r = 0;
    // Nineteen digits stay below 10^19, which fits in 64 bits (2^64 is about 1.8·10^19); a
    // twentieth could overflow.
    for (size_t i = 0; i < kLeadDigits; ++i) lead_r = lead_r * 10 + rem_[i];
    auto q = static_cast<uint8_t>(std::min<uint64_t>(9, lead_r / (lead_b_ + 1)));
    while (q < 9 && compare(multiples_[q + 1u]) >= 0) ++q;
    // By now q is the largest multiple that fits, so the subtraction cannot borrow past the top
    // column and leaves rem_ below the divisor for the next step.
    if (q > 0) subtract(multiples_[q]);
    return q;
  }

  // The value left over from the digits brought down so far. Zero needs its own case in word mode,
  // because the loop would produce an empty sequence for it.
  Digits remainder() const {
    if (!word_) return strip_leading(rem_);
    if (word_r_ == 0) return Digits{0};
    Digits out;
    for (unsigned __int128 r = word_r_; r > 0; r /= 10) {
      out.push_back(static_cast<uint8_t>(r % 10));
    }
    return Digits(out.rbegin(), out.rend());
  }

 private:
  // 10^38 < 2^127: a 37-digit divisor's remainder times ten stays in range.
  static constexpr size_t kWordDigits = 37;
  // Digits read for the quotient estimate: 19 of the remainder, 18 of the
  // divisor (the divisor has at least 38, so the estimate is tight).
  static constexpr size_t kLeadDigits = 19;

  // Sign of rem_ - m, both at width_.
  int compare(const Digits& m) const {
    // Digits are held one per byte and both sides have the same width, so byte order is numeric
    // order.
    int c = std::memcmp(rem_.data(), m.data(), width_);
    return (c > 0) - (c < 0);
  }
  void subtract(const Digits& m) {
    int borrow = 0;
    for (size_t i = width_; i > 0; --i) {
      int v = rem_[i - 1] - m[i - 1] - borrow;
      borrow = v < 0;
      rem_[i - 1] = static_cast<uint8_t>(v + (borrow ? 10 : 0));
    }
  }

  // Set once by the constructor. When true, word_b_ and word_r_ carry the division; when false,
  // the fields from width_ down do, and the two words stay unused.
  bool word_ = false;
  unsigned __int128 word_b_ = 0;
  unsigned __int128 word_r_ = 0;
  size_t width_ = 0;
  uint64_t lead_b_ = 0;
  Digits rem_;
  std::array<Digits, 10> multiples_;
};

// Multiplies a magnitude by a single digit 0..9.
Digits mul_digit(const Digits& a, unsigned x) {
  // A single-digit factor adds at most one column (999 · 9 = 8991). If that column stays 0 it is
  // stripped again.
  Digits out(a.size() + 1, 0);
  unsigned carry = 0;
  for (size_t i = a.size(); i > 0; --i) {
    unsigned v = a[i - 1] * x + carry;
    out[i] = static_cast<uint8_t>(v % 10);
    carry = v / 10;
  }
  out[0] = static_cast<uint8_t>(carry);
  detail::strip_leading_in_place(out);
  return out;
}

// Digits are collected least significant first and then reversed. Zero is answered apart, since
// the loop would leave no digit.
Digits digits_of_u64(uint64_t n) {
  if (n == 0) return Digits{0};
  Digits out;
  for (; n > 0; n /= 10) out.push_back(static_cast<uint8_t>(n % 10));
  return Digits(out.rbegin(), out.rend());
}

// Magnitudes of two finite values brought to their lower exponent.
struct Aligned {
  // Both sequences count units of 10^exp, so they can be added, compared or divided as plain
  // integers.
  Digits a, b;
  int32_t exp;
};
Aligned align(const Dec& a, const Dec& b) {
  // For example 1.5 (digits 15, exponent -1) and 2 (digits 2, exponent 0) meet at -1 as 15 and 20.
  // The operand with the higher exponent grows by one zero per step of the gap, so callers bound
  // the gap before they come here.
  int32_t m = std::min(a.exp, b.exp);
  return {scale_to(a.digits, a.exp, m), scale_to(b.digits, b.exp, m), m};
}

int64_t align_width(const Dec& a, const Dec& b) {
  // An upper bound on the digits either operand has after align(): the longer length plus the
  // exponent gap. The gap is taken in 64 bits because the difference of two 32-bit exponents can
  // overflow 32.
  return static_cast<int64_t>(std::max(a.digits.size(), b.digits.size())) +
         std::abs(static_cast<int64_t>(a.exp) - b.exp);
}

// Exact signed sum of two finite values at their lower exponent.
struct ExactSum {
  int8_t sign;
  Digits digits;
  int32_t exp;
};
ExactSum exact_sum(const Dec& a, const Dec& b) {
  Aligned al = align(a, b);
  // Equal signs keep their sign even for zeros, so -0 + -0 stays -0. With opposite signs the
  // smaller magnitude is taken from the larger, as sub_mag requires, and the larger one gives the
  // sign.
  if (a.sign == b.sign) return {a.sign, add_mag(al.a, al.b), al.exp};
  auto c = cmp_mag(al.a, al.b);
  // Opposite values that cancel give a positive zero, still at the lower exponent.
  if (c == 0) return {1, Digits{0}, al.exp};
  if (c > 0) return {a.sign, sub_mag(al.a, al.b), al.exp};
  return {b.sign, sub_mag(al.b, al.a), al.exp};
}

}  // namespace

namespace detail {

// Returns nsig quotient digits, counted from the first nonzero one and truncated, so that a / b is
// about digits · 10^shift. Both arguments must be nonzero: a zero dividend would never yield a
// first digit and the loop would not end. Example: 1 / 8 with nsig 3 brings down 1, 0, 0, 0 and
// gets 0, 1, 2, 5; the leading 0 is skipped, four digits were taken, and shift = 1 - 4 = -3,
// giving 125 · 10^-3.
SigQuotient long_div_sig(const Digits& a, const Digits& b, size_t nsig) {
  LongDivider div(b);
  Digits a_sig = strip_leading(a);
  SigQuotient out;
  out.digits.reserve(nsig);
  size_t taken = 0;
  while (out.digits.size() < nsig) {
    // Past the end of the dividend, zeros are brought down; these are the places after the point,
    // and they make shift negative. If nsig is reached earlier, shift is positive and stands for
    // the integer digits not yet divided.
    uint8_t next = taken < a_sig.size() ? a_sig[taken] : 0;
    ++taken;
    uint8_t q = div.step(next);
    if (q != 0 || !out.digits.empty()) out.digits.push_back(q);
  }
  out.shift = static_cast<int64_t>(a_sig.size()) - static_cast<int64_t>(taken);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Digit-sequence primitives.

std::strong_ordering cmp_mag(const Digits& a, const Digits& b) {
  // Leading zeros are skipped without copying, so 007 equals 7 and, after that, the longer
  // sequence is the larger number.
  size_t ia = first_nonzero(a), ib = first_nonzero(b);
  size_t la = a.size() - ia, lb = b.size() - ib;
  if (la != lb) return la <=> lb;
  for (size_t i = 0; i < la; ++i) {
    if (a[ia + i] != b[ib + i]) return a[ia + i] <=> b[ib + i];
  }
  return std::strong_ordering::equal;
}

Digits add_mag(const Digits& a, const Digits& b) {
  // The shorter operand is aligned on the right through off. Leading zeros of the inputs are not
  // stripped from the sum, and the last carry is at most 1 because a column reaches at most 9 + 9
  // + 1.
  const Digits& lo = a.size() >= b.size() ? a : b;
  const Digits& sh = a.size() >= b.size() ? b : a;
  Digits out(lo.size(), 0);
  unsigned carry = 0;
  size_t off = lo.size() - sh.size();
  for (size_t i = lo.size(); i > 0; --i) {
    unsigned v = lo[i - 1] + carry + (i - 1 >= off ? sh[i - 1 - off] : 0u);
    out[i - 1] = static_cast<uint8_t>(v % 10);
    carry = v / 10;
  }
  if (carry) out.insert(out.begin(), 1);
  return out;
}

Digits sub_mag(const Digits& a, const Digits& b) {
  // Requires a >= b in value: a borrow left over at the top is dropped, so a smaller a would give
  // a wrong result without notice. exact_sum compares first, and isqrt_mag subtracts a candidate
  // already found to fit.
  Digits out = a;
  int borrow = 0;
  size_t ai = a.size(), bi = b.size();
  while (ai > 0) {
    --ai;
    int v = out[ai] - borrow - (bi > 0 ? b[--bi] : 0);
    borrow = v < 0;
    out[ai] = static_cast<uint8_t>(v + (borrow ? 10 : 0));
  }
  detail::strip_leading_in_place(out);
  return out;
}

Digits mul_mag(const Digits& a, const Digits& b) {
  size_t ia = first_nonzero(a), ib = first_nonzero(b);
  if (ia == a.size() || ib == b.size()) return Digits{0};
  size_t la = a.size() - ia, lb = b.size() - ib;
  // Products are summed per column first and carried in one pass afterwards. Digit i of a times
  // digit j of b lands in column i + j + 1; column 0 receives just the final carry. Example: 12 ·
  // 34 gives columns 0, 3, 10, 8, which carry to 0408. A column adds at most 81 per digit of the
  // shorter operand, so 32 bits hold out to about 53 million digits.
  std::vector<uint32_t> cols(la + lb, 0);
  for (size_t i = 0; i < la; ++i) {
    uint32_t x = a[ia + i];
    if (x == 0) continue;
    uint32_t* col = cols.data() + i + 1;
    const uint8_t* y = b.data() + ib;
    for (size_t j = 0; j < lb; ++j) col[j] += x * y[j];
  }
  Digits out(cols.size(), 0);
  uint64_t carry = 0;
  for (size_t i = cols.size(); i > 0; --i) {
    uint64_t v = cols[i - 1] + carry;
    out[i - 1] = static_cast<uint8_t>(v % 10);
    carry = v / 10;
  }
  detail::strip_leading_in_place(out);
  return out;
}

std::pair<Digits, Digits> isqrt_mag(const Digits& n) {
  // Digit-by-digit square root: returns the floor of the root and what is left over. Example: 200
  // is read as 02 00. The first pair gives 1 with remainder 1; the second makes the remainder 100,
  // where 24·4 = 96 fits and 25·5 = 125 does not, so the root is 14 and the remainder 4.
  Digits src = strip_leading(n);
  // Pairs must line up with the units digit, so an odd length gets a 0 in front. Without it the
  // root would be that of a different number.
  if (src.size() % 2 != 0) src.insert(src.begin(), 0);
  Digits root{0};
  Digits rem{0};
  for (size_t i = 0; i < src.size(); i += 2) {
    rem.push_back(src[i]);
    rem.push_back(src[i + 1]);
    detail::strip_leading_in_place(rem);
    // Candidates (20·root + x)·x grow with x: find the largest that fits.
    Digits base = mul_digit(root, 2);
    // The appended 0 turns 2·root into 20·root and is the slot in which each candidate digit is
    // placed.
    base.push_back(0);
    Digits best{0};
    unsigned x = 0;
    // Binary search over 1..9. When not even 1 fits, x stays 0 and the remainder is left alone.
    unsigned lo = 1, hi = 9;
    while (lo <= hi) {
      unsigned mid = (lo + hi) / 2;
      Digits cand = base;
      cand.back() = static_cast<uint8_t>(mid);
      cand = mul_digit(cand, mid);
      if (cmp_mag(cand, rem) <= 0) {
        x = mid;
        best = std::move(cand);
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (x > 0) rem = sub_mag(rem, best);
    // The first digit replaces the initial 0 instead of following it, so the root carries no
    // leading zero.
    if (root.size() == 1 && root[0] == 0) {
      root[0] = static_cast<uint8_t>(x);
    } else {
      root.push_back(static_cast<uint8_t>(x));
    }
  }
  return {std::move(root), strip_leading(rem)};
}

// ---------------------------------------------------------------------------
// Arithmetic.

std::optional<std::strong_ordering> cmp_abs(const Dec& a, const Dec& b) {
  // Compares magnitudes and ignores signs. The empty result means a NaN was involved, so callers
  // have to test it before reading the order.
  if (a.is_nan() || b.is_nan()) return std::nullopt;
  if (a.is_infinite() || b.is_infinite()) {
    if (a.is_infinite() && b.is_infinite()) return std::strong_ordering::equal;
    return a.is_infinite() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  bool za = a.is_zero(), zb = b.is_zero();
  if (za || zb) {
    if (za && zb) return std::strong_ordering::equal;
    return za ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // The power of ten of the leading digit settles most comparisons without aligning, which matters
  // when the exponents are far apart.
  int64_t ea = adjusted(a), eb = adjusted(b);
  if (ea != eb) return ea <=> eb;
  // With leading digits at the same place, padding on the right lines up the remaining ones. 1.5
  // and 1.50 become 150 and 150 and compare equal.
  Digits da = strip_leading(a.digits), db = strip_leading(b.digits);
  size_t len = std::max(da.size(), db.size());
  da.resize(len, 0);
  db.resize(len, 0);
  return cmp_mag(da, db);
}

std::optional<Dec> add(const Dec& a, const Dec& b) {
  if (a.is_nan() || b.is_nan()) return Dec::nan();
  if (a.is_infinite() && b.is_infinite()) {
    return a.sign == b.sign ? a : Dec::nan();
  }
  if (a.is_infinite()) return a;
  if (b.is_infinite()) return b;
  // Checked before exact_sum, which would otherwise build a sequence as long as the exponent gap.
  if (align_width(a, b) > kMaxAlignDigits) return std::nullopt;
  ExactSum s = exact_sum(a, b);
  return finish(s.sign, std::move(s.digits), s.exp);
}

std::optional<Dec> mul(const Dec& a, const Dec& b) {
  if (a.is_nan() || b.is_nan()) return Dec::nan();
  auto sign = static_cast<int8_t>(a.sign * b.sign);
  if (a.is_infinite() || b.is_infinite()) {
    if (a.is_zero() || b.is_zero()) return Dec::nan();
    return Dec::infinity(sign);
  }
  // The exponents are added in 64 bits, and a sum that does not fit back into 32 means no value
  // rather than a wrapped exponent.
  auto exp = to_i32(static_cast<int64_t>(a.exp) + b.exp);
  if (!exp) return std::nullopt;
  return finish(sign, mul_mag(a.digits, b.digits), *exp);
}

std::optional<Dec> div(const Dec& a, const Dec& b) {
  if (a.is_nan() || b.is_nan()) return Dec::nan();
  auto sign = static_cast<int8_t>(a.sign * b.sign);
  // The order of the tests decides the special cases: infinity / 0 returns an infinity because it
  // is met before the zero divisor, while 0 / 0 returns no value.
  if (b.is_infinite()) {
    if (a.is_infinite()) return Dec::nan();
    return Dec::zero(sign, kMinExponent);
  }
  if (a.is_infinite()) return Dec::infinity(sign);
  if (b.is_zero()) return std::nullopt;
  auto ideal = to_i32(static_cast<int64_t>(a.exp) - b.exp);
  if (!ideal) return std::nullopt;
  // Must come before long_div_sig, which needs a nonzero dividend.
  if (a.is_zero()) return Dec::zero(sign, *ideal);

  // The quotient to 80 working digits (82 truncated, rounded), then to 34.
  constexpr size_t kWorking = 80;
  detail::SigQuotient q = detail::long_div_sig(a.digits, b.digits, kWorking + 2);
  auto [q80, shift80] = round_half_even(q.digits, kWorking);
  auto [digits, shift34] = round_half_even(q80, kPrecision);
  // Each step that dropped digits raises the exponent by as many. For 1 / 4 the division shifts by
  // -82 and the roundings by 2 and 46, so 25 followed by 32 zeros has exponent -34; the trimming
  // below takes it to 25 with exponent -2.
  int64_t exp = static_cast<int64_t>(*ideal) + q.shift + shift80 + shift34;

  // Exact when quotient × divisor gives back the dividend; then move the
  // exponent toward the ideal one.
  Digits product = mul_mag(digits, b.digits);
  int64_t product_exp = exp + b.exp;
  int64_t low = std::min<int64_t>(product_exp, a.exp);
  bool exact = false;
  // Both sides are compared at their lower exponent. If the gap is too wide to pad, the quotient
  // simply counts as inexact and keeps its digits.
  if (std::max<int64_t>(product_exp, a.exp) - low <= kMaxAlignDigits) {
    Digits lhs = product, rhs = a.digits;
    lhs.resize(lhs.size() + static_cast<size_t>(product_exp - low), 0);
    rhs.resize(rhs.size() + static_cast<size_t>(a.exp - low), 0);
    exact = cmp_mag(lhs, rhs) == 0;
  }
  if (exact) {
    while (exp < *ideal && digits.size() > 1 && digits.back() == 0) {
      digits.pop_back();
      ++exp;
    }
    while (exp > *ideal && digits.size() <= kPrecision - 1) {
      digits.push_back(0);
      --exp;
    }
  }
  auto e = to_i32(exp);
  if (!e) return std::nullopt;
  detail::strip_leading_in_place(digits);
  return Dec::finite(sign, std::move(digits), *e);
}

std::optional<Dec> div_int(const Dec& a, int64_t n) {
  if (n == 0) return std::nullopt;
  if (a.is_nan()) return Dec::nan();
  auto sign = static_cast<int8_t>(a.sign * (n < 0 ? -1 : 1));
  if (a.is_infinite()) return Dec::infinity(sign);
  if (a.is_zero()) return Dec::zero(sign, a.exp);

  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t divisor = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto d = static_cast<int64_t>(digits_of_u64(divisor).size());
  auto len = static_cast<int64_t>(a.digits.size());
  int64_t pad = 55 - len - d;
  if (pad < 1 || pad > kMaxAlignDigits) return std::nullopt;

  Digits quotient;
  quotient.reserve(static_cast<size_t>(len + pad));
  unsigned __int128 r = 0;
  for (int64_t i = 0; i < len + pad; ++i) {
    // r is below the divisor, and so below 2^64, but r · 10 can pass 64 bits; hence the 128-bit
    // remainder. It also keeps q at 9 or less.
    r = r * 10 + (i < len ? a.digits[static_cast<size_t>(i)] : 0);
    auto q = static_cast<uint8_t>(r / divisor);
    r -= static_cast<unsigned __int128>(q) * divisor;
    quotient.push_back(q);
  }
  detail::strip_leading_in_place(quotient);
  int64_t k = static_cast<int64_t>(a.exp) - pad;
  if (k < std::numeric_limits<int32_t>::min()) return std::nullopt;
  if (r == 0) {
    // An exact quotient gives back the padding zeros until it reaches the dividend's exponent, so
    // 6 / 2 ends as a plain 3 and 1 / 4 as 25 with exponent -2.
    while (k < a.exp && quotient.size() >= 2 && quotient.back() == 0) {
      quotient.pop_back();
      ++k;
    }
  } else if (quotient.back() == 0 || quotient.back() == 5) {
    // A nonzero remainder below a 0 or 5 would otherwise read as exact or as
    // a tie in the final rounding.
    ++quotient.back();
  }
  return finish(sign, std::move(quotient), static_cast<int32_t>(k));
}

std::optional<Dec> rem(const Dec& a, const Dec& b) {
  if (a.is_nan() || b.is_nan() || a.is_infinite()) return Dec::nan();
  // A finite value is already smaller than an infinite divisor, so it is its own remainder.
  if (b.is_infinite()) return a;
  if (b.is_zero()) return std::nullopt;
  if (align_width(a, b) > kMaxAlignDigits) return std::nullopt;
  Aligned al = align(a, b);
  LongDivider div(al.b);
  // Only the remainder matters, so the quotient digits are discarded. The result takes the
  // dividend's sign: -7.5 rem 2 aligns to 75 and 20, leaves 15, and returns -1.5.
  for (uint8_t d : al.a) div.step(d);
  return Dec::finite(a.sign, div.remainder(), al.exp);
}

// ---------------------------------------------------------------------------
// Working operations of the high-precision functions.

Dec hp_norm(int8_t sign, const Digits& digits, int32_t exp, size_t p) {
  // Leading zeros go first so that p counts significant digits. 0123456 at p = 4 becomes 1235 with
  // the exponent raised by 2. An exponent beyond 32 bits saturates instead of failing.
  auto [rounded, shift] = round_half_even(strip_leading(digits), p);
  return Dec::finite(sign, std::move(rounded),
                     detail::saturate_i32(static_cast<int64_t>(exp) + shift));
}

Dec hp_from_i64(int64_t n, int32_t exp) {
  uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return Dec::finite(n < 0 ? -1 : 1, digits_of_u64(mag), exp);
}

Dec hp_add(const Dec& a, const Dec& b, size_t p) {
  // A zero operand hands back the other one as it stands, not rounded to p. These tests come
  // before the finite check, so zero plus an infinity is that infinity, while other non-finite
  // sums are NaN.
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  if (!a.is_finite() || !b.is_finite()) return Dec::nan();
  int64_t ea = adjusted(a), eb = adjusted(b);
  // Past this gap the smaller operand lies wholly below the p-th digit of the larger, which is
  // returned unchanged. The limit also bounds how far exact_sum has to align.
  auto limit = static_cast<int64_t>(p) + 2;
  if (ea - eb > limit) return a;
  if (eb - ea > limit) return b;
  ExactSum s = exact_sum(a, b);
  return hp_norm(s.sign, s.digits, s.exp, p);
}

Dec hp_sub(const Dec& a, const Dec& b, size_t p) { return hp_add(a, neg(b), p); }

Dec hp_div(const Dec& a, const Dec& b, size_t p) {
  if (!a.is_finite() || !b.is_finite() || b.is_zero()) return Dec::nan();
  if (a.is_zero()) return Dec::zero();
  // Two digits beyond p are produced so that hp_norm has something to round on.
  detail::SigQuotient q = detail::long_div_sig(a.digits, b.digits, p + 2);
  int64_t exp = static_cast<int64_t>(a.exp) - b.exp + q.shift;
  return hp_norm(static_cast<int8_t>(a.sign * b.sign), q.digits, detail::saturate_i32(exp), p);
}

Dec hp_sqrt(const Dec& a, size_t p) {
  if (!a.is_finite()) return Dec::nan();
  if (a.is_zero()) return Dec::zero();
  // Works on the magnitude; the sign is not read, so callers must pass a value that is not
  // negative. An integer of at least 2p + 4 digits has a root of at least p + 2. Example with p =
  // 2: 2 gets 8 zeros, the integer root of 200000000 is 14142, and the exponent -8 / 2 = -4 makes
  // it 1.4142, rounded to 1.4.
  Digits n = strip_leading(a.digits);
  auto added = static_cast<int64_t>(
      std::max<int64_t>(0, static_cast<int64_t>(2 * p + 4) - static_cast<int64_t>(n.size())));
  // The exponent must be even, or halving it below would lose a factor of sqrt(10). The low bit
  // gives the parity of negative values too.
  if (((static_cast<int64_t>(a.exp) - added) & 1) != 0) ++added;
  n.resize(n.size() + static_cast<size_t>(added), 0);
  auto root = isqrt_mag(n).first;
  int64_t exp = (static_cast<int64_t>(a.exp) - added) / 2;
  return hp_norm(1, root, detail::saturate_i32(exp), p);
}

}  // namespace morvalen_core::decimal
