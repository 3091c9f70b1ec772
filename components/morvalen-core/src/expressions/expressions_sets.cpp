// Set operators over arrays, and the array truth tests. Set membership is the
// total order's equality: 1, 1.0 and the int64 1 are one element.
#include <algorithm>
#include <optional>
#include <string>

#include "expressions_arrays_internal.h"
#include "morvalen_core/expressions_arrays.h"
#include "morvalen_core/order.h"
#include "morvalen_core/query.h"

namespace morvalen_core::expressions {
namespace {

using arrays_detail::ArrayGrowth;

Fallback bare() { return Fallback::bare(); }

// Tells set_arrays and not_an_array which argument count, null rule and error text apply.
enum class SetOp { kUnion, kIntersection, kDifference, kEquals, kIsSubset };

constexpr std::string_view set_op_name(SetOp op) {
  switch (op) {
    case SetOp::kUnion:
      return "$setUnion";
    case SetOp::kIntersection:
      return "$setIntersection";
    case SetOp::kDifference:
      return "$setDifference";
    case SetOp::kEquals:
      return "$setEquals";
    case SetOp::kIsSubset:
      return "$setIsSubset";
  }
  return "";
}

// The operator's error for argument `k` (0-based) of a type other than array.
Fallback not_an_array(SetOp op, size_t k, const BsonValue& v) {
  const std::string name(set_op_name(op));
  const std::string type(query::bson_type_name(v));
  switch (op) {
    case SetOp::kUnion:
      return Fallback::mongo(
          17043, "All operands of " + name + " must be arrays. One argument is of type: " + type);
    case SetOp::kIntersection:
      return Fallback::mongo(
          17047, "All operands of " + name + " must be arrays. One argument is of type: " + type);
    case SetOp::kEquals:
      // `k` counts from 0 and the message from 1, so k = 1 reads "2-th argument".
      return Fallback::mongo(5887502, "All operands of " + name + " must be arrays. " +
                                          std::to_string(k + 1) +
                                          "-th argument is of type: " + type);
    case SetOp::kIsSubset:
    case SetOp::kDifference: {
      const bool subset = op == SetOp::kIsSubset;
      // The code depends on operator and position: 17046 and 17042 for the first and second
      // operand of $setIsSubset, 17048 and 17049 for $setDifference.
      const int32_t code = k == 0 ? (subset ? 17046 : 17048) : (subset ? 17042 : 17049);
      return Fallback::mongo(code, "both operands of " + name + " must be arrays. " +
                                       (k == 0 ? "First" : "Second") +
                                       " argument is of type: " + type);
    }
  }
  return bare();
}

// The evaluated argument arrays of a set operator, in order; none when the
// result is null (an argument was null or undefined).
using SetArgs = std::optional<std::vector<BsonValue>>;

// Has three outcomes: an error, an empty optional for a null result, or the arrays. On the last,
// callers may rely on the argument count having been checked, each argument being an array and
// each element being comparable.
Result<SetArgs> set_arrays(const BsonValue& arg, const EvalContext& ctx, SetOp op) {
  auto args = eval_args(arg, ctx);
  if (!args) return std::unexpected(std::move(args.error()));
  // $setUnion and $setIntersection have no count check, so they can arrive here with no arguments
  // at all.
  const bool exactly_two = op == SetOp::kDifference || op == SetOp::kIsSubset;
  if (exactly_two && args->size() != 2) return std::unexpected(bare());
  if (op == SetOp::kEquals && args->size() < 2) {
    return std::unexpected(Fallback::mongo(
        17045, "$setEquals needs at least two arguments had: " + std::to_string(args->size())));
  }
  // For $setEquals and $setIsSubset a null argument is a type error instead, so those two never
  // receive an empty optional and dereference the result without testing it.
  const bool null_gives_null =
      op == SetOp::kUnion || op == SetOp::kIntersection || op == SetOp::kDifference;
  // Arguments are checked left to right and the first null or wrong type decides: $setUnion of
  // [null, 5] is null, but of [5, null] is an error.
  for (size_t k = 0; k < args->size(); ++k) {
    const BsonValue& v = (*args)[k];
    if (null_gives_null && (v.is_null() || v.is_undefined())) return SetArgs();
    if (!v.is_array()) return std::unexpected(not_an_array(op, k, v));
    for (const BsonValue& e : v.as_array()) {
      // The sorting and binary searches below rest on order::cmp, so an element it cannot place
      // has to be refused before they run.
      if (!order::is_comparable(e)) return std::unexpected(bare());
    }
  }
  return SetArgs(std::move(*args));
}

// less and same share one comparison, so sorting, removal of duplicates and lookups agree on which
// elements are equal.
bool less(const BsonValue& a, const BsonValue& b) { return order::cmp(a, b) < 0; }
bool same(const BsonValue& a, const BsonValue& b) { return order::cmp(a, b) == 0; }

// Sorted stably, then of each run of equal elements only the first kept.
void set_dedup_sorted(BsonArray& a) {
  // Stability decides which equal element survives: [2, 1.0, 1] sorts to [1.0, 1, 2] and becomes
  // [1.0, 2], because 1.0 came first.
  std::stable_sort(a.begin(), a.end(), less);
  a.erase(std::unique(a.begin(), a.end(), same), a.end());
}

// The elements of an array sorted for lookups by binary search.
std::vector<const BsonValue*> lookup_of(const BsonArray& a) {
  std::vector<const BsonValue*> out;
  out.reserve(a.size());
  // The pointers refer to the elements of `a`, so the array must not be resized, reordered or
  // destroyed while the lookup is in use.
  for (const BsonValue& e : a) out.push_back(&e);
  std::sort(out.begin(), out.end(),
            [](const BsonValue* x, const BsonValue* y) { return less(*x, *y); });
  return out;
}

// `lookup` has to be sorted by less. lower_bound finds the first element not less than `v`, which
// may be greater, hence the second test: looking for 2 in [1, 3] lands on 3 and gives false.
bool contains(const std::vector<const BsonValue*>& lookup, const BsonValue& v) {
  auto it = std::lower_bound(lookup.begin(), lookup.end(), &v,
                             [](const BsonValue* x, const BsonValue* y) { return less(*x, *y); });
  return it != lookup.end() && same(**it, v);
}

// Same BSON type and same value at every level: the int32 1 and the double
// 1.0 differ.
bool exact_equal(const BsonValue& a, const BsonValue& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const BsonArray& x = a.as_array();
    const BsonArray& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!exact_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_document()) {
    const BsonDocument& x = a.as_document();
    const BsonDocument& y = b.as_document();
    if (x.size() != y.size()) return false;
    // Fields are compared by position, so {a: 1, b: 2} and {b: 2, a: 1} differ.
    for (size_t i = 0; i < x.size(); ++i) {
      if (x.at(i).first != y.at(i).first || !exact_equal(x.at(i).second, y.at(i).second)) {
        return false;
      }
    }
    return true;
  }
  return same(a, b);
}

// Serves both truth tests; `all` selects the operator and its error code. A null argument is an
// error here, like any other value that is not an array.
Result<BsonValue> elements_true(const BsonValue& arg, const EvalContext& ctx, bool all) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (!v->is_array()) {
    return std::unexpected(
        wrong_type(all ? 17040 : 17041,
                   all ? "$allElementsTrue's argument must be an array, but is {}"
                       : "$anyElementTrue's argument must be an array, but is {}",
                   arg, *v, ctx.current));
  }
  for (const BsonValue& e : v->as_array()) {
    // Stops at the first element that settles the answer. For [1, 0], the all test ends at 0 with
    // false, and the any test ends at 1 with true.
    if (truthy(e) != all) return !all;
  }
  return all;
}

}  // namespace

