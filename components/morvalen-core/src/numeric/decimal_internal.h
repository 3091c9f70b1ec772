// Helpers shared by the decimal module's source files; not a public API.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "morvalen_core/decimal.h"

namespace morvalen_core::decimal::detail {

// Index of the first nonzero digit, digits.size() when all are zero.
inline size_t first_nonzero(const Digits& d) {
  size_t i = 0;
  while (i < d.size() && d[i] == 0) ++i;
  return i;
}

// Number of significant digits (0 for zero).
inline size_t significant(const Digits& d) { return d.size() - first_nonzero(d); }

// The digits without leading zeros; a single 0 for zero.
inline Digits strip_leading(const Digits& d) {
  size_t i = first_nonzero(d);
  if (i == d.size()) return Digits{0};
  return Digits(d.begin() + static_cast<std::ptrdiff_t>(i), d.end());
}

inline void strip_leading_in_place(Digits& d) {
  size_t i = first_nonzero(d);
  if (i == d.size()) {
    d.assign(1, 0);
  } else if (i > 0) {
    d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Adjusted exponent of a finite nonzero value: exponent of its leading digit.
inline int64_t adjusted(const Dec& d) {
  return static_cast<int64_t>(d.exp) + static_cast<int64_t>(significant(d.digits)) - 1;
}

inline std::optional<int32_t> to_i32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// Working values never come near the 32-bit exponent limits from Decimal128
// operands; for text-born extremes the exponent saturates instead of
// overflowing.
inline int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Quotient of two magnitudes truncated to `nsig` significant digits.
// The divisor must be nonzero. Returns the digits and the power of ten that
// scales them to the true quotient (q × 10^shift ≈ a ÷ b).
struct SigQuotient {
  Digits digits;
  int64_t shift = 0;
};
SigQuotient long_div_sig(const Digits& a, const Digits& b, size_t nsig);

}  // namespace morvalen_core::decimal::detail
