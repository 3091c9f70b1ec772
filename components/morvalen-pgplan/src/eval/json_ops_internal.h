// Operand readings shared by the JSON and hstore operators.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::json_ops_detail {

// One key of a key or path list; a NULL array element is no key at all, so
// it never matches the empty key.
using Key = std::optional<std::string>;

// The elements of an Array operand, or of a String operand read as text[];
// `shape` names the operand in the refusal of any other value ("key list",
// "path").
Result<std::vector<Key>> key_list(std::string_view op, const morvalen_core::BsonValue& right,
                                  std::string_view shape);

}  // namespace morvalen_pgplan::json_ops_detail
