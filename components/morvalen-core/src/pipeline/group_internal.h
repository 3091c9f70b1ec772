// Accumulator updates kept in their own files, called from apply_acc, and
// the in-place reads of field paths that the grouping stages share.
#pragma once

#include "morvalen_core/group.h"

namespace morvalen_core::group {

// `$firstN`, `$lastN`, `$maxN`, `$minN`: stores n and keeps the input value.
Result<void> apply_nelem(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                         const BsonDocument& vars);

// `$top`, `$bottom`, `$topN`, `$bottomN`: stores n and the directions and
// keeps the document's sort key and output.
Result<void> apply_top_bottom(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                              const BsonDocument& vars);

// The path of a plain field path ("$a" or "$a.b", no variable, no empty
// or operator component), without its "$": its value can be read in place
// instead of being evaluated into a copy.
std::optional<std::string_view> plain_field_path(const BsonValue& expr);

// The stored value at a plain field path where evaluating it would give
// exactly that value (present, not undefined, reached through documents
// only); null otherwise.
const BsonValue* in_place(const std::optional<std::string_view>& field, const BsonDocument& doc);

}  // namespace morvalen_core::group
