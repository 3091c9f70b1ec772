// Index creation: the key-pattern check, the comparison with an existing
// index of the same name, and the texts of the three index errors. The
// build itself is Storage::create_index (storage.h): under the catalog
// mutex and the collection lock it reads every document, writes each one's
// entries (and, for a unique index, its claims, so duplicates already in
// the collection fail the build), the catalog row and a createIndexes
// oplog entry, all in one engine transaction.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {

// How an index keys its documents, decided from the key pattern: "2d"
// anywhere makes a 2d index, else "2dsphere" anywhere a 2dsphere index.
enum class IndexKind { kRegular, k2d, k2dSphere };
IndexKind index_kind_of(const morvalen_core::BsonDocument& key_pattern);

// The text between double quotes, with \ " tab CR LF NUL escaped as \\ \"
// \t \r \n \0 and other non-printable characters as \u{hex}.
std::string quoted_text(std::string_view text);

// The diagnostic rendering of a value: its kind and contents, e.g.
// Int32(1), Double(-1.0), String("2d"), Boolean(true),
// Document({"a": Int32(1)}).
std::string diagnostic_rendering(const morvalen_core::BsonValue& value);
std::string diagnostic_rendering(const morvalen_core::BsonDocument& doc);

// CreateIndexUnsupported for the first value of a regular key pattern that
// is not a double, int32 or int64 (for {t: "text"}: text indexes (field
// "t") are not supported by the Core storage engine yet). Geo patterns are
// not checked.
std::expected<void, StorageError> check_key_pattern(const morvalen_core::BsonDocument& key_pattern);

// Whether two key patterns name the same fields in the same order with
// equal directions (1, 1.0 and int64 1 alike) or equal values.
bool key_patterns_equal(const morvalen_core::BsonDocument& a, const morvalen_core::BsonDocument& b);

// The comparison of a request with the stored row of the same name:
// IndexKeySpecsConflict for different keys (a row without a key document
// counts as an empty key), IndexOptionsConflict when unique, sparse,
// hidden, expireAfterSeconds or partialFilterExpression differ; success
// when the request names the existing index.
std::expected<void, StorageError> compare_with_existing(
    std::string_view name, const morvalen_core::BsonDocument& requested_key,
    const morvalen_core::BsonDocument& requested_options,
    const std::optional<morvalen_core::BsonDocument>& stored_key,
    const std::optional<morvalen_core::BsonDocument>& stored_options);

// The options stored for a new index: the request's, with entryFormat 3,
// and for geo kinds multikey true (2dsphere also 2dsphereIndexVersion 3
// unless given).
morvalen_core::BsonDocument build_stored_options(const morvalen_core::BsonDocument& options,
                                                 IndexKind kind);

}  // namespace morvalen_storage
