// Index-scan planning: which documents an index can name for a filter
// without reading the whole collection, and the geo lookups.
//
// A planning result is an error, none (no index applies: scan the
// collection) or record ids, a superset of the matching documents that the
// read path re-tests. An empty list is an answer: nothing qualifies.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/geo_keys.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The candidates of `filter` from the collection's indexes: `_id` point
// lookups (also of one `_id` beside literal equalities), geo lookups, compound equality, one field by its leading index,
// compound ranges, then a partial index that covers the other fields.
// `timeseries` is the collection's time-series flag when the caller has
// read it already in the same transaction; none reads it here. `packer`,
// when given, is the caller's key packer of the same collection, used for
// the `_id` lookups instead of a new one.
Lookup try_index_id_keys(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                         const morvalen_core::BsonDocument& filter,
                         std::optional<bool> timeseries = std::nullopt,
                         CollKeyPacker* packer = nullptr);

// Whether the collection's options make it a time-series collection.
std::expected<bool, StorageError> is_timeseries(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll);

// ---- Geo ------------------------------------------------------------
// The first index in catalog order whose 2d field (or 2dsphere field) is
// `field`: (name, grid) or (name, field).
std::expected<std::optional<std::pair<std::string, Geo2d>>, StorageError> geo_2d_for(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field);
std::expected<std::optional<std::pair<std::string, std::string>>, StorageError> geo_sphere_for(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field);

// One-field {f: {$geoWithin: shape}} filters: the grid cells between the
// corners of the shape's bounding box (2d) or the cells covering it and
// their ancestors (2dsphere).
Lookup try_geo_2d_id_keys(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                          const morvalen_core::BsonDocument& filter);
Lookup try_geo_sphere_id_keys(morvalen_wt::Session& session, std::string_view db,
                              std::string_view coll, const morvalen_core::BsonDocument& filter);

}  // namespace morvalen_storage
