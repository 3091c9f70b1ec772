// The in-memory aggregation pipeline: a list of stage documents run in order
// over a list of documents, each stage taking the complete list of the one
// before and returning a new one.
//
// A stage the engine does not run, or an argument it does not accept, gives
// the bare fall-back signal; argument messages belong to the command that
// checks a pipeline before running it. Server errors of stages and
// expressions pass through unchanged. The engine keeps no state and sets no
// limit on the number or size of documents: callers that need one enforce it.
//
// Thread safety: pure and re-entrant; the variables and collation are only
// read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::aggregate {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;
using Documents = std::vector<BsonDocument>;

// Runs `stages` over `documents`, which it consumes. Only `$match` and the
// sub-pipelines of `$facet` see the collation.
Result<Documents> apply_pipeline(Documents documents, std::span<const BsonValue> stages,
                                 const BsonDocument& variables,
                                 const collation::Collation* collation = nullptr);

// A non-negative whole count from an int32, int64, integral double or
// Decimal128; the bare signal otherwise.
Result<int64_t> stage_nonneg_int(const BsonValue& v);

// `$sort`: a stable sort by the keys of a {path: 1 | -1, ...} document.
Result<Documents> sort_stage(Documents documents, const BsonValue& spec);

// `$unwind`: one document per element of the array at the path.
Result<Documents> unwind_stage(Documents documents, const BsonValue& arg);

// `$project`, `$addFields`/`$set` and `$unset`.
Result<Documents> project_stage(const BsonValue& arg, Documents documents,
                                const BsonDocument& variables);
Result<Documents> add_fields_stage(const BsonValue& arg, Documents documents,
                                   const BsonDocument& variables);
Result<Documents> unset_stage(const BsonValue& arg, Documents documents);

}  // namespace morvalen_core::aggregate
