// $geoNear.
#include "morvalen_commands/aggregate_geonear.h"

#include <algorithm>
#include <utility>

#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/geo.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::aggregate {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The refusal texts of the stage; each goes through `refuse` and reaches the caller as a bad value
// error.
constexpr std::string_view kNeedsDocument = "$geoNear requires a document spec";
constexpr std::string_view kNeedsDistanceField = "$geoNear requires a string `distanceField`";
constexpr std::string_view kNeedsCollection = "$geoNear requires a collection";
constexpr std::string_view kNeedsGeoIndex =
    "$geoNear requires a geo index; no `key` given and the collection has no 2d/2dsphere index";
constexpr std::string_view kManyGeoIndexes =
    "$geoNear: more than one geo index \u2014 specify `key` to disambiguate";
constexpr std::string_view kCoordsNotNumbers = "$geoNear `near` coords must be numbers";
constexpr std::string_view kPointNeedsCoordinates = "$geoNear `near` Point needs coordinates";
constexpr std::string_view kPointNeedsPair = "$geoNear `near` Point needs [lng, lat]";
constexpr std::string_view kBadNear = "$geoNear `near` must be a GeoJSON Point or [x, y]";

using Result = std::expected<std::vector<BsonDocument>, CommandError>;

std::unexpected<CommandError> refuse(std::string_view message) {
  return std::unexpected(CommandError::bad_value(std::string(message)));
}

// A double, an int32 or an int64, as a double.
std::optional<double> number(const BsonValue* v) {
  // An absent value and one of another type both give none, so `apply_geo_near` treats an optional
  // number of the wrong type as if it had not been given.
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int32()) return static_cast<double>(v->as_int32());
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return std::nullopt;
}

// The search point, in the order the coordinates were given, and whether distances are measured on
// a sphere.
struct Near {
  double x = 0;
  double y = 0;
  bool spherical = false;
};

std::expected<Near, CommandError> read_near(const BsonDocument& spec) {
  const BsonValue* near = spec.get("near");
  // Reads two elements without looking at the size, so both callers check for a length of two
  // first.
  auto pair = [](const morvalen_core::BsonArray& a) -> std::expected<Near, CommandError> {
    auto x = number(&a[0]);
    auto y = number(&a[1]);
    if (!x || !y) return refuse(kCoordsNotNumbers);
    return Near{*x, *y, false};
  };
  if (near && near->is_array() && near->as_array().size() == 2) {
    auto out = pair(near->as_array());
    if (out) {
      const BsonValue* spherical = spec.get("spherical");
      // A plain pair is flat unless `spherical` is the boolean true; a number such as 1 does not
      // switch it on.
      out->spherical = spherical && spherical->is_bool() && spherical->as_bool();
    }
    return out;
  }
  if (near && near->is_document()) {
    const BsonValue* type = near->as_document().get("type");
    if (type && type->is_string() && type->as_string() == "Point") {
      const BsonValue* coords = near->as_document().get("coordinates");
      // Each fault of a Point has its own message. An array of the wrong length in place of a
      // Point, or a document of another type, ends at the general refusal below.
      if (!coords || !coords->is_array()) return refuse(kPointNeedsCoordinates);
      if (coords->as_array().size() != 2) return refuse(kPointNeedsPair);
      auto out = pair(coords->as_array());
      if (out) out->spherical = true;
      return out;
    }
  }
  return refuse(kBadNear);
}