Result<BsonValue> op_set_union(const BsonValue& arg, const EvalContext& ctx) {
  auto args = set_arrays(arg, ctx, SetOp::kUnion);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!args->has_value()) return BsonValue(BsonNull{});
  BsonArray out;
  ArrayGrowth growth("$setUnion");
  for (BsonValue& a : **args) {
    for (BsonValue& e : a.as_array()) {
      // Each element is counted before it is moved and before duplicates are dropped, so repeated
      // elements count towards the growth too.
      if (auto ok = growth.add(e); !ok) return std::unexpected(std::move(ok.error()));
      out.push_back(std::move(e));
    }
  }
  // The result comes out in sorted order, not in order of appearance; among equal elements the one
  // from the earliest argument stays.
  set_dedup_sorted(out);
  return out;
}

// Results are taken from the first array, so [1, 2] with [1.0] gives [1] in the first array's
// type. With a single argument there is nothing to search, and the result is that array sorted and
// without duplicates.
Result<BsonValue> op_set_intersection(const BsonValue& arg, const EvalContext& ctx) {
  auto args = set_arrays(arg, ctx, SetOp::kIntersection);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!args->has_value()) return BsonValue(BsonNull{});
  std::vector<BsonValue>& arrays = **args;
  BsonArray out;
  // Has to come before the code below, which subtracts one from the count and reads the first
  // array.
  if (arrays.empty()) return out;
  std::vector<std::vector<const BsonValue*>> others;
  others.reserve(arrays.size() - 1);
  for (size_t k = 1; k < arrays.size(); ++k) others.push_back(lookup_of(arrays[k].as_array()));
  for (BsonValue& e : arrays.front().as_array()) {
    const bool everywhere = std::all_of(others.begin(), others.end(),
                                        [&e](const auto& lookup) { return contains(lookup, e); });
    if (everywhere) out.push_back(e);
  }
  set_dedup_sorted(out);
  return out;
}

