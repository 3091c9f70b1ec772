// The hstore operators on two known operand values: lookup (->), key
// existence (?, ?|, ?&), concatenation (||), containment (@>, <@) and
// deletion (-).
//
// Operands are stored values; hstore operands are cast to text and parsed
// on every call. Pure apart from the casts to text; any thread may call.
#pragma once

#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

// `left op right` with `left` an hstore. `right_is_hstore` chooses the
// form of "-" for a right operand that is not an Array: an hstore removes
// the pairs that match in key and value, anything else the pairs of that
// key. A Null operand gives Null. hstore results are canonical hstore text
// in a String; -> gives the value (String or Null), or an Array of them for
// an Array of keys.
Result<morvalen_core::BsonValue> hstore_operator(std::string_view op,
                                                 const morvalen_core::BsonValue& left,
                                                 const morvalen_core::BsonValue& right,
                                                 bool right_is_hstore);

}  // namespace morvalen_pgplan
