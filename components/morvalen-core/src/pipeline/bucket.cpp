// `$bucket`: documents grouped into the ranges between ascending boundaries,
// with an optional default bucket for the rest.
#include "morvalen_core/bucket.h"

#include <algorithm>
#include <cmath>
#include <optional>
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
  // Per accumulator, its argument when that is a number, which evaluates
  // to itself (the count's {$sum: 1}).
  std::vector<const BsonValue*> constants;
  accs.reserve(output.size());
  args.reserve(output.size());
  by_value.reserve(output.size());
  for (const auto& [name, spec] : output) {
    if (!spec.is_document() || spec.as_document().size() != 1) return bare();
    const auto& [op, arg] = spec.as_document().at(0);
    auto acc = new_acc(op);
    if (!acc) return std::unexpected(std::move(acc.error()));
    const bool feeds = feeds_by_value(*acc, arg);
    by_value.push_back(feeds ? plain_field_path(arg) : std::nullopt);
    constants.push_back(feeds && arg.is_number() ? &arg : nullptr);
    accs.emplace_back(name, std::move(*acc));
    args.push_back(&arg);
  }
  for (const BsonDocument* doc : docs) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    for (size_t i = 0; i < accs.size(); ++i) {
      // A present field feeds as itself; anything else (missing,
      // undefined, another expression) goes through the evaluator.
      const BsonValue* v = constants[i] != nullptr ? constants[i] : in_place(by_value[i], *doc);
      auto r = v != nullptr ? apply_acc_value(accs[i].second, *v)
                            : apply_acc(accs[i].second, *args[i], *doc, vars);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return finalize(std::move(id), accs);
}

}  // namespace bucket_detail

namespace {

// The boundaries' ranges and the bucket each value falls in.
class Ranges {
 public:
  // `bounds` are checked: one type, strictly ascending. With
  // `has_default`, the default's bucket follows the ranges' own.
  Ranges(const BsonArray& bounds, bool has_default) : bounds_(bounds), has_default_(has_default) {
    std::vector<double> exact;
    exact.reserve(bounds.size());
    for (const BsonValue& b : bounds) {
      const std::optional<double> d = exact_double(b);
      if (!d) return;
      exact.push_back(*d);
    }
    exact_ = std::move(exact);
  }

  // The bucket of `value`: its range's position, or the default's after
  // the ranges; the bare signal for a value outside them without a
  // default.
  Result<size_t> slot(const BsonValue& value) const {
    const size_t ranges = bounds_.size() - 1;
    // The boundaries are of one type and ascending, so the first one above
    // the value ends its range.
    size_t above = 0;
    const std::optional<double> d = exact_ ? exact_double(value) : std::nullopt;
    if (d) {
      // Numbers that a double holds exactly keep their order as doubles.
      above = static_cast<size_t>(std::upper_bound(exact_->begin(), exact_->end(), *d) -
                                  exact_->begin());
    } else {
      above = static_cast<size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), value,
                                                   [](const BsonValue& v, const BsonValue& bound) {
                                                     return order::cmp(v, bound) ==
                                                            std::weak_ordering::less;
                                                   }) -
                                  bounds_.begin());
    }
    if (above != 0 && above != bounds_.size()) return above - 1;
    if (!has_default_) return bare();
    return ranges;
  }

 private:
  // The value of an int32, of an int64 within 2^53 of zero and of a double
  // other than NaN: exact, so that comparing two of them as doubles
  // compares the numbers. None for every other value.
  static std::optional<double> exact_double(const BsonValue& v) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (v.is_int32()) return static_cast<double>(v.as_int32());
    if (v.is_double()) {
      const double d = v.as_double();
      if (std::isnan(d)) return std::nullopt;
      return d;
    }
    if (v.is_int64()) {
      const int64_t n = v.as_int64();
      if (n < -kExact || n > kExact) return std::nullopt;
      return static_cast<double>(n);
    }
    return std::nullopt;
  }

  const BsonArray& bounds_;
  bool has_default_;
  // The boundaries as doubles, when each is exactly one.
  std::optional<std::vector<double>> exact_;
};

// The value `groupBy` gives for a document: read in place for a plain
// field path, otherwise evaluated into `evaluated`.
Result<const BsonValue*> group_value(const BsonValue& group_by, const BsonValue* stored,
                                     const BsonDocument& doc, const BsonDocument& vars,
                                     Result<BsonValue>& evaluated) {
  if (stored != nullptr) return stored;
  evaluated = expressions::eval(group_by, expressions::EvalContext{doc, vars});
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  return &*evaluated;
}

// The buckets in two passes: every document placed first, then each
// bucket's documents accumulated in turn. This is the order in which
// failures are reported.
Result<std::vector<BsonDocument>> two_passes(const BsonValue& group_by, const Ranges& ranges,
                                             std::span<const BsonValue* const> ids,
                                             const BsonDocument& output,
                                             std::span<const BsonDocument> docs,
                                             const BsonDocument& vars) {
  std::vector<std::vector<const BsonDocument*>> members(ids.size());
  const std::optional<std::string_view> group_field = plain_field_path(group_by);
  for (const BsonDocument& doc : docs) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    Result<BsonValue> evaluated;
    auto value = group_value(group_by, in_place(group_field, doc), doc, vars, evaluated);
    if (!value) return std::unexpected(std::move(value.error()));
    auto slot = ranges.slot(**value);
    if (!slot) return std::unexpected(std::move(slot.error()));
    members[*slot].push_back(&doc);
  }
  std::vector<BsonDocument> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (members[i].empty()) continue;
    auto d = bucket_detail::accumulate(*ids[i], output, members[i], vars);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// The accumulators of an `output`, parsed once, and the field each one