// Keeps the order of the first array, unlike union and intersection: [3, 1, 3, 2] minus [2] gives
// [3, 1].
Result<BsonValue> op_set_difference(const BsonValue& arg, const EvalContext& ctx) {
  auto args = set_arrays(arg, ctx, SetOp::kDifference);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!args->has_value()) return BsonValue(BsonNull{});
  std::vector<BsonValue>& arrays = **args;
  const auto second = lookup_of(arrays[1].as_array());
  // The elements kept so far, ordered for lookups.
  std::vector<const BsonValue*> kept_lookup;
  BsonArray kept;
  const BsonArray& first = arrays[0].as_array();
  for (const BsonValue& e : first) {
    if (contains(second, e) || contains(kept_lookup, e)) continue;
    // Inserting at the upper bound keeps the lookup sorted, as contains() needs. The pointers go
    // to elements of `first`, which does not change, and not to `kept`, whose elements can move as
    // it grows.
    kept_lookup.insert(
        std::upper_bound(kept_lookup.begin(), kept_lookup.end(), &e,
                         [](const BsonValue* x, const BsonValue* y) { return less(*x, *y); }),
        &e);
    kept.push_back(e);
  }
  return kept;
}

// Each array is sorted and stripped of duplicates in place, the first one just once, and then
// compared position by position. [2, 1, 2] and [1, 2] are equal.
Result<BsonValue> op_set_equals(const BsonValue& arg, const EvalContext& ctx) {
  auto args = set_arrays(arg, ctx, SetOp::kEquals);
  if (!args) return std::unexpected(std::move(args.error()));
  std::vector<BsonValue>& arrays = **args;
  BsonArray& first = arrays.front().as_array();
  set_dedup_sorted(first);
  for (size_t k = 1; k < arrays.size(); ++k) {
    BsonArray& other = arrays[k].as_array();
    set_dedup_sorted(other);
    if (other.size() != first.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
      // Stricter than set membership, since types must match as well: [1] and [1.0] give false.
      if (!exact_equal(first[i], other[i])) return false;
    }
  }
  return true;
}

// Repeats and order do not matter: [1, 1, 2] is a subset of [2, 1]. An empty first array is a
// subset of every array.
Result<BsonValue> op_set_is_subset(const BsonValue& arg, const EvalContext& ctx) {
  auto args = set_arrays(arg, ctx, SetOp::kIsSubset);
  if (!args) return std::unexpected(std::move(args.error()));
  std::vector<BsonValue>& arrays = **args;
  const auto second = lookup_of(arrays[1].as_array());
  for (const BsonValue& e : arrays[0].as_array()) {
    if (!contains(second, e)) return false;
  }
  return true;
}

// An empty array gives true, as no element is false.
Result<BsonValue> op_all_elements_true(const BsonValue& arg, const EvalContext& ctx) {
  return elements_true(arg, ctx, true);
}

// An empty array gives false, as no element is true.
Result<BsonValue> op_any_element_true(const BsonValue& arg, const EvalContext& ctx) {
  return elements_true(arg, ctx, false);
}

}  // namespace morvalen_core::expressions
