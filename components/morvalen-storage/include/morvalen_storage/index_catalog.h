// The index catalog: one row per secondary index in table:morvalen_indexes,
// keyed (database, collection, index name), whose value is the BSON
// document {key: <key pattern>, options: <options>}. Rows sort by database,
// collection and name bytewise, so one collection's rows are contiguous;
// "catalog order" is this order.
//
// The _id index is never stored: list_indexes synthesises it, and every
// other reader here sees only the stored secondary indexes.
//
// The readers take the caller's engine session and so read inside its
// transaction, if any; they take no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/geo_keys.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Option fields the store itself writes into an index's options.
inline constexpr std::string_view kEntryFormatOption = "entryFormat";
inline constexpr std::string_view kMultikeyOption = "multikey";
inline constexpr std::string_view kExpireAfterOption = "expireAfterSeconds";
inline constexpr std::string_view kIdIndexName = "_id_";

// One catalogued index as the write paths and planners use it.
struct IndexDesc {
  std::string name;
  // The key pattern; empty when the row's "key" is missing or not a document.
  morvalen_core::BsonDocument key;
  // "partialFilterExpression" when it is a document with at least one field.
  std::optional<morvalen_core::BsonDocument> partial_filter;
  std::optional<Geo2d> geo_2d;
  // The first key-pattern field whose value is the string "2dsphere".
  std::optional<std::string> sphere_field;
  // Each true only when the option is the BSON boolean true.
  bool sparse = false;
  bool unique = false;
  bool prepare_unique = false;

  // Unique keys are enforced (claimed and scanned) for this index.
  bool enforces_unique() const { return (unique || prepare_unique) && name != kIdIndexName; }
  bool is_geo() const { return geo_2d.has_value() || sphere_field.has_value(); }
};

// One catalog row decoded: (name, key pattern, options); each document is
// empty when its field is missing or not a document.
struct IndexRow {
  std::string name;
  morvalen_core::BsonDocument key;
  morvalen_core::BsonDocument options;
};

// The rows of (db, coll) in catalog order. Bson when a value does not decode.
std::expected<std::vector<IndexRow>, StorageError> iter_indexes(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll);

// The rows of (db, coll) as (name, stored value bytes), undecoded.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError> collect_idx_rows(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);

// The key pattern of the index of that exact name; none when there is none.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> key_spec_for(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index);

// The description of one row.
IndexDesc index_desc_of(const IndexRow& row);

// The descriptions of (db, coll) in catalog order, served by the catalog
// cache (catalog_cache.h) when `session` may use it.
std::expected<std::vector<IndexDesc>, StorageError> index_descs(morvalen_wt::Session& session,
                                                                std::string_view db,
                                                                std::string_view coll);
// The same read from the engine, always.
std::expected<std::vector<IndexDesc>, StorageError> read_index_descs(morvalen_wt::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view coll);

// Reads the row of (db, coll, index) in the caller's session and passes its
// options (empty unless a document) to `change`; when `change` returns
// true the row is written back with those options under "options" (its
// "key" and other fields kept). False when there is no such row.
std::expected<bool, StorageError> update_index_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view index, const std::function<bool(morvalen_core::BsonDocument&)>& change);

}  // namespace morvalen_storage
