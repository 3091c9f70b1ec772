// `$bucket`: documents grouped into the ranges between ascending boundaries,
// with an optional default bucket for the rest.
#include "morvalen_core/bucket.h"

#include <algorithm>
#include <unordered_set>

#include "bucket_internal.h"
#include "group_internal.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/group.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/order.h"

namespace morvalen_core::group {
namespace {

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// Numbers of the four kinds count as one type.
bool same_type(const BsonValue& a, const BsonValue& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// Checks the boundaries: one type, strictly ascending by the range order.
Result<void> check_boundaries(const BsonArray& bounds) {
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (!same_type(bounds[i], bounds[i + 1])) return bare();
    auto o = expressions::py_order(bounds[i], bounds[i + 1]);
    if (!o) return std::unexpected(std::move(o.error()));
    if (*o != std::partial_ordering::less) return bare();
  }
  return {};
}

// A default must lie outside the boundaries' span: below the first, at or
// above the last, or not comparable with them at all.
Result<void> check_default(const BsonValue& def, const BsonArray& bounds) {
  auto first = expressions::py_order(def, bounds.front());
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = expressions::py_order(def, bounds.back());
  if (!last) return std::unexpected(std::move(last.error()));
  if (*first != std::partial_ordering::less && *last == std::partial_ordering::less) return bare();
  return {};
}

}  // namespace

namespace bucket_detail {

const BsonDocument& default_output() {
  static const BsonDocument kCount{{"count", BsonValue(BsonDocument{{"$sum", BsonValue(1)}})}};
  return kCount;
}

Result<BsonDocument> accumulate(BsonValue id, const BsonDocument& output,
                                std::span<const BsonDocument* const> docs,
                                const BsonDocument& vars) {
  std::vector<std::pair<std::string, Acc>> accs;
  std::vector<const BsonValue*> args;
  // Per accumulator: the field it reads by value, when it reads only that.
  std::vector<std::optional<std::string_view>> by_value;
  accs.reserve(output.size());
  args.reserve(output.size());
  by_value.reserve(output.size());
  for (const auto& [name, spec] : output) {
    if (!spec.is_document() || spec.as_document().size() != 1) return bare();
    const auto& [op, arg] = spec.as_document().at(0);
    auto acc = new_acc(op);
    if (!acc) return std::unexpected(std::move(acc.error()));
    by_value.push_back(feeds_by_value(*acc, arg) ? plain_field_path(arg) : std::nullopt);
    accs.emplace_back(name, std::move(*acc));
    args.push_back(&arg);
  }
  for (const BsonDocument* doc : docs) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    for (size_t i = 0; i < accs.size(); ++i) {
      // A present field feeds as itself; anything else (missing,
      // undefined, another expression) goes through the evaluator.
      const BsonValue* v = in_place(by_value[i], *doc);
      auto r = v != nullptr ? apply_acc_value(accs[i].second, *v)
                            : apply_acc(accs[i].second, *args[i], *doc, vars);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return finalize(std::move(id), accs);
}

}  // namespace bucket_detail

Result<std::vector<BsonDocument>> bucket_stage(const BsonValue& spec,
                                               std::span<const BsonDocument> docs,
                                               const BsonDocument& vars) {
  if (!spec.is_document()) return bare();
  const BsonDocument& s = spec.as_document();
  const BsonValue* group_by = s.get("groupBy");
  const BsonValue* boundaries = s.get("boundaries");
  if (group_by == nullptr || group_by->is_null() || boundaries == nullptr ||
      !boundaries->is_array() || boundaries->as_array().size() < 2) {
    return bare();
  }
  const BsonArray& bounds = boundaries->as_array();
  if (auto r = check_boundaries(bounds); !r) return std::unexpected(std::move(r.error()));
  const BsonValue* def = s.get("default");
  if (def != nullptr && def->is_null()) def = nullptr;
  if (def != nullptr) {
    if (auto r = check_default(*def, bounds); !r) return std::unexpected(std::move(r.error()));
  }
  const BsonDocument* output = &bucket_detail::default_output();
  if (const BsonValue* o = s.get("output")) {
    if (!o->is_document()) return bare();
    if (!o->as_document().empty()) output = &o->as_document();
  }

  // One bucket per range, then the default; their keys must differ.
  std::vector<const BsonValue*> ids;
  ids.reserve(bounds.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) ids.push_back(&bounds[i]);
  if (def != nullptr) ids.push_back(def);
  std::unordered_set<GKey, GKeyHash> keys;
  for (const BsonValue* id : ids) {
    auto key = gkey(*id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!keys.insert(std::move(*key)).second) return bare();
  }

  std::vector<std::vector<const BsonDocument*>> members(ids.size());
  const std::optional<std::string_view> group_field = plain_field_path(*group_by);
  for (const BsonDocument& doc : docs) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    const BsonValue* stored = in_place(group_field, doc);
    Result<BsonValue> evaluated;
    if (stored == nullptr) {
      evaluated = expressions::eval(*group_by, expressions::EvalContext{doc, vars});
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
    }
    const BsonValue& value = stored != nullptr ? *stored : *evaluated;
    // The boundaries are of one type and ascending, so the first one above
    // the value ends its range.
    auto above = std::upper_bound(bounds.begin(), bounds.end(), value,
                                  [](const BsonValue& v, const BsonValue& bound) {
                                    return order::cmp(v, bound) == std::weak_ordering::less;
                                  });
    size_t slot = ids.size();
    if (above != bounds.begin() && above != bounds.end()) {
      slot = static_cast<size_t>(above - bounds.begin()) - 1;
    }
    if (slot == ids.size()) {
      if (def == nullptr) return bare();
      slot = ids.size() - 1;
    }
    members[slot].push_back(&doc);
  }

  std::vector<BsonDocument> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (members[i].empty()) continue;
    auto d = bucket_detail::accumulate(*ids[i], *output, members[i], vars);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace morvalen_core::group
