// Partial and sparse indexes: whether a document belongs in a partial
// index, and whether a query may be answered from a partial or sparse index
// (only when every document it can match is sure to have an entry there).
//
// The query tests are conservative: what they cannot prove is answered
// false, and the query then uses another index or a collection scan.
//
// Thread safety: pure functions.
#pragma once

#include <expected>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"

namespace morvalen_storage {

// True when every document matching `query` also matches `partial` (an
// empty partial filter is implied by every query). Only the query's
// top-level fields are looked at.
bool query_implies_partial(const morvalen_core::BsonDocument& query,
                           const morvalen_core::BsonDocument& partial);

// True when `query` cannot match a document that lacks every field of the
// key pattern (or holds them as null); false for an empty key pattern.
bool sparse_index_usable(const morvalen_core::BsonDocument& key_pattern,
                         const morvalen_core::BsonDocument& query);

// Whether the document belongs in the index: true without a partial filter,
// else whether each clause of the filter matches (no collation, no
// variables). QueryUnsupported or QueryError when the matcher fails.
std::expected<bool, StorageError> doc_in_partial(const morvalen_core::BsonDocument& doc,
                                                 const IndexDesc& index);

}  // namespace morvalen_storage
