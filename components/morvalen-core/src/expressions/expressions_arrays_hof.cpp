// Array operators that evaluate a sub-expression per element ($filter, $map,
// $reduce), and $zip and $sortArray, which take named fields too. None builds
// an error of its own: an operand they cannot handle makes them decline.
#include <algorithm>
#include <optional>
#include <string>

#include "expressions_arrays_internal.h"
#include "morvalen_core/expressions_arrays.h"
#include "morvalen_core/expressions_strings.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::expressions {
namespace {

using arrays_detail::ArrayGrowth;

Fallback bare() { return Fallback::bare(); }
// Has static lifetime, so field_or_null can return a reference to it and $sortArray can keep
// pointers to it while sorting.
const BsonValue kNull{BsonNull{}};

// The element variables of one operator call. The bindings live in a copy of
// the caller's variables, made once per call and overwritten per element, so
// a name bound here is never seen by sibling expressions.
class ElementScope {
 public:
  ElementScope(const EvalContext& ctx, std::initializer_list<std::string_view> names)
      : current_(ctx.current), vars_(ctx.vars) {
    // Each name is set to null first so that it has a position to record; bind then reaches it by
    // position, with no lookup by name per element. The order of `names` fixes the slot numbers.
    for (std::string_view name : names) {
      vars_.set(name, BsonNull{});
      slots_.push_back(*vars_.index_of(name));
    }
  }

  // `k` is the position in the constructor's name list. The previous value is replaced, so bind
  // every slot that changes before calling eval_in.
  void bind(size_t k, BsonValue value) { vars_.at(slots_[k]).second = std::move(value); }
  // Takes the bound value back out, leaving null in its place.
  BsonValue take(size_t k) { return std::exchange(vars_.at(slots_[k]).second, kNull); }

  Result<BsonValue> eval_in(const BsonValue& expr) const {
    return eval(expr, EvalContext{current_, vars_});
  }

 private:
  // Held by reference, so a scope must not outlive the context it was built from. The operators
  // below keep it as a local for that reason.
  const BsonDocument& current_;
  BsonDocument vars_;
  std::vector<size_t> slots_;
};

// The operand's field, or null when absent.
const BsonValue& field_or_null(const BsonDocument& doc, std::string_view name) {
  // The reference points into `doc` or to kNull, so `doc` has to outlive it.
  const BsonValue* v = doc.get(name);
  return v != nullptr ? *v : kNull;
}

// The name in "as": "this" when absent, none when not a string.
std::optional<std::string_view> element_name(const BsonDocument& doc) {
  // Absent and wrongly typed are kept apart: the first gets the default name, the second makes the
  // caller decline. The view points into `doc`.
  const BsonValue* as = doc.get("as");
  if (as == nullptr) return std::string_view("this");
  if (!as->is_string()) return std::nullopt;
  return std::string_view(as->as_string());
}

// "input" evaluated: an array, null (the result is null), or a decline.
Result<BsonValue> array_input(const BsonDocument& doc, const EvalContext& ctx) {
  // An absent "input" is handled as a null expression instead of being refused at once.
  auto v = eval(field_or_null(doc, "input"), ctx);
  if (!v) return v;
  if (!v->is_array() && !v->is_null()) return std::unexpected(bare());
  return v;
}

// Matches only an integer -1; callers treat any other direction as ascending.
bool is_minus_one(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == -1) || (v.is_int64() && v.as_int64() == -1);
}

}  // namespace

Result<BsonValue> op_filter(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto input = array_input(doc, ctx);
  // Null input returns before "as", "limit" and "cond" are looked at, so mistakes in those fields
  // go unnoticed.
  if (!input || input->is_null()) return input;
  const auto name = element_name(doc);
  if (!name) return std::unexpected(bare());
  std::optional<int64_t> limit;
  if (const BsonValue* limit_expr = doc.get("limit")) {
    // Evaluated once, in the caller's context, so the element variable is not visible to it. A
    // value that is neither an integer nor a boolean leaves the result unlimited.
    auto v = eval(*limit_expr, ctx);
    if (!v) return v;
    if (v->is_int32()) {
      limit = v->as_int32();
    } else if (v->is_int64()) {
      limit = v->as_int64();
    } else if (v->is_bool()) {
      limit = v->as_bool() ? 1 : 0;
    }
  }
  const BsonValue& cond = field_or_null(doc, "cond");
  ElementScope scope(ctx, {*name});
  BsonArray out;
  for (BsonValue& element : input->as_array()) {
    // Bound as a copy, because the original is moved to the output if the condition holds.
    scope.bind(0, element);
    auto keep = scope.eval_in(cond);
    if (!keep) return keep;
    if (!truthy(*keep)) continue;
    out.push_back(std::move(element));
    // Leaving here spares the remaining elements from evaluation. With limit 2 and matches at
    // indexes 0, 3 and 5, the loop ends after index 3, and an error the condition would raise at
    // index 4 never occurs.
    if (limit && static_cast<int64_t>(out.size()) >= *limit) break;
  }
  return out;
}

