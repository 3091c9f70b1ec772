// Counts answered from index keys alone: a one-field filter whose matches
// are exactly the entries of a key range of an index with one entry per
// document is counted by walking that range, without fetching a document.
//
// The answer is none whenever the entries could differ from the matches:
// a multikey index (a document may have several entries, or be matched
// through one element), a partial index (documents outside it), a hidden or
// collated index, a compound index (its leading component is not a whole
// key), a time-series collection, and any operand whose matching is not key
// order within one type: null (matches missing fields), NaN, documents,
// arrays, regular expressions and the rarer types. A sparse index serves,
// since a non-null operand never matches a document without the field.
//
// Runs in the caller's session (and its transaction, if any); takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The number of documents of (db, coll) matching `filter` (no collation),
// counted from one index's keys; none when no index answers it exactly.
std::expected<std::optional<uint64_t>, StorageError> count_from_index_keys(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter);

}  // namespace morvalen_storage
