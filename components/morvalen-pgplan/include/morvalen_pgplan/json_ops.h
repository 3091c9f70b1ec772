// The JSON operators on two known operand values: path extraction (->,
// ->>, #>, #>>), key existence (?, ?|, ?&) and containment (@>, <@).
//
// Operands are stored values; the left one is cast to text and parsed on
// every call, so a json or jsonb value travels as its text. The operations
// read no session state beyond what a cast to text reads; any thread may
// call them.
#pragma once

#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

// `left op right` for op one of ->, ->>, #>, #>>, ?, ?|, ?&, @>, <@.
// `left_type` is the left operand's static type: exactly "jsonb" makes ->
// and #> write their result in jsonb form, anything else in json form.
// A Null operand gives Null. Extracted values are Strings of JSON text
// (->, #>) or of the plain text (->>, #>>); a missing member is Null; the
// key questions and containment give Booleans.
Result<morvalen_core::BsonValue> json_operator(std::string_view op, std::string_view left_type,
                                               const morvalen_core::BsonValue& left,
                                               const morvalen_core::BsonValue& right);

// jsonb `left || right`: two objects merge (the right member wins a shared
// key), two arrays join, and any other pair joins as arrays, a non-array
// standing as an array of itself. The result is jsonb normal text; a Null
// operand gives Null.
Result<morvalen_core::BsonValue> jsonb_concat(const morvalen_core::BsonValue& left,
                                              const morvalen_core::BsonValue& right);

// A key or path element's text: the value cast to text, or the empty text
// when that fails or gives no String.
std::string key_text(const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgplan
