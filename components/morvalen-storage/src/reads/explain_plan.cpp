/*
 * Chooses the index scan to report for a query as an IxscanPlan: index name, key pattern, scan
 * direction, and whether index order already gives the sort. explain_plan_with opens one session
 * for all the lookups, reduces a usable single-field sort to a field and direction, then lets the
 * first of these that is present decide: hint, non-empty filter, single-field sort, multi-field
 * sort. An empty optional means there is no index scan to report. Storage errors are passed up to
 * the caller, except a bad hint, which also gives an empty result.
 */
#include "morvalen_storage/explain_plan.h"

#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/planner.h"
#include "morvalen_storage/reads.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

IxscanPlan make_ixscan_plan(std::string index, const BsonDocument& key_pattern,
                            std::optional<std::string_view> sort_field, int32_t sort_direction) {
  IxscanPlan plan;
  plan.index = std::move(index);
  if (sort_field && sort_direction != 0) {
    if (const BsonValue* v = key_pattern.get(*sort_field)) {
      // The scan turns backward when the key's direction differs from the requested one: key {a:
      // -1} with sort {a: 1} is "backward". Otherwise the plan keeps its default direction.
      if (auto dir = direction_of(*v); dir && *dir != sort_direction) plan.direction = "backward";
    }
  }
  // Only the leading key counts: {a: 1, b: 1} gives the order for a sort on a, but not for one on
  // b. The empty check guards at(0).
  plan.sorted_by_index =
      sort_field && !key_pattern.empty() && key_pattern.at(0).first == *sort_field;
  plan.key_pattern = key_pattern;
  return plan;
}

