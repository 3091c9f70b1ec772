// `$densify` over numeric sequences.
#include "morvalen_core/densify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "morvalen_core/group.h"
#include "morvalen_core/numeric.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::densify {
namespace {

// Fills the gaps in a numeric field by walking a grid from a lower to an upper value and creating
// documents for grid points that have none. densify_stage parses the spec, groups the documents
// into partitions, sorts each by the field and passes it to densify_partition; with no documents
// but explicit bounds it uses fill_range. Numbers travel as Num, a 128-bit integer or a double, so
// integer walks stay exact. The walk includes its lower end and excludes its upper one.
// Unsupported input and exceeded limits end in the bare fallback signal.
constexpr size_t kMaxGenerated = 1000000;
// Checked against the width of explicit bounds divided by the step, so that an oversized range is
// refused before any document is built.
constexpr double kMaxSpanSteps = 1000000;

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// Brings both forms of Num to one representation, letting an integer and a double be compared or
// hashed without first rounding the integer.
numeric::NumVal canonical(const Num& n) {
  if (const auto* i = std::get_if<__int128>(&n)) return numeric::from_int(*i);
  return numeric::from_f64(std::get<double>(n));
}

// A canonical number as hashable text.
std::string set_key(const Num& n) {
  const numeric::NumVal v = canonical(n);
  std::string key;
  key += static_cast<char>(v.kind);
  key += static_cast<char>(v.sign);
  key += v.digits;
  key += std::to_string(v.exp);
  return key;
}

// Integers beyond 2^53 may be rounded here, so this is for mixed arithmetic and limits, not for
// comparing values.
double as_double(const Num& n) {
  if (const auto* i = std::get_if<__int128>(&n)) return static_cast<double>(*i);
  return std::get<double>(n);
}

// Two integers add exactly; one double makes the sum a double. Starting at the integer 1 with step
// 0.5, the walk is in doubles from its second value on.
Num add(const Num& a, const Num& b) {
  const auto* ia = std::get_if<__int128>(&a);
  const auto* ib = std::get_if<__int128>(&b);
  if (ia && ib) return *ia + *ib;
  return as_double(a) + as_double(b);
}

bool less(const Num& a, const Num& b) { return cmp(a, b) == std::partial_ordering::less; }

// The BSON value of a generated number: whole numbers as int32 or int64
// where they fit, other doubles as they are; no value beyond int64.
std::optional<BsonValue> to_bson(const Num& n) {
  __int128 whole = 0;
  if (const auto* i = std::get_if<__int128>(&n)) {
    whole = *i;
  } else {
    const double d = std::get<double>(n);
    // Infinity equals its own truncation, so it needs a separate test to keep it away from the
    // integer cast.
    if (std::isinf(d) || d != std::trunc(d)) return BsonValue(d);
    // Beyond 2^127 a double does not fit the integer; it is out of range.
    if (std::fabs(d) >= 1.7e38) return std::nullopt;
    whole = static_cast<__int128>(d);
  }
  // The narrowest type wins whatever form the number had: a walk 1, 1.5, 2 is stored as int32,
  // double, int32.
  if (whole >= std::numeric_limits<int32_t>::min() &&
      whole <= std::numeric_limits<int32_t>::max()) {
    return BsonValue(static_cast<int32_t>(whole));
  }
  if (whole >= std::numeric_limits<int64_t>::min() &&
      whole <= std::numeric_limits<int64_t>::max()) {
    return BsonValue(static_cast<int64_t>(whole));
  }
  return std::nullopt;
}

Result<BsonDocument> generated(std::string_view field, const Num& value,
                               const BsonDocument& templ) {
  auto v = to_bson(value);
  if (!v) return bare();
  // The densified field is set after the template is copied, so it replaces a template value at
  // the same field.
  BsonDocument doc = templ;
  doc.set(field, std::move(*v));
  return doc;
}

// The next grid value; the bare signal when the step no longer moves a
// double walk forward, which would otherwise never end.
Result<Num> step_forward(const Num& cur, const Num& step) {
  // For example, 1e16 plus 1 as doubles is 1e16 again, so the walk would stand still.
  Num next = add(cur, step);
  if (!less(cur, next)) return bare();
  return next;
}

// The step is above zero once parse_spec has succeeded. Without explicit bounds, densify_stage
// uses the first and last values of the partition at hand.
struct Spec {
  std::string field;
  Num step;
  std::optional<std::pair<Num, Num>> bounds;  // explicit bounds
  std::vector<std::string> partition_by;
};

// A number that is not a boolean.
std::optional<Num> plain_num(const BsonValue& v) {
  // num_of reads booleans as 0 and 1, which is accepted for document values but not for the step
  // or bounds.
  if (v.is_bool()) return std::nullopt;
  return num_of(v);
}

Result<Spec> parse_spec(const BsonValue& spec) {
  if (!spec.is_document()) return bare();
  const BsonDocument& s = spec.as_document();
  Spec out;
  const BsonValue* field = s.get("field");
  if (field == nullptr || !field->is_string()) return bare();
  out.field = field->as_string();
  const BsonValue* range = s.get("range");
  if (range == nullptr || !range->is_document()) return bare();
  const BsonDocument& r = range->as_document();
  if (const BsonValue* unit = r.get("unit"); unit != nullptr && !unit->is_null()) return bare();
  const BsonValue* step_value = r.get("step");
  if (step_value == nullptr) return bare();
  auto step = plain_num(*step_value);
  // A zero or negative step would never bring the walk to its upper end.
  if (!step || !less(__int128{0}, *step)) return bare();
  out.step = *step;
  if (const BsonValue* b = r.get("bounds"); b != nullptr && !b->is_null()) {
    if (b->is_string()) {
      if (b->as_string() != "full" && b->as_string() != "partition") return bare();
    } else if (b->is_array()) {
      const BsonArray& arr = b->as_array();
      if (arr.size() != 2) return bare();
      auto lower = plain_num(arr[0]);
      auto upper = plain_num(arr[1]);
      if (!lower || !upper || !less(*lower, *upper)) return bare();
      // Bounds 0 to 3000000 with step 2 make 1500000 steps and are refused. Rounding in the
      // doubles does not matter for a limit this coarse.
      if ((as_double(*upper) - as_double(*lower)) / as_double(out.step) > kMaxSpanSteps) {
        return bare();
      }
      out.bounds.emplace(*lower, *upper);
    } else {
      return bare();
    }
  }
  if (const BsonValue* p = s.get("partitionByFields"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return bare();
    for (const BsonValue& f : p->as_array()) {
      if (!f.is_string()) return bare();
      out.partition_by.push_back(f.as_string());
    }
  }
  return out;
}

const BsonValue& value_at(const BsonDocument& doc, std::string_view path) {
  // Static so that the returned reference stays valid after the call. A document without the path
  // thus shares a partition with others that lack it.
  static const BsonValue kNull;
  const BsonValue* v = paths::get_path(doc, path);
  return v != nullptr ? *v : kNull;
}

struct Partition {
  Documents docs;
};

}  // namespace

std::optional<Num> num_of(const BsonValue& v) {
  if (v.is_double()) {
    // NaN has no place in an order and would break the sort and the walk.
    if (std::isnan(v.as_double())) return std::nullopt;
    return Num(v.as_double());
  }
  // The 128-bit form leaves room for adding a step to a value near the int64 limits without
  // overflow.
  if (v.is_int32()) return Num(__int128{v.as_int32()});
  if (v.is_int64()) return Num(__int128{v.as_int64()});
  if (v.is_bool()) return Num(__int128{v.as_bool() ? 1 : 0});
  return std::nullopt;
}

std::partial_ordering cmp(const Num& a, const Num& b) {
  const auto* ia = std::get_if<__int128>(&a);
  const auto* ib = std::get_if<__int128>(&b);
  if (ia && ib) return *ia <=> *ib;
  if (!ia && !ib) return std::get<double>(a) <=> std::get<double>(b);
  // Converting the integer to double instead would make 9007199254740993 equal to
  // 9007199254740992.0.
  return numeric::cmp(canonical(a), canonical(b));
}

Result<Documents> fill_range(std::string_view field, const Num& lower, const Num& upper,
                             const Num& step, const BsonDocument& templ) {
  Documents out;
  // Lower 0, upper 10 and step 4 give 0, 4 and 8.
  for (Num cur = lower; less(cur, upper);) {
    if (out.size() >= kMaxGenerated) return bare();
    auto doc = generated(field, cur, templ);
    if (!doc) return std::unexpected(std::move(doc.error()));
    out.push_back(std::move(*doc));
    auto next = step_forward(cur, step);
    if (!next) return std::unexpected(std::move(next.error()));
    cur = *next;
  }
  return out;
}

Result<Documents> densify_partition(std::string_view field,
                                    std::vector<std::pair<Num, BsonDocument>> pairs,
                                    const Num& lower, const Num& upper, const Num& step,
                                    const BsonDocument& templ) {
  // Holds the values of all documents, including those the walk cannot reach in order, so that no
  // grid point is generated twice over an existing one. The pairs must arrive sorted ascending.
  std::unordered_set<std::string> present;
  for (const auto& pair : pairs) present.insert(set_key(pair.first));
  Documents out;
  size_t next = 0;
  for (Num cur = lower; less(cur, upper);) {
    if (out.size() >= kMaxGenerated) return bare();
    // `next` advances only on an exact match. A value off the grid, or a repeated one, holds it in
    // place, and the documents from there on come out after the walk. Values 0, 3, 4 with step 2
    // and upper 4 give 0, a generated 2, then 3 and 4.
    if (next < pairs.size() && cmp(pairs[next].first, cur) == std::partial_ordering::equivalent) {
      out.push_back(std::move(pairs[next].second));
      ++next;
    } else if (!present.contains(set_key(cur))) {
      auto doc = generated(field, cur, templ);
      if (!doc) return std::unexpected(std::move(doc.error()));
      out.push_back(std::move(*doc));
    }
    auto advanced = step_forward(cur, step);
    if (!advanced) return std::unexpected(std::move(advanced.error()));
    cur = *advanced;
  }
  // This also delivers documents at or above the upper end, such as the partition's largest value,
  // which the walk itself leaves out.
  for (; next < pairs.size(); ++next) out.push_back(std::move(pairs[next].second));
  return out;
}

Result<Documents> densify_stage(const BsonValue& spec_value, Documents documents) {
  auto spec = parse_spec(spec_value);
  if (!spec) return std::unexpected(std::move(spec.error()));
  if (documents.empty()) {
    // Without documents or bounds there is no range to fill.
    if (!spec->bounds) return Documents{};
    return fill_range(spec->field, spec->bounds->first, spec->bounds->second, spec->step,
                      BsonDocument{});
  }

  // Partitions in the order of their first document.
  std::vector<Partition> partitions;
  // Maps a partition key to its position in partitions. With no partition fields the key is empty
  // and all documents share one partition.
  std::unordered_map<std::string, size_t> index;
  for (BsonDocument& doc : documents) {
    std::string key;
    for (const std::string& path : spec->partition_by) {
      auto k = group::gkey(value_at(doc, path));
      if (!k) return std::unexpected(std::move(k.error()));
      // Length-prefixed so that the keys of several fields cannot run together.
      key += std::to_string(k->bytes().size());
      key += ':';
      key += k->bytes();
    }
    // The size is taken before the new partition is appended, so it is exactly the position that
    // partition will get.
    auto [it, inserted] = index.try_emplace(std::move(key), partitions.size());
    if (inserted) partitions.emplace_back();
    partitions[it->second].docs.push_back(std::move(doc));
  }

  Documents out;
  for (Partition& part : partitions) {
    std::vector<std::pair<Num, BsonDocument>> pairs;
    for (BsonDocument& doc : part.docs) {
      const BsonValue* v = paths::get_path(doc, spec->field);
      // Documents without a value take no part in the walk and precede their partition's densified
      // documents in the output.
      if (v == nullptr || v->is_null() || v->is_undefined()) {
        out.push_back(std::move(doc));
        continue;
      }
      auto n = num_of(*v);
      if (!n) return bare();
      pairs.emplace_back(*n, std::move(doc));
    }
    // A partition without a single number gets no generated documents, even when bounds are
    // explicit.
    if (pairs.empty()) continue;
    // Stability keeps documents with equal values in their input order.
    std::ranges::stable_sort(pairs,
                             [](const auto& a, const auto& b) { return less(a.first, b.first); });
    // Generated documents carry the partition fields and the densified field, nothing else. The
    // template, like the two limits below, must be taken from the pairs before they are moved
    // away.
    BsonDocument templ;
    for (const std::string& path : spec->partition_by) {
      templ.set(path, value_at(pairs.front().second, path));
    }
    const Num lower = spec->bounds ? spec->bounds->first : pairs.front().first;
    const Num upper = spec->bounds ? spec->bounds->second : pairs.back().first;
    auto dense = densify_partition(spec->field, std::move(pairs), lower, upper, spec->step, templ);
    if (!dense) return std::unexpected(std::move(dense.error()));
    for (BsonDocument& d : *dense) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace morvalen_core::densify
