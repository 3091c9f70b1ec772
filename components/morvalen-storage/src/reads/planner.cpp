#include "morvalen_storage/planner.h"

#include <limits>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonRegex;
using morvalen_core::BsonValue;

namespace {

// Record ids of the id keys in the natural-order table, absent ones skipped;
// through `lent` when the caller has a packer of the collection.
std::expected<RecordIds, StorageError> natural_ids(morvalen_wt::Session& session,
                                                   std::string_view db, std::string_view coll,
                                                   const std::vector<std::string>& keys,
                                                   CollKeyPacker* lent) {
  RecordIds out;
  std::optional<CollKeyPacker> own;
  if (lent == nullptr) {
    auto made = coll_key_packer(db, coll);
    if (!made) return std::unexpected(std::move(made.error()));
    own.emplace(std::move(*made));
  }
  CollKeyPacker& packer = lent != nullptr ? *lent : *own;
  auto cursor = session.open_cursor(kNaturalSeqTable, kRawCursorConfig);
  if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
  bool first = true;
  for (const std::string& key : keys) {
    // A fresh cursor holds no position to let go of.
    if (auto r = first ? std::expected<void, morvalen_wt::WtError>() : cursor->reset(); !r)
      return std::unexpected(StorageError::from_wt(std::move(r.error())));
    first = false;
    auto id = read_nat_entry(*cursor, packer, key);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) out.push_back(**id);
  }
  return out;
}

// The `_id` condition of a filter that names `_id` beside other fields
// whose conditions are literal values (no operator documents, no regular
// expressions): the document with that `_id` is then the only candidate.
// Operator siblings are left to the general plans, so a faulty operator
// fails as it did before whether or not the `_id` exists. Null when the
// filter is not of that form.
const BsonValue* id_with_literal_siblings(const BsonDocument& filter) {
  if (filter.size() < 2) return nullptr;
  const BsonValue* id = nullptr;
  for (const auto& [name, value] : filter) {
    if (name == "_id") {
      id = &value;
      continue;
    }
    if (value.get_if<BsonRegex>() != nullptr) return nullptr;
    if (const auto* d = value.get_if<BsonDocument>()) {
      for (const auto& [op, _] : *d) {
        if (!op.empty() && op[0] == '$') return nullptr;
      }
    }
  }
  return id;
}

}  // namespace

std::expected<bool, StorageError> is_timeseries(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll) {
  // The catalog entry carries the flag: no copy of the options document.
  auto entry = catalog_entry(session, db, coll);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && (*entry)->timeseries;
}

Lookup try_index_id_keys(morvalen_wt::Session& session, std::string_view db, std::string_view coll,
                         const BsonDocument& filter, std::optional<bool> timeseries,
                         CollKeyPacker* packer) {
  if (filter.empty()) return std::nullopt;
  for (const auto& [name, _] : filter) {
    if (!name.empty() && name[0] == '$') return std::nullopt;
  }
  auto is_ts = [&]() -> std::expected<bool, StorageError> {
    if (timeseries) return *timeseries;
    return is_timeseries(session, db, coll);
  };
  if (filter.size() == 1 && filter.begin()->first == "_id") {
    auto ts = is_ts();
    if (!ts) return std::unexpected(std::move(ts.error()));
    const auto& [name, value] = *filter.begin();
    if (!*ts) {
      auto keys = id_point_lookup_keys(value);
      if (!keys) return std::unexpected(std::move(keys.error()));
      if (*keys) {
        auto ids = natural_ids(session, db, coll, **keys, packer);
        if (!ids) return std::unexpected(std::move(ids.error()));
        return std::move(*ids);
      }
    }
  } else if (const BsonValue* id = id_with_literal_siblings(filter)) {
    auto ts = is_ts();
    if (!ts) return std::unexpected(std::move(ts.error()));
    auto keys = *ts ? std::nullopt : id_point_lookup_keys(*id).value_or(std::nullopt);
    if (keys && keys->size() == 1) {
      auto ids = natural_ids(session, db, coll, *keys, packer);
      if (!ids) return std::unexpected(std::move(ids.error()));
      return std::move(*ids);
    }
  }
  for (auto planner : {try_geo_2d_id_keys, try_geo_sphere_id_keys, try_compound_eq_id_keys}) {
    auto ids = planner(session, db, coll, filter);
    if (!ids || *ids) return ids;
  }
  if (filter.size() == 1) {
    const auto& [name, value] = *filter.begin();
    if (!field_lookup_sound(name, value)) return std::nullopt;
    auto choice = find_leading_field_index(session, db, coll, name, filter);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!*choice) return std::nullopt;
    return lookup_id_keys_via_leading_field(session, db, coll, **choice, value);
  }
  auto ids = try_compound_range_id_keys(session, db, coll, filter);
  if (!ids || *ids) return ids;
  auto residual = single_field_partial_residual_match(session, db, coll, filter);
  if (!residual) return std::unexpected(std::move(residual.error()));
  if (!*residual || !field_lookup_sound((*residual)->field, (*residual)->value)) {
    return std::nullopt;
  }
  return lookup_id_keys_via_leading_field(session, db, coll, (*residual)->choice,
                                          (*residual)->value);
}

}  // namespace morvalen_storage
