// Helpers shared by the numeric source files.
#pragma once

#include <optional>
#include <string_view>

#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::numeric {

// The Decimal128 of sign, coefficient (below 10^34) and exponent
// (-6176 to 6111), encoded directly.
Decimal128 encode_decimal128(bool negative, unsigned __int128 coefficient, int32_t exponent);

// A Dec from text already in canonical form (no second canonicalisation);
// nothing for the special words.
std::optional<Dec> dec_from_canonical(std::string_view canonical);

// Whether a Dec's rendered text stays within the numeric digit limits.
bool within_digit_limits(const Dec& d);

}  // namespace morvalen_pgplan::numeric
