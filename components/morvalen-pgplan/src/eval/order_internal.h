// Small orderings the value orders are built from.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "morvalen_pgplan/order.h"

namespace morvalen_pgplan {

template <typename T>
inline Ordering three_way(const T& a, const T& b) {
  return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

// Unsigned bytes, then the shorter first.
inline Ordering bytes_order(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return three_way(a.size(), b.size());
}

}  // namespace morvalen_pgplan