namespace {

using Plan = std::expected<std::optional<IxscanPlan>, StorageError>;

// Tells whether a single-field condition can be reported as a scan on that field. A plain value
// counts as equality, while a document must consist wholly of the listed operators: {$gt: 1, $lt:
// 5} passes, {$gt: 1, $ne: 3} and the literal {x: 1} do not.
bool is_served_leading_value(std::string_view field, const BsonValue& v) {
  if (!field_lookup_sound(field, v)) return false;
  // Must come before the general regex rejection, or regexes with a prefix would be refused too.
  if (regex_prefix_of(v)) return true;
  if (v.get_if<morvalen_core::BsonRegex>() != nullptr) return false;
  const auto* d = v.get_if<BsonDocument>();
  if (d == nullptr) return true;
  if (d->empty()) return false;
  for (const auto& [op, _] : *d) {
    if (op != "$eq" && op != "$gt" && op != "$lt" && op != "$in" && op != "$gte" && op != "$lte") {
      return false;
    }
  }
  return true;
}

// The outer expected carries failure and the inner optional absence, so an index without a key
// spec gives an empty plan, not an error.
Plan plan_for(morvalen_wt::Session& s, std::string_view db, std::string_view coll,
              std::string_view index, std::optional<std::string_view> field, int32_t dir) {
  auto key = key_spec_for(s, db, coll, index);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  return make_ixscan_plan(std::string(index), **key, field, dir);
}

IxscanPlan id_plan(std::optional<std::string_view> field, int32_t dir) {
  IxscanPlan plan;
  plan.index = std::string(kIdIndexName);
  plan.key_pattern.append("_id", BsonValue(int32_t{1}));
  const bool on_id = field && *field == "_id";
  plan.direction = on_id && dir == -1 ? "backward" : "forward";
  plan.sorted_by_index = on_id;
  return plan;
}

IxscanPlan geo_plan(std::string index, const std::string& field, const char* kind,
                    std::optional<std::string_view> sort_field, int32_t dir) {
  BsonDocument key;
  key.append(field, BsonValue(std::string(kind)));
  return make_ixscan_plan(std::move(index), key, sort_field, dir);
}

// The filter must not be empty, since its first entry is dereferenced. Steps run in order and the
// first match wins.
Plan pick_index_for_filter(morvalen_wt::Session& s, std::string_view db, std::string_view coll,
                           const BsonDocument& filter, std::optional<std::string_view> field,
                           int32_t dir) {
  // One top-level operator ends the search, even beside plain fields, as in {a: 1, $or: [...]}.
  for (const auto& [name, _] : filter) {
    if (!name.empty() && name[0] == '$') return std::nullopt;
  }
  const std::string& first = filter.begin()->first;
  if (filter.size() == 1) {
    auto ts = is_timeseries(s, db, coll);
    if (!ts) return std::unexpected(std::move(ts.error()));
    if (!*ts && first == "_id") {
      auto keys = id_point_lookup_keys(*filter.get("_id"));
      if (!keys) return std::unexpected(std::move(keys.error()));
      if (*keys) return id_plan(field, dir);
    }
  }
  // The keys only show that the 2d lookup applies; the index name still has to be fetched. If
  // either is absent, the search goes on.
  auto g2 = try_geo_2d_id_keys(s, db, coll, filter);
  if (!g2) return std::unexpected(std::move(g2.error()));
  if (*g2) {
    auto idx = geo_2d_for(s, db, coll, first);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (*idx) return geo_plan((*idx)->first, first, "2d", field, dir);
  }
  auto gs = try_geo_sphere_id_keys(s, db, coll, filter);
  if (!gs) return std::unexpected(std::move(gs.error()));
  if (*gs) {
    auto idx = geo_sphere_for(s, db, coll, first);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (*idx) return geo_plan((*idx)->first, first, "2dsphere", field, dir);
  }
  // One document, regex or unsound value rules out the equality step for the whole filter: {a: 1,
  // b: {$gt: 2}} goes on to the range step, while {a: 1, b: 2} tries equality first.
  bool any_doc = false;
  for (const auto& [name, v] : filter) {
    any_doc = any_doc || v.is_document() || v.get_if<morvalen_core::BsonRegex>() != nullptr ||
              !field_lookup_sound(name, v);
  }
  if (!any_doc) {
    auto eq = pick_compound_eq_index(s, db, coll, filter);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (*eq) return make_ixscan_plan((*eq)->first, (*eq)->second, field, dir);
  }
  // A single-field filter is settled here either way and does not reach the range or partial-index
  // steps.
  if (filter.size() == 1) {
    auto choice = find_leading_field_index(s, db, coll, first, filter);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!*choice || !is_served_leading_value(first, filter.begin()->second)) return std::nullopt;
    return plan_for(s, db, coll, (*choice)->index, field, dir);
  }
  auto range = pick_compound_range_index(s, db, coll, filter);
  if (!range) return std::unexpected(std::move(range.error()));
  if (*range) return make_ixscan_plan((*range)->first, (*range)->second, field, dir);
  auto residual = single_field_partial_residual_match(s, db, coll, filter);
  if (!residual) return std::unexpected(std::move(residual.error()));
  // Soundness is checked again because an unsound value earlier only skipped the equality step.
  if (*residual && field_lookup_sound((*residual)->field, (*residual)->value)) {
    return plan_for(s, db, coll, (*residual)->choice.index, field, dir);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<IxscanPlan>, StorageError> Storage::explain_plan_with(
    std::string_view db, std::string_view coll, const BsonDocument& filter,
    const std::optional<BsonDocument>& sort, const std::optional<Hint>& hint) {
  auto session = conn().open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  morvalen_wt::Session& s = *session;

  // field views the name held in sort, and dir is nonzero exactly when field is set. Sorts on
  // several fields leave both unset.
  std::optional<std::string_view> field;
  int32_t dir = 0;
  if (sort && sort->size() == 1) {
    const auto& [name, value] = *sort->begin();
    auto d = direction_of(value);
    if ((name.empty() || name[0] != '$') && d && (*d == 1 || *d == -1)) {
      field = name;
      dir = *d;
    }
  }

  if (hint) {
    auto resolved = resolve_hint(s, db, coll, *hint);
    if (!resolved) {
      if (resolved.error().is<StorageError::BadHint>()) return std::nullopt;
      return std::unexpected(std::move(resolved.error()));
    }
    // These cases all return, so the filter has no say once a hint resolves.
    switch (resolved->kind) {
      case ResolvedHint::Kind::NaturalForward:
      case ResolvedHint::Kind::NaturalReverse:
        return std::nullopt;
      case ResolvedHint::Kind::IdIndex:
        return id_plan(field, dir);
      case ResolvedHint::Kind::Index:
        return plan_for(s, db, coll, resolved->index, field, dir);
    }
  }
  // A multi-field sort is therefore considered only when the filter is empty.
  if (!filter.empty()) return pick_index_for_filter(s, db, coll, filter, field, dir);

  if (field) {
    auto choice = find_leading_field_index(s, db, coll, *field, filter);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!*choice) return std::nullopt;
    return plan_for(s, db, coll, (*choice)->index, field, dir);
  }
  if (sort) {
    auto spec = multi_sort_spec(&*sort);
    if (spec && spec->size() >= 2) {
      auto pick = compound_index_for_sort(s, db, coll, *spec);
      if (!pick) return std::unexpected(std::move(pick.error()));
      if (!*pick) return std::nullopt;
      auto key = key_spec_for(s, db, coll, (*pick)->first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return std::nullopt;
      // Built directly because make_ixscan_plan judges order by one sort field, whereas this index
      // was picked for the whole sort.
      IxscanPlan plan{(*pick)->first, **key, (*pick)->second ? "backward" : "forward", true};
      return plan;
    }
  }
  return std::nullopt;
}

}  // namespace morvalen_storage
