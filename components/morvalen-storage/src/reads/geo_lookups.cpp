/*
 * Turns a filter of the form {f: {$geoWithin: shape}} into record ids read from a geo index on f.
 * Both lookups parse the filter, find an index for the field, reduce the shape to a box and scan:
 * one key range for a 2d index, one exact key per covering cell for a sphere index. An empty
 * optional means the lookup does not apply and the caller needs another plan; an error means a
 * storage call failed. The scan works from the box, not the shape, so the ids are candidates.
 */
#include <unordered_set>

#include "morvalen_core/geo.h"
#include "morvalen_storage/planner.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The field and shape of a one-field {f: {$geoWithin: {...}}} filter.
struct GeoWithin {
  // Both pointers refer into the filter that was parsed, so a GeoWithin must not outlive that
  // filter.
  const std::string* field;
  const BsonDocument* shape;
};
std::optional<GeoWithin> geo_within_of(const BsonDocument& filter) {
  // A second field, as in {a: {$geoWithin: ...}, b: 1}, makes the lookup decline.
  if (filter.size() != 1) return std::nullopt;
  const auto& [field, value] = *filter.begin();
  const auto* ops = value.get_if<BsonDocument>();
  if (ops == nullptr) return std::nullopt;
  const BsonValue* within = ops->get("$geoWithin");
  if (within == nullptr || !within->is_document()) return std::nullopt;
  return GeoWithin{&field, &within->as_document()};
}

}  // namespace

std::expected<std::optional<std::pair<std::string, Geo2d>>, StorageError> geo_2d_for(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field) {
  auto descs = index_descs(session, db, coll);
  if (!descs) return std::unexpected(std::move(descs.error()));
  for (const IndexDesc& d : *descs) {
    if (d.geo_2d && d.geo_2d->field == field) return std::pair{d.name, *d.geo_2d};
  }
  return std::nullopt;
}

std::expected<std::optional<std::pair<std::string, std::string>>, StorageError> geo_sphere_for(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::string_view field) {
  auto descs = index_descs(session, db, coll);
  if (!descs) return std::unexpected(std::move(descs.error()));
  for (const IndexDesc& d : *descs) {
    if (d.sphere_field && *d.sphere_field == field) return std::pair{d.name, *d.sphere_field};
  }
  return std::nullopt;
}

Lookup try_geo_2d_id_keys(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                          const BsonDocument& filter) {
  auto within = geo_within_of(filter);
  if (!within) return std::nullopt;
  auto index = geo_2d_for(session, db, coll, *within->field);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!*index) return std::nullopt;
  auto box = morvalen_core::geo::query_within_bbox(*within->shape);
  if (!box) return std::nullopt;
  const Geo2d& g = (*index)->second;
  // The scan takes lo and hi themselves as well, since both bounds are inclusive; g.min, g.max and
  // g.bits come from the index, so the range is computed on the same grid as its settings
  // describe.
  const auto [lo, hi] = morvalen_core::geo::covering_2d(g.bits, *box, g.min, g.max);
  auto ids = range_scan_index(session, db, coll, (*index)->first, Bound{be64_key(lo), true},
                              Bound{be64_key(hi), true}, std::nullopt);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::move(*ids);
}

Lookup try_geo_sphere_id_keys(morvalen_wt::Session& session, std::string_view db,
                              std::string_view coll, const BsonDocument& filter) {
  auto within = geo_within_of(filter);
  if (!within) return std::nullopt;
  auto index = geo_sphere_for(session, db, coll, *within->field);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!*index) return std::nullopt;
  auto box = morvalen_core::geo::query_within_bbox(*within->shape);
  if (!box) return std::nullopt;
  RecordIds out;
  // One record may turn up under several cells; it is kept once, at its first appearance.
  std::unordered_set<int64_t> seen;
  for (uint64_t cell : s2_cells_for_bbox(box->min_x, box->min_y, box->max_x, box->max_y)) {
    auto ids = scan_index_for_id_keys(session, db, coll, (*index)->first, be64_key(cell), false);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (int64_t id : *ids) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

}  // namespace morvalen_storage
