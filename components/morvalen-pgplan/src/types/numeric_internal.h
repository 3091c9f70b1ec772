// Helpers shared by the numeric source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::numeric {

// The Decimal128 of sign, coefficient (below 10^34) and exponent
// (-6176 to 6111), encoded directly.
Decimal128 encode_decimal128(bool negative, unsigned __int128 coefficient, int32_t exponent);

// A Dec from text already in canonical form (no second canonicalisation);
// nothing for the special words.
std::optional<Dec> dec_from_canonical(std::string_view canonical);

// Adds one to a string of decimal digits; a carry out of the first digit
// puts a 1 in front.
void increment_digits(std::string& digits);

// The Dec of a text that is already a finite canonical numeric text
// within the limits; nothing for any other text (which the caller then
// canonicalises). Texts that travel between the layers take this path.
std::optional<Dec> canonical_dec(std::string_view text);

// numeric_bson of `owned` when it is not empty (moving it into a marker
// document), else of `text`.
BsonValue numeric_bson_owned(std::string owned, std::string_view text);

// Whether a Dec's rendered text stays within the numeric digit limits.
bool within_digit_limits(const Dec& d);

}  // namespace morvalen_pgplan::numeric