// reads in place.
struct OutputPlan {
  // The empty state of each accumulator, by output name: what a bucket
  // starts from when its first document arrives.
  std::vector<std::pair<std::string, Acc>> fresh;
  std::vector<const BsonValue*> args;
  // Per accumulator, the position in `paths` of the field it reads by
  // value; kEvaluated when it goes through the evaluator.
  std::vector<size_t> read;
  // Per accumulator, its argument when that is a number, which evaluates
  // to itself (the count's {$sum: 1}); null otherwise.
  std::vector<const BsonValue*> constants;
  // The distinct plain field paths read in place, `groupBy`'s first when
  // it is one: each is looked up once per document.
  std::vector<std::string_view> paths;
  // Per path, whether it names a top-level field, which is looked up
  // directly.
  std::vector<bool> top_level;

  static constexpr size_t kEvaluated = static_cast<size_t>(-1);

  size_t path_slot(std::string_view path) {
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i] == path) return i;
    }
    paths.push_back(path);
    top_level.push_back(path.find('.') == std::string_view::npos);
    return paths.size() - 1;
  }
};

// The plan of `output` beside a `groupBy` that is the plain field path
// `group_field` (its path then comes first); none when an entry is not a
// one-field document naming an accumulator this core runs.
std::optional<OutputPlan> plan_output(const BsonDocument& output,
                                      const std::optional<std::string_view>& group_field) {
  OutputPlan plan;
  if (group_field) plan.path_slot(*group_field);
  plan.fresh.reserve(output.size());
  for (const auto& [name, spec] : output) {
    if (!spec.is_document() || spec.as_document().size() != 1) return std::nullopt;
    const auto& [op, arg] = spec.as_document().at(0);
    auto acc = new_acc(op);
    if (!acc) return std::nullopt;
    const bool feeds = feeds_by_value(*acc, arg);
    const std::optional<std::string_view> field = feeds ? plain_field_path(arg) : std::nullopt;
    plan.read.push_back(field ? plan.path_slot(*field) : OutputPlan::kEvaluated);
    plan.constants.push_back(feeds && arg.is_number() ? &arg : nullptr);
    plan.fresh.emplace_back(name, std::move(*acc));
    plan.args.push_back(&arg);
  }
  return plan;
}

constexpr size_t kPollEvery = 64;

// The buckets in one pass, each document fed to its bucket's accumulators
// as it is placed, and each field read once per document. None when an
// accumulator fails: the two passes then report what they report, which
// may be a later document's placement.
std::optional<Result<std::vector<BsonDocument>>> one_pass(
    const BsonValue& group_by, const Ranges& ranges, std::span<const BsonValue* const> ids,
    const OutputPlan& plan, bool group_in_place, std::span<const BsonDocument> docs,
    const BsonDocument& vars) {
  std::vector<std::optional<std::vector<std::pair<std::string, Acc>>>> buckets(ids.size());
  std::vector<const BsonValue*> values(plan.paths.size());
  size_t polled = 0;
  for (const BsonDocument& doc : docs) {
    // A poll per batch of documents: each document costs only a few
    // lookups here.
    if (polled++ % kPollEvery == 0) {
      if (auto stop = interrupt::poll_error(); !stop) {
        return std::unexpected(std::move(stop.error()));
      }
    }
    for (size_t i = 0; i < plan.paths.size(); ++i) {
      if (plan.top_level[i]) {
        // As in_place: a present value other than undefined.
        const BsonValue* v = doc.get(plan.paths[i]);
        values[i] = v != nullptr && !v->is_undefined() ? v : nullptr;
      } else {
        values[i] = in_place(std::optional<std::string_view>(plan.paths[i]), doc);
      }
    }
    Result<BsonValue> evaluated;
    // `groupBy` read in place is the first path; a path that meets an
    // array or lacks a value is evaluated as in the two passes.
    auto value = group_value(group_by, group_in_place ? values[0] : nullptr, doc, vars, evaluated);
    if (!value) return std::unexpected(std::move(value.error()));
    auto slot = ranges.slot(**value);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto& accs = buckets[*slot];
    if (!accs) accs.emplace(plan.fresh);
    for (size_t i = 0; i < accs->size(); ++i) {
      // A present field feeds as itself; anything else (missing,
      // undefined, another expression) goes through the evaluator.
      const BsonValue* v = plan.constants[i] != nullptr             ? plan.constants[i]
                           : plan.read[i] == OutputPlan::kEvaluated ? nullptr
                                                                    : values[plan.read[i]];
      auto r = v != nullptr ? apply_acc_value((*accs)[i].second, *v)
                            : apply_acc((*accs)[i].second, *plan.args[i], doc, vars);
      if (!r) return std::nullopt;
    }
  }
  std::vector<BsonDocument> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!buckets[i]) continue;
    auto d = finalize(*ids[i], *buckets[i]);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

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

  const Ranges ranges(bounds, def != nullptr);
  const std::optional<std::string_view> group_field = plain_field_path(*group_by);
  if (auto plan = plan_output(*output, group_field)) {
    if (auto done = one_pass(*group_by, ranges, ids, *plan, group_field.has_value(), docs, vars)) {
      return std::move(*done);
    }
  }
  return two_passes(*group_by, ranges, ids, *output, docs, vars);
}

}  // namespace morvalen_core::group
