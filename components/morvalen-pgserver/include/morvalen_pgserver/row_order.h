// ORDER BY over whole row documents.
//
// A missing field and a stored null are the same NULL, placed by the key's
// `nulls_last` whatever its direction; other values compare by SQL order
// (compare_constants), and a pair with no order between them counts as
// equal under that key.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgserver {

// -1, 0 or 1: x against y under one ORDER BY key, a null pointer being
// NULL (placed by `nulls_last` whatever the direction).
int compare_ordered(const morvalen_core::BsonValue* x, const morvalen_core::BsonValue* y,
                    bool ascending, bool nulls_last);

// Whether `a` sorts before `b` under the keys (the first key that tells
// them apart decides).
bool row_before(const morvalen_core::BsonDocument& a, const morvalen_core::BsonDocument& b,
                std::span<const morvalen_pgplan::OrderKey> keys);

// Sorts in place, stably: rows the keys find equal keep their input order.
// An empty key list leaves the order unchanged.
void sort_rows(std::vector<morvalen_core::BsonDocument>& rows,
               std::span<const morvalen_pgplan::OrderKey> keys);

}  // namespace morvalen_pgserver
