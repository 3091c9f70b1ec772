// Accumulator updates kept in their own files, called from apply_acc.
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

}  // namespace morvalen_core::group
