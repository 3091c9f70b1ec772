// The n-element and top/bottom accumulators: every input of the group is
// kept, and the selection sorts once when the output is built.
#include <algorithm>
#include <cmath>
#include <limits>

#include "group_internal.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::group {
namespace {

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// The count of an `n` expression for this document; the bare signal for a
// value that is not a whole number of at least 1.
Result<int64_t> eval_n(const BsonValue& expr, const BsonDocument& doc, const BsonDocument& vars) {
  // Accepts int32, int64 and whole finite doubles: 3.0 counts as 3, while 2.5, NaN and decimals
  // give the bare signal. An error from the evaluation itself is passed on unchanged.
  auto v = expressions::eval(expr, expressions::EvalContext{doc, vars});
  if (!v) return std::unexpected(std::move(v.error()));
  int64_t n = 0;
  if (v->is_int32()) {
    n = v->as_int32();
  } else if (v->is_int64()) {
    n = v->as_int64();
  } else if (v->is_double() && std::isfinite(v->as_double()) &&
             std::trunc(v->as_double()) == v->as_double()) {
    // Converting a double outside the int64 range is undefined behaviour, so such values are
    // saturated first: 1e19 becomes the int64 maximum. 2^63 itself is already too large, hence >=,
    // while -2^63 still fits, hence <. Negative results then fail the n < 1 test.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double d = v->as_double();
    n = d >= kLimit   ? std::numeric_limits<int64_t>::max()
        : d < -kLimit ? std::numeric_limits<int64_t>::min()
                      : static_cast<int64_t>(d);
  } else {
    return bare();
  }
  if (n < 1) return bare();
  return n;
}

// Caps n at the number of elements: n = 2 of 3 gives 2, n = 5 of 3 gives 3, and n below 1 gives 0.
// Callers rely on the cap for their iterator arithmetic.
size_t take_count(int64_t n, size_t size) {
  return n > 0 && static_cast<uint64_t>(n) < size ? static_cast<size_t>(n) : (n > 0 ? size : 0);
}

bool is_minus_one(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == -1) || (v.is_int64() && v.as_int64() == -1);
}

}  // namespace

// n is evaluated anew for each document and overwrites acc.n, so the last document's count is the
// one that stays. A failure at either expression returns before anything is added to acc.values.
Result<void> apply_nelem(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                         const BsonDocument& vars) {
  if (!arg.is_document()) return bare();
  const BsonValue* n_expr = arg.as_document().get("n");
  if (n_expr == nullptr) return bare();
  auto n = eval_n(*n_expr, doc, vars);
  if (!n) return std::unexpected(std::move(n.error()));
  acc.n = *n;
  const BsonValue* input = arg.as_document().get("input");
  if (input == nullptr) return bare();
  auto v = expressions::eval(*input, expressions::EvalContext{doc, vars});
  if (!v) return std::unexpected(std::move(v.error()));
  // An operator's missing marker reads as null, as a missing field does.
  acc.values.push_back(v->is_undefined() ? BsonValue() : std::move(*v));
  return {};
}

Result<void> apply_top_bottom(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                              const BsonDocument& vars) {
  if (!arg.is_document()) return bare();
  const BsonDocument& spec = arg.as_document();
  const bool wants_n = acc.kind == AccKind::kTopN || acc.kind == AccKind::kBottomN;
  const BsonValue* n_expr = spec.get("n");
  // The presence of n must match the kind: $topN without n is refused, and so is $top with one.
  if ((n_expr != nullptr) != wants_n) return bare();
  const BsonValue* sort_by = spec.get("sortBy");
  if (sort_by == nullptr || !sort_by->is_document()) return bare();
  const BsonValue* output = spec.get("output");
  if (output == nullptr) return bare();
  if (wants_n) {
    auto n = eval_n(*n_expr, doc, vars);
    if (!n) return std::unexpected(std::move(n.error()));
    acc.n = *n;
  } else {
    // The single forms take the front or back entry in topn_result, which does not read n for
    // them.
    acc.n = 1;
  }
  // Directions are recorded once, from the first document to get here. Position i of descending
  // belongs to position i of each entry's key, as both loops walk sortBy in the same order.
  if (!acc.has_directions) {
    // Only an integer -1 sorts descending; -1.0 and every other value ascend.
    for (const auto& [field, dir] : sort_by->as_document()) {
      acc.descending.push_back(is_minus_one(dir));
    }
    acc.has_directions = true;
  }
  TopEntry entry;
  entry.key.reserve(sort_by->as_document().size());
  for (const auto& [field, dir] : sort_by->as_document()) {
    const BsonValue* found = paths::get_path(doc, field);
    // A missing sort field becomes a null key part, so every key has one part per sortBy field.
    entry.key.push_back(found != nullptr ? *found : BsonValue());
  }
  auto v = expressions::eval(*output, expressions::EvalContext{doc, vars});
  if (!v) return std::unexpected(std::move(v.error()));
  entry.output = v->is_undefined() ? BsonValue() : std::move(*v);
  // Added only after the output has evaluated, so a failing document leaves no entry behind.
  acc.entries.push_back(std::move(entry));
  return {};
}

