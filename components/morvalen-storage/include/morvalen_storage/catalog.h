// The collection catalog: one row per (database, collection) in
// table:morvalen_collections holding the collection's options document. A
// namespace exists exactly when its row exists; registering it also creates
// the document shard table its documents go to.
//
// Catalog row: key (database, collection) as two engine texts, value the
// options document's BSON bytes (zero bytes read as the empty document).
// Rows are in the engine's byte order of the packed key: by database name,
// then by collection name.
//
// The collection UUID lives in the options under "uuid" as binary subtype
// 4. A stored "uuid" counts only when it is binary data of exactly 16 bytes
// (any subtype); anything else is replaced in place by a new one.
//
// The helpers here take the caller's engine session and start or end no
// transaction: the caller's transaction, if any, covers their reads and
// writes. Every write of a row here is noted to the catalog cache. The store methods over them are
// declared with Storage.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// A collection UUID's 16 bytes.
using Uuid = std::array<uint8_t, 16>;

// Name of the options field that holds the UUID.
inline constexpr std::string_view kUuidField = "uuid";

// The collection's options document: none when it has no row, the empty
// document for an empty value; Bson when the value does not decode. Served
// by the catalog cache (catalog_cache.h) when `session` may use it.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> coll_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);
// The same read from the engine, always.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> read_coll_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);

// Writes the row, replacing any previous value. Bson when the document
// cannot be written, before any engine call.
std::expected<void, StorageError> write_coll_options(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     const morvalen_core::BsonDocument& options);

// Whether the row exists.
std::expected<bool, StorageError> collection_registered(morvalen_wt::Session& session,
                                                        std::string_view db, std::string_view coll);

// Registers the namespace when its row is missing: the row with the empty
// document, and its document shard table (data-table settings per
// `data_nonlogged`). An existing row changes nothing.
std::expected<void, StorageError> ensure_collection(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll,
                                                    bool data_nonlogged);

// The stored UUID, or a new one stored in the options (appended, or in
// place of an invalid "uuid"). A missing row becomes a row holding only the
// UUID; no document table is created for it.
std::expected<Uuid, StorageError> collection_uuid(morvalen_wt::Session& session,
                                                  std::string_view db, std::string_view coll);

// The UUID of an options document: "uuid" when it is binary of 16 bytes.
std::optional<Uuid> stored_uuid(const morvalen_core::BsonDocument& options);

// Binary subtype 4 holding the bytes.
morvalen_core::BsonBinary uuid_binary(const Uuid& uuid);

// A new random (version 4, variant 10) UUID, made from two new ObjectIds:
// bytes 0-11 the first with the version and variant bits set, bytes 12-15
// the seconds of the second. Thread-safe.
Uuid new_collection_uuid();

// Sets each field of `changes` on `options` in order: a field present keeps
// its position and takes the new value, a new one is appended.
void merge_options(morvalen_core::BsonDocument& options,
                   const morvalen_core::BsonDocument& changes);

}  // namespace morvalen_storage
