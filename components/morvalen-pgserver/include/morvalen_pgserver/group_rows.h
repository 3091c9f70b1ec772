// Value identity and aggregate evaluation: when two values are the same
// for GROUP BY, DISTINCT, set operations and joins, and how an aggregate
// SELECT turns its source rows into groups, filtered by HAVING, ordered,
// de-duplicated and cut.
//
// Identity: numbers are one value when numerically equal, whatever their
// stored kind (int4, int8, float8 or numeric of any scale); -0.0 is 0 and
// every NaN is one value. Other values are the same when they have the
// same BSON kind and contents, arrays and documents element by element.
// An absent value is its own identity, apart from a stored null.
//
// Rows are grouped through a hash of their identity encoding, and the
// aggregates of each group are accumulated as the source rows go by, so
// only one accumulator per group and call is held, never the group's rows
// (calls with ORDER BY or array_agg keep what they must return).
//
// Thread safety: runs on the statement's thread; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/row_stream.h"

namespace morvalen_pgserver {

// Appends a self-delimiting encoding of a value's identity; two values
// have the same identity exactly when their encodings are equal. Null
// stands for an absent value.
void append_identity(std::string& out, const morvalen_core::BsonValue* value);

// The encoding of a whole identity row (values in order).
std::string identity_key(std::span<const std::optional<morvalen_core::BsonValue>> row);

// A value's identity as a value: absent stays absent; anything else
// becomes the string of its encoding.
std::optional<morvalen_core::BsonValue> group_key_ident(
    const std::optional<morvalen_core::BsonValue>& value);

// Two rows are the same row: same length, and position by position both
// absent or both present with equal identities.
bool same_identity(std::span<const std::optional<morvalen_core::BsonValue>> a,
                   std::span<const std::optional<morvalen_core::BsonValue>> b);

// The groups of an aggregate plan, HAVING, ORDER BY, DISTINCT, OFFSET,
// LIMIT and `row_cap` (0: none) applied. Fails on a source read, an
// expression error or a negative LIMIT or OFFSET.
halvern::Result<std::vector<GroupRow>> aggregate_groups(PgHandler& session,
                                                        const morvalen_pgplan::Aggregate& plan,
                                                        uint64_t row_cap);

// Whether the group passes HAVING. SQL's three-valued logic: a comparison
// with NULL is unknown, NOT unknown stays unknown, and only true passes.
bool having_holds(const morvalen_pgplan::Having& having, const GroupRow& group);

// Output expression `index` of the plan over one group.
halvern::Result<morvalen_core::BsonValue> aggregate_expr_value(
    const morvalen_pgplan::Aggregate& plan, size_t index, const GroupRow& group);

// The result column descriptions of an aggregate plan.
std::vector<halvern::api::results::FieldInfo> aggregate_schema(
    PgHandler& session, const morvalen_pgplan::Aggregate& plan);

// One output row per group, by the plan's output columns.
halvern::Result<std::vector<OptionalValues>> aggregate_output_rows(
    const morvalen_pgplan::Aggregate& plan, const std::vector<GroupRow>& groups);

}  // namespace morvalen_pgserver
