// Unique keys: the claims table, the conflict scan over index entries, the
// key value a duplicate-key error reports and its message text.
//
// Claims table table:morvalen_unique_keys, key format SSSu = (database,
// collection, index name, escaped index key), value q = the record id of
// the document holding the key. The record id is not part of the key, so
// the engine refuses a second holder: a committed claim gives a duplicate
// key, an uncommitted claim of another transaction a write conflict.
//
// Indexes taking part: unique or prepareUnique, never _id_ (duplicate _id
// values are caught by the natural-order table). Keys taking part: those
// of index_key_variants of documents inside the index's partial filter.
//
// Every function runs in the caller's session and transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

inline constexpr std::string_view kUniqueKeysTable = "table:morvalen_unique_keys";

// The first existing index entry (in index order, then key order) whose key
// equals one of the document's unique keys and that belongs to another
// document. With `exclude_own` (updates) entries carrying `record_id` are
// the document's own and do not count.
std::expected<std::optional<UniqueConflict>, StorageError> unique_conflict(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& doc, const std::vector<IndexDesc>& indexes, bool exclude_own,
    int64_t record_id);

// The key value to report for one (unescaped) key of the document: one
// field per key-pattern path holding the value that produced the key, or,
// when no combination reproduces it, the values at the paths (null when
// missing). Never fails.
morvalen_core::BsonDocument conflict_key_value(const morvalen_core::BsonDocument& doc,
                                               const morvalen_core::BsonDocument& key_pattern,
                                               std::string_view key);

// "E11000 duplicate key error collection: <ns> index: <index> dup key: { a: 1 }".
std::string format_dup_key_errmsg(std::string_view ns, std::string_view index,
                                  const morvalen_core::BsonDocument& key_value);
// The text of one value inside the dup key braces.
std::string dup_key_value_text(const morvalen_core::BsonValue& value);

// The claim keys of the document for one unique index: its key variants,
// none when it lies outside the partial filter.
std::expected<std::vector<std::string>, StorageError> claim_keys(
    const morvalen_core::BsonDocument& doc, const IndexDesc& index);

// Takes the claim of one (unescaped) key of `doc` in `index` for
// `record_id`, through a claims cursor opened with "overwrite=false".
// DuplicateKey when another record holds it; with `accept_own` a claim this
// record already holds is kept as it is.
std::expected<void, StorageError> take_claim(morvalen_wt::Cursor& claims, std::string_view db,
                                             std::string_view coll, const IndexDesc& index,
                                             const morvalen_core::BsonDocument& doc,
                                             std::string_view key, int64_t record_id,
                                             bool accept_own);

// Removes the claim of one (unescaped) key when `record_id` holds it; a
// missing claim, another holder or an unreadable holder leaves it alone.
std::expected<void, StorageError> release_claim(morvalen_wt::Cursor& claims, std::string_view db,
                                                std::string_view coll, std::string_view index,
                                                std::string_view key, int64_t record_id);
// release_claim through a claims cursor opened raw (kRawCursorConfig),
// whose key is packed here into `buf` (scratch kept by the caller): no
// parse of the key format per claim.
std::expected<void, StorageError> release_claim_raw(morvalen_wt::Cursor& claims, std::string& buf,
                                                    std::string_view db, std::string_view coll,
                                                    std::string_view index, std::string_view key,
                                                    int64_t record_id);

// Keeps the claims of an updated document (same record id) equal to the
// keys it now holds: claims of keys only the old version had are released
// when this record holds them; keys only the new version has are claimed.
// DuplicateKey when another document holds a new key; WriteConflict when a
// concurrent transaction is claiming it.
std::expected<void, StorageError> update_unique_claims(morvalen_wt::Session& session,
                                                       std::string_view db, std::string_view coll,
                                                       const morvalen_core::BsonDocument& old_doc,
                                                       const morvalen_core::BsonDocument& new_doc,
                                                       const std::vector<IndexDesc>& indexes,
                                                       int64_t record_id);

}  // namespace morvalen_storage
