// Helpers shared by the numeric operator files.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions::arith {

inline bool is_integer(const BsonValue& v) { return v.is_int32() || v.is_int64(); }

inline __int128 integer_of(const BsonValue& v) {
  return v.is_int32() ? __int128{v.as_int32()} : __int128{v.as_int64()};
}

// A double, int or long read as a double (a long to the nearest one).
inline double double_of(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return v.as_int32();
  return static_cast<double>(v.as_int64());
}

inline bool is_plain_number(const BsonValue& v) { return v.is_double() || is_integer(v); }

// The exact integer narrowed once: an int while it fits 32 bits and no long
// took part, a long while it fits 64 bits, else the nearest double.
inline BsonValue integer_result(__int128 v, bool any_long) {
  if (!any_long && v >= std::numeric_limits<int32_t>::min() &&
      v <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(v);
  }
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
    return static_cast<int64_t>(v);
  }
  return static_cast<double>(v);
}

std::string_view type_name(const BsonValue& v);

inline std::unexpected<Fallback> fail(int32_t code, std::string_view message) {
  return std::unexpected(Fallback::mongo(code, message));
}
inline std::unexpected<Fallback> decline() { return std::unexpected(Fallback::bare()); }

// A Decimal128 read through its text form with `decimal::parse`.
std::optional<decimal::Dec> parse_decimal(const BsonValue& v);
// A Dec back to a Decimal128 value, or the bare signal.
Result<BsonValue> decimal_value(const std::optional<decimal::Dec>& d);
// A fixed decimal text as a Decimal128 value.
BsonValue decimal_text(std::string_view text);

}  // namespace morvalen_core::expressions::arith