// The location path: `key` when given, else the one 2d/2dsphere field of
// the collection's indexes.
std::expected<std::string, CommandError> location_path(const BsonDocument& spec,
                                                       std::string_view db,
                                                       const std::optional<std::string>& coll,
                                                       storage::Storage& storage) {
  // A given `key` is taken as it is, without a look at the indexes, so it works even where there
  // is no collection.
  if (const BsonValue* key = spec.get("key"); key && key->is_string()) return key->as_string();
  if (!coll) return refuse(kNeedsCollection);
  auto indexes = storage.list_indexes(db, *coll);
  if (!indexes) return std::unexpected(util::command_error_during(indexes.error(), ""));
  std::vector<std::string> candidates;
  for (const auto& index : *indexes) {
    const BsonValue* key = index.get("key");
    if (!key || !key->is_document()) continue;
    // Each geo field of an index is a candidate, so a single index with two of them is already
    // ambiguous and needs a `key`.
    for (const auto& [field, kind] : key->as_document()) {
      if (kind.is_string() && (kind.as_string() == "2d" || kind.as_string() == "2dsphere")) {
        candidates.push_back(field);
      }
    }
  }
  if (candidates.empty()) return refuse(kNeedsGeoIndex);
  if (candidates.size() > 1) return refuse(kManyGeoIndexes);
  return std::move(candidates.front());
}

}  // namespace

Result apply_geo_near(const BsonValue* spec_value, std::vector<BsonDocument> docs,
                      std::string_view db, const std::optional<std::string>& coll,
                      const BsonDocument& vars, storage::Storage& storage) {
  // The whole spec is checked before the first document, so a bad one is refused even when `docs`
  // is empty.
  if (!spec_value || !spec_value->is_document()) return refuse(kNeedsDocument);
  const BsonDocument& spec = spec_value->as_document();
  const BsonValue* distance_field = spec.get("distanceField");
  if (!distance_field || !distance_field->is_string()) return refuse(kNeedsDistanceField);
  auto path = location_path(spec, db, coll, storage);
  if (!path) return std::unexpected(std::move(path.error()));
  auto near = read_near(spec);
  if (!near) return std::unexpected(std::move(near.error()));

  const BsonValue* query = spec.get("query");
  // A `query` that is not a document is ignored, and no document is filtered out by it.
  const BsonDocument* filter = query && query->is_document() ? &query->as_document() : nullptr;
  const double multiplier = number(spec.get("distanceMultiplier")).value_or(1.0);
  const std::optional<double> max_distance = number(spec.get("maxDistance"));
  const std::optional<double> min_distance = number(spec.get("minDistance"));
  const BsonValue* include_locs = spec.get("includeLocs");
  const bool with_locs = include_locs && include_locs->is_string();

  std::vector<std::pair<double, BsonDocument>> kept;
  for (auto& doc : docs) {
    if (filter) {
      auto matched = morvalen_core::query::matches(doc, *filter, vars);
      // A filter that cannot be evaluated for this document drops it.
      if (!matched || !*matched) continue;
    }
    // A document without the path, or whose value there gives no distance, is left out of the
    // result without an error.
    const BsonValue* located = morvalen_core::paths::get_path(doc, *path);
    if (!located) continue;
    auto distance = morvalen_core::geo::point_distance(*located, near->spherical, near->x, near->y);
    if (!distance) continue;
    // Both limits are inclusive and apply to the distance before the multiplier. With a distance
    // of 1500, a `maxDistance` of 2000 and a multiplier of 0.001, the document is kept and its
    // distance field holds 1.5.
    if (max_distance && *distance > *max_distance) continue;
    if (min_distance && *distance < *min_distance) continue;
    // Copied before the first write, because `located` points into `doc`, and setting a field may
    // move or overwrite what it points to.
    BsonValue location = *located;
    set_field_path(doc, distance_field->as_string(), multiplier * *distance);
    if (with_locs) set_field_path(doc, include_locs->as_string(), std::move(location));
    // The sort key is the plain distance, so the multiplier has no influence on the order, even
    // when it is zero or negative.
    kept.emplace_back(*distance, std::move(doc));
  }
  // Nearest first; the stable sort leaves documents at equal distance in their input order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BsonDocument> out;
  out.reserve(kept.size());
  for (auto& [distance, doc] : kept) out.push_back(std::move(doc));
  return out;
}

}  // namespace morvalen_commands::aggregate
