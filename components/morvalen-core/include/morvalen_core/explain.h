// Explain's view of a query: the canonical (parsed) form of a filter and
// the stage tree that a find builds over the scan stage the planner chose.
//
// Both are for display only; nothing here evaluates, fails or touches the
// store. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_core::explain {

// A clause is a one-field document: {"$or": [...]}, {"$alwaysFalse": 1},
// or {field: {operator: argument}} (two fields for "$regex" + "$options").
using Clauses = std::vector<BsonDocument>;

// The canonical form of a filter: {} (no condition), one clause,
// {"$alwaysFalse": 1}, or {"$and": [two or more clauses in rank order]}.
// A filter that is not a document gives {}.
BsonDocument canonical_match(const BsonValue& filter);

// Wraps `scan` in the SORT, SKIP, PROJECTION and LIMIT stages of a find.
// `sort` and `projection` may be null; `sorted_by_index` says the index
// already delivers the sort order. A negative limit counts by its absolute
// value; the most negative value counts as no limit.
BsonDocument build_stage_tree(BsonDocument scan, const BsonDocument* sort, bool sorted_by_index,
                              const BsonDocument* projection, int64_t skip, int64_t limit);

// Steps of canonical_match, exposed for testing.
Clauses clauses(const BsonDocument& filter);
Clauses field_clauses(std::string_view field, const BsonValue& cond);
Clauses clauses_of_canonical(const BsonDocument& canonical);
Clauses negate(const BsonDocument& canonical);
std::vector<BsonDocument> canonical_children(const BsonValue& branches);
BsonDocument one(std::string_view key, BsonValue value);
// The ordering rank of an operator name; 99 for any other name.
int32_t match_type_rank(std::string_view op);
// The sort key of a clause: (operator rank, field name).
std::pair<int32_t, std::string> rank(const BsonDocument& clause);

}  // namespace morvalen_core::explain
