// Query filters and the texts of values in their messages.
//
// Thread safety: pure functions over borrowed values.
#pragma once

#include <string>

#include "morvalen_core/bson.h"

namespace morvalen_core::query {

// ---------------------------------------------------------------------------
// Value texts (query_texts.cpp): how values and doubles appear inside error
// messages and command output.

// True for a double NaN and for a Decimal128 NaN of either sign.
bool is_nan_bson(const BsonValue& v);

// The shell-style rendering of a value: strings in double quotes (nothing
// escaped), documents as { a: 1 }, arrays as [ 1, 2 ], ObjectId('...'),
// new Date(...), Timestamp(s, i), BinData(subtype, HEX), /pattern/options.
std::string bson_value_repr(const BsonValue& v);

// A double inside a value text: the shortest round-trip digits, plainly
// written with ".0" added for integers when 1e-4 <= |x| < 1e16 (or zero),
// in exponent form ("1e+16", "1.25e-7") otherwise; "nan", "inf", "-inf".
std::string fmt_double_parse(double x);

// The general format with 6 significant digits (C's "%g").
std::string format_g(double x);

}  // namespace morvalen_core::query
