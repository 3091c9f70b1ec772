// The decimal digits of a Decimal128 coefficient, for text writers that lay
// them out themselves.
#pragma once

#include <cstddef>

namespace morvalen_core {

// Writes the digits of `c` into `out` least significant first and returns
// how many: none for 0. `out` has room for 39 (the most a 128-bit value has).
size_t coefficient_digits_reversed(unsigned __int128 c, char* out);

}  // namespace morvalen_core