Result<BsonValue> nelem_result(NElemMode mode, int64_t n, BsonArray values) {
  // The first and last forms keep nulls and arrival order: the last 2 of [1, null, 3] are [null,
  // 3].
  if (mode == NElemMode::kFirstN || mode == NElemMode::kLastN) {
    const auto k = static_cast<ptrdiff_t>(take_count(n, values.size()));
    if (mode == NElemMode::kFirstN) return BsonValue(BsonArray(values.begin(), values.begin() + k));
    return BsonValue(BsonArray(values.end() - k, values.end()));
  }
  BsonArray kept;
  kept.reserve(values.size());
  for (BsonValue& v : values) {
    // Nulls do not compete for max or min, and that includes the missing inputs apply_nelem stored
    // as null. Any other value that cannot be ordered fails the whole result.
    if (v.is_null()) continue;
    if (!order::is_comparable(v)) return bare();
    kept.push_back(std::move(v));
  }
  const bool max = mode == NElemMode::kMaxN;
  std::stable_sort(kept.begin(), kept.end(), [max](const BsonValue& x, const BsonValue& y) {
    // Swapping the arguments sorts descending while ties still keep arrival order: [3, 1, 2] with
    // n = 2 gives [3, 2] for max and [1, 2] for min.
    return max ? order::cmp(y, x) < 0 : order::cmp(x, y) < 0;
  });
  kept.resize(take_count(n, kept.size()));
  return BsonValue(std::move(kept));
}

Result<BsonValue> topn_result(TopMode mode, int64_t n, const std::vector<bool>& descending,
                              std::vector<TopEntry> entries) {
  // Checked before sorting because the comparator has no way to report an error.
  for (const TopEntry& e : entries) {
    for (const BsonValue& k : e.key) {
      if (!order::is_comparable(k)) return bare();
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const TopEntry& a, const TopEntry& b) {
    // The first differing part decides. With directions descending, ascending, the key (5, 2)
    // comes before (5, 3), and both come before (4, 1).
    for (size_t i = 0; i < a.key.size() && i < descending.size(); ++i) {
      const auto c = order::cmp(a.key[i], b.key[i]);
      if (c == 0) continue;
      return descending[i] ? c > 0 : c < 0;
    }
    // Full ties keep arrival order through the stable sort, so among equal keys the top forms
    // prefer the earliest entry and the bottom forms the latest.
    return false;
  });
  switch (mode) {
    case TopMode::kTop:
      return entries.empty() ? BsonValue() : std::move(entries.front().output);
    case TopMode::kBottom:
      return entries.empty() ? BsonValue() : std::move(entries.back().output);
    case TopMode::kTopN:
    case TopMode::kBottomN: {
      const auto k = static_cast<ptrdiff_t>(take_count(n, entries.size()));
      BsonArray out;
      out.reserve(static_cast<size_t>(k));
      // The bottom form takes the last k entries and leaves them in sort order: outputs a, b, c
      // with n = 2 give b, c.
      const auto first = mode == TopMode::kTopN ? entries.begin() : entries.end() - k;
      for (auto it = first; it != first + k; ++it) out.push_back(std::move(it->output));
      return BsonValue(std::move(out));
    }
  }
  return bare();
}

}  // namespace morvalen_core::group