Result<BsonValue> op_map(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto input = array_input(doc, ctx);
  if (!input || input->is_null()) return input;
  const auto name = element_name(doc);
  if (!name) return std::unexpected(bare());
  const BsonValue& in = field_or_null(doc, "in");
  ElementScope scope(ctx, {*name});
  ArrayGrowth growth("$map");
  BsonArray out;
  out.reserve(input->as_array().size());
  for (BsonValue& element : input->as_array()) {
    // Moved, not copied as in op_filter, since only the mapped value goes to the output.
    scope.bind(0, std::move(element));
    auto v = scope.eval_in(in);
    if (!v) return v;
    // The mapped value may be far larger than its element, so it is measured before it is moved
    // into the output.
    if (auto ok = growth.add(*v); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<BsonValue> op_reduce(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto input = array_input(doc, ctx);
  if (!input || input->is_null()) return input;
  // Evaluated outside the element scope, and only for non-null input. With an empty input array
  // this value is the result.
  auto value = eval(field_or_null(doc, "initialValue"), ctx);
  if (!value) return value;
  const BsonValue& in = field_or_null(doc, "in");
  // Slot 0 is "value" and slot 1 is "this"; the bind calls below depend on this order.
  ElementScope scope(ctx, {"value", "this"});
  BsonValue acc = std::move(*value);
  for (BsonValue& element : input->as_array()) {
    // The accumulator moves into the scope and is refilled at the end of the step. Summing [1, 2,
    // 3] from 0 binds 0, 1 and 3 as "value" and ends with 6.
    scope.bind(0, std::move(acc));
    scope.bind(1, std::move(element));
    auto next = scope.eval_in(in);
    if (!next) return next;
    // Each step may copy the accumulated value several times over, so it is
    // measured after every step, before it can grow further.
    if (auto ok = arrays_detail::check_value("$reduce", *next); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    acc = std::move(*next);
  }
  return acc;
}

Result<BsonValue> op_zip(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  const BsonValue* inputs_expr = doc.get("inputs");
  if (inputs_expr == nullptr) return std::unexpected(bare());
  auto inputs = eval(*inputs_expr, ctx);
  if (!inputs) return inputs;
  if (inputs->is_null()) return inputs;
  if (!inputs->is_array()) return std::unexpected(bare());
  const BsonArray& lists = inputs->as_array();
  // Checked for all lists up front, because the code below calls as_array on them without asking
  // again. A null list inside "inputs" therefore declines.
  for (const BsonValue& l : lists) {
    if (!l.is_array()) return std::unexpected(bare());
  }
  const BsonValue* longest = doc.get("useLongestLength");
  // "useLongestLength" and "defaults" are read straight from the operand and not evaluated, unlike
  // "inputs".
  const bool use_longest = longest != nullptr && py_bool_literal(*longest);
  const BsonArray* defaults = nullptr;
  if (const BsonValue* d = doc.get("defaults"); d != nullptr && py_bool_literal(*d)) {
    if (!d->is_array()) return std::unexpected(bare());
    defaults = &d->as_array();
  }
  BsonArray out;
  // Must come before front() below, which needs at least one list.
  if (lists.empty()) return out;
  // Seeded with the first length so that the minimum starts from a real value. Lengths 2 and 3
  // give 2 rows, or 3 with the longest option.
  size_t length = lists.front().as_array().size();
  for (const BsonValue& l : lists) {
    const size_t n = l.as_array().size();
    length = use_longest ? std::max(length, n) : std::min(length, n);
  }
  ArrayGrowth growth("$zip");
  out.reserve(length);
  for (size_t j = 0; j < length; ++j) {
    BsonArray row;
    row.reserve(lists.size());
    for (size_t k = 0; k < lists.size(); ++k) {
      const BsonArray& l = lists[k].as_array();
      if (j < l.size()) {
        row.push_back(l[j]);
      } else if (defaults != nullptr && k < defaults->size()) {
        row.push_back((*defaults)[k]);
      } else {
        row.emplace_back(BsonNull{});
      }
    }
    BsonValue row_value(std::move(row));
    // The finished row is measured as one element, so its own nesting and keys are included.
    if (auto ok = growth.add(row_value); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(row_value));
  }
  return out;
}

Result<BsonValue> op_sort_array(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  const BsonValue* input_expr = doc.get("input");
  const BsonValue* sort_by = doc.get("sortBy");
  if (input_expr == nullptr || sort_by == nullptr) return std::unexpected(bare());
  auto input = eval(*input_expr, ctx);
  if (!input) return input;
  if (input->is_null()) return input;
  if (!input->is_array()) return std::unexpected(bare());
  BsonArray& a = input->as_array();

  if (sort_by->is_int32() || sort_by->is_int64()) {
    // Checked before sorting, because a comparator inside std::stable_sort has no way to return a
    // decline.
    for (const BsonValue& e : a) {
      if (!order::is_comparable(e)) return std::unexpected(bare());
    }
    const bool descending = is_minus_one(*sort_by);
    std::stable_sort(a.begin(), a.end(), [descending](const BsonValue& x, const BsonValue& y) {
      // Descending order swaps the operands and does not negate the result, so equal elements
      // never compare as less and keep their input order.
      return descending ? order::cmp(y, x) < 0 : order::cmp(x, y) < 0;
    });
    return input;
  }
  if (!sort_by->is_document()) return std::unexpected(bare());
  const BsonDocument& keys = sort_by->as_document();
  if (keys.empty()) return input;

  // Each element with its key values, sorted together so that the keys are
  // read once.
  struct Row {
    // One entry per sort field, in field order, pointing into the array or to kNull. The array
    // must stay untouched until sorting is done.
    std::vector<const BsonValue*> keys;
    size_t index;
  };
  std::vector<Row> rows(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    rows[i].index = i;
    rows[i].keys.reserve(keys.size());
    for (const auto& [path, direction] : keys) {
      // An element that is not a document serves as its own key for every sort field; a path
      // absent from a document sorts as null.
      const BsonValue* key = &a[i];
      if (a[i].is_document()) {
        key = paths::get_path(a[i].as_document(), path);
        if (key == nullptr) key = &kNull;
      }
      if (!order::is_comparable(*key)) return std::unexpected(bare());
      rows[i].keys.push_back(key);
    }
  }
  // Sorts by the last field first and the first field last. Since each pass is stable, ties keep
  // the order of earlier passes: for {a: 1, b: -1}, rows go by b descending, then by a ascending.
  // The decrement in the condition lets the unsigned `k` reach 0 without wrapping.
  for (size_t k = keys.size(); k-- > 0;) {
    const bool descending = is_minus_one(keys.at(k).second);
    std::stable_sort(rows.begin(), rows.end(), [k, descending](const Row& x, const Row& y) {
      return descending ? order::cmp(*y.keys[k], *x.keys[k]) < 0
                        : order::cmp(*x.keys[k], *y.keys[k]) < 0;
    });
  }
  BsonArray out;
  out.reserve(a.size());
  // Only now are elements moved, when the key pointers are no longer read. Each index occurs in
  // exactly one row, so no element is moved twice.
  for (const Row& r : rows) out.push_back(std::move(a[r.index]));
  return out;
}

}  // namespace morvalen_core::expressions
