// The array update operators "$push" (with "$each", "$position", "$sort" and
// "$slice"), "$addToSet", "$pull", "$pullAll" and "$pop". Each reads the
// current array at a concrete path, builds the new array apart and stores it
// whole through the setter.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/regexutil.h"
#include "update_internal.h"

namespace morvalen_core::update {
namespace {

using detail::bare;
using detail::doc_error;
using detail::ok;
using detail::spec_error;
using detail::type_name;

// Used by both op_pull and op_pull_all, so the two report a non-array field in the same words.
constexpr std::string_view kPullNonArray = "Cannot apply $pull to a non-array value";

// A "$sort" direction: 1 or -1 as int32, int64 or a whole double.
std::optional<int> sort_direction(const BsonValue& v) {
  double d;
  if (v.is_int32()) {
    d = v.as_int32();
  } else if (v.is_int64()) {
    // Rounding a large int64 to double cannot produce 1 or -1, so the comparisons below stay exact
    // for the values that matter.
    d = static_cast<double>(v.as_int64());
  } else if (v.is_double()) {
    d = v.as_double();
  } else {
    return std::nullopt;
  }
  if (d == 1.0) return 1;
  if (d == -1.0) return -1;
  return std::nullopt;
}

// The insertion point of "$position" p in an array of length n.
size_t insertion_point(int64_t p, size_t n) {
  const auto len = static_cast<int64_t>(n);
  if (p >= 0) return static_cast<size_t>(std::min(p, len));
  if (p >= -len) return static_cast<size_t>(len + p);
  return 0;
}

// Keeps the first s elements, or the last -s when s is negative. For [1,2,3,4], 2 leaves [1,2], -3
// leaves [2,3,4] and 0 empties the array. A count beyond the length changes nothing.
void apply_slice(BsonArray& arr, int64_t s) {
  if (s >= 0) {
    if (static_cast<uint64_t>(s) < arr.size()) arr.resize(static_cast<size_t>(s));
    return;
  }
  // Negating INT64_MIN overflows int64, so its magnitude, 2^63, is written out separately.
  const uint64_t keep = s == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-s);
  if (keep >= arr.size()) return;
  arr.erase(arr.begin(), arr.end() - static_cast<std::ptrdiff_t>(keep));
}

// The "$each" form of "$push": insert, sort, slice, in that order whatever
// the order of the modifier fields.
Result<void> push_each(BsonArray& arr, const BsonDocument& mods) {
  for (const auto& entry : mods) {
    const std::string& n = entry.first;
    if (n != "$each" && n != "$slice" && n != "$sort" && n != "$position") return bare();
  }
  const BsonValue& each = *mods.get("$each");
  if (!each.is_array()) {
    return spec_error(2, fmt::format("The argument to $each in $push must be an array but it "
                                     "was of type: {}",
                                     type_name(each)));
  }
  // Without "$position" the values go at the end. The offset is worked out from the length before
  // insertion.
  size_t at = arr.size();
  if (const BsonValue* pos = mods.get("$position")) {
    if (pos->is_bool()) {
      return spec_error(
          2, fmt::format("The value for $position must be an integer value, not of type: {}",
                         type_name(*pos)));
    }
    if (!pos->is_int32() && !pos->is_int64()) return bare();
    at = insertion_point(pos->is_int32() ? pos->as_int32() : pos->as_int64(), arr.size());
  }
  const BsonArray& values = each.as_array();
  // The values go in as one block and keep their order: [8,9] at position 1 of [1,2] gives
  // [1,8,9,2]. With an empty "$each" nothing is inserted, but the sort and the slice still run.
  arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(at), values.begin(), values.end());
  if (const BsonValue* sort = mods.get("$sort")) {
    if (auto r = push_sort(arr, *sort); !r) return r;
  }
  if (const BsonValue* slice = mods.get("$slice")) {
    if (slice->is_bool()) {
      return spec_error(
          2, fmt::format("The value for $slice must be an integer value but was given type: {}",
                         type_name(*slice)));
    }
    if (!slice->is_int32() && !slice->is_int64()) return bare();
    apply_slice(arr, slice->is_int32() ? slice->as_int32() : slice->as_int64());
  }
  return ok();
}

// Whether an element matches a "$pull" condition.
Result<bool> pull_matches(const BsonValue& element, const BsonValue& cond) {
  const BsonDocument* cd = cond.get_if<BsonDocument>();
  bool operator_form = cond.type() == BsonType::kRegex;
  // The test for emptiness matters because all_of is true for an empty range. An empty condition
  // would otherwise count as an operator form; as a plain document it has no clauses and so
  // matches every document element.
  if (cd != nullptr && !cd->empty()) {
    operator_form =
        std::all_of(cd->begin(), cd->end(), [](const auto& f) { return f.first.starts_with('$'); });
  }
  if (operator_form) {
    // clause_holds looks up a field in a document, so the bare element is wrapped under a
    // throwaway name and the condition is applied to that name.
    BsonDocument probe;
    probe.append("__e", element);
    return detail::clause_holds(probe, "__e", cond);
  }
  if (cd != nullptr) {
    const BsonDocument* ed = element.get_if<BsonDocument>();
    if (ed == nullptr) return false;
    for (const auto& [key, value] : *cd) {
      // Every clause has to hold. The first one that is false or fails ends the check and its
      // result is passed on.
      auto r = detail::clause_holds(*ed, key, value);
      if (!r || !*r) return r;
    }
    return true;
  }
  return detail::query_equal(element, cond);
}

// Keeps the elements for which `remove` gives false; stops on its error.
template <typename F>
Result<BsonArray> filter_out(const BsonArray& arr, F&& remove) {
  BsonArray kept;
  kept.reserve(arr.size());
  for (const BsonValue& e : arr) {
    auto r = remove(e);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) kept.push_back(e);
  }
  return kept;
}

}  // namespace

namespace detail {

// Appends to the array at each path, creating it when the field is missing. All changes are made
// on a copy, so an error from push_each leaves the stored array as it was.
Result<void> op_push(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, value] : arg) {
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      if (current != nullptr && !current->is_array()) {
        return doc_error(2, fmt::format("The field '{}' must be an array but is of type {} in "
                                        "document {}",
                                        p, type_name(*current), render_doc_id(doc)));
      }
      BsonArray arr = current != nullptr ? current->as_array() : BsonArray{};
      const BsonDocument* mods = value.get_if<BsonDocument>();
      if (mods != nullptr && mods->contains("$each")) {
        if (auto m = push_each(arr, *mods); !m) return m;
      } else {
        // A value without "$each" becomes a single element, even if it is an array: pushing [1,2]
        // onto [0] gives [0,[1,2]].
        arr.push_back(value);
      }
      return update::set_path(doc, p, std::move(arr));
    });
    if (!r) return r;
  }
  return ok();
}

Result<void> op_add_to_set(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, value] : arg) {
    // The values to add: the elements of "$each", or the value itself.
    std::span<const BsonValue> values(&value, 1);
    if (const BsonDocument* d = value.get_if<BsonDocument>()) {
      if (const BsonValue* each = d->get("$each")) {
        if (!each->is_array()) {
          return spec_error(14, fmt::format("The argument to $each in $addToSet must be an array "
                                            "but it was of type {}",
                                            type_name(*each)));
        }
        values = each->as_array();
      }
    }
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      if (current != nullptr && !current->is_array()) {
        return doc_error(2, fmt::format("Cannot apply $addToSet to non-array field. Field named "
                                        "'{}' has non-array type {}",
                                        p, type_name(*current)));
      }
      BsonArray arr = current != nullptr ? current->as_array() : BsonArray{};
      for (const BsonValue& v : values) {
        bool present = false;
        // The scan covers values added a moment ago as well, so adding [2,2] to [1] gives [1,2].
        // Duplicates that were already stored are not removed.
        for (const BsonValue& e : arr) {
          auto eq = addtoset_eq(e, v);
          if (!eq) return std::unexpected(std::move(eq.error()));
          if (*eq) {
            present = true;
            break;
          }
        }
        if (!present) arr.push_back(v);
      }
      // The array is stored even when nothing was added, so an empty "$each" on a missing field
      // creates an empty array.
      return update::set_path(doc, p, std::move(arr));
    });
    if (!r) return r;
  }
  return ok();
}

// Removes the elements that match the condition: {"$gte": 5} on [1,5,8] leaves [1]. A missing
// field is left missing and is not an error.
Result<void> op_pull(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, cond] : arg) {
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      if (current == nullptr) return ok();
      if (!current->is_array()) return doc_error(2, kPullNonArray);
      auto kept = filter_out(current->as_array(),
                             [&](const BsonValue& e) { return pull_matches(e, cond); });
      if (!kept) return std::unexpected(std::move(kept.error()));
      return update::set_path(doc, p, std::move(*kept));
    });
    if (!r) return r;
  }
  return ok();
}

// Removes the elements that equal any value in the list. Unlike op_pull, it compares with
// value_equal and does not interpret the values as conditions, so an operator document in the list
// is only compared as a value.
Result<void> op_pull_all(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, list] : arg) {
    if (!list.is_array()) return bare();
    const BsonArray& values = list.as_array();
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      if (current == nullptr) return ok();
      if (!current->is_array()) return doc_error(2, kPullNonArray);
      auto kept = filter_out(current->as_array(), [&](const BsonValue& e) -> Result<bool> {
        for (const BsonValue& v : values) {
          auto eq = value_equal(e, v);
          // Stops on the first equal value or the first error, and hands either one to filter_out
          // unchanged.
          if (!eq || *eq) return eq;
        }
        return false;
      });
      if (!kept) return std::unexpected(std::move(kept.error()));
      return update::set_path(doc, p, std::move(*kept));
    });
    if (!r) return r;
  }
  return ok();
}

Result<void> op_pop(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, value] : arg) {
    // The result has two layers. The outer one carries an error, and an empty inner one means the
    // argument was not a number, so both are checked before the double dereference below.
    auto n = read_int64_argument(value, field);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) {
      return spec_error(9, fmt::format("Expected a number in: {}: {}", field, render_value(value)));
    }
    const int64_t which = **n;
    if (which != 1 && which != -1) {
      return spec_error(9, fmt::format("$pop expects 1 or -1, found: {}", which));
    }
    auto r = for_each_path(doc, field, ctx, [&](std::string_view p) -> Result<void> {
      const BsonValue* current = paths::get_path(doc, p);
      if (current == nullptr) return ok();
      if (!current->is_array()) {
        return doc_error(14, fmt::format("Path '{}' contains an element of non-array type '{}'", p,
                                         type_name(*current)));
      }
      const BsonArray& old = current->as_array();
      // An empty array has to return here, because the iterator arithmetic below would step
      // outside its range.
      if (old.empty()) return ok();
      // 1 drops the last element and -1 the first, so [1,2,3] becomes [1,2] or [2,3]. The
      // remainder is copied before the setter replaces the array that old refers to.
      BsonArray arr = which == 1 ? BsonArray(old.begin(), old.end() - 1)
                                 : BsonArray(old.begin() + 1, old.end());
      return update::set_path(doc, p, std::move(arr));
    });
    if (!r) return r;
  }
  return ok();
}

}  // namespace detail

// Sorts in place, either by whole elements when the spec is a number or by field paths when it is
// a document. The sort is stable, so elements that compare equal keep their order. Every check
// runs before anything is moved, so a declined spec leaves the array unchanged.
Result<void> push_sort(BsonArray& array, const BsonValue& spec) {
  if (spec.is_int32() || spec.is_int64() || spec.is_double()) {
    auto dir = sort_direction(spec);
    if (!dir) return bare();
    // Checked up front because the comparator passed to the sort has no way to report an error.
    if (!std::all_of(array.begin(), array.end(), order::is_comparable)) return bare();
    std::stable_sort(array.begin(), array.end(), [&](const BsonValue& a, const BsonValue& b) {
      const auto c = order::cmp(a, b);
      return *dir == 1 ? c < 0 : c > 0;
    });
    return ok();
  }
  const BsonDocument* keys = spec.get_if<BsonDocument>();
  if (keys == nullptr) return bare();
  if (keys->empty()) return ok();
  std::vector<int> dirs;
  for (const auto& entry : *keys) {
    auto dir = sort_direction(entry.second);
    if (!dir) return bare();
    dirs.push_back(*dir);
  }
  // The sort keys of every element, one per (path, direction) pair.
  static const BsonValue kNull;
  const size_t k = keys->size();
  // A flat table in which key j of element i sits at i * k + j; with two keys, key 1 of element 2
  // is at index 5. The entries may point into the array's elements, so the array must not change
  // until the sorting is done.
  std::vector<const BsonValue*> sort_keys(array.size() * k);
  for (size_t i = 0; i < array.size(); ++i) {
    const BsonDocument* d = array[i].get_if<BsonDocument>();
    for (size_t j = 0; j < k; ++j) {
      // An element that is not a document serves as its own key for every path. A document that
      // lacks the path sorts as null.
      const BsonValue* key = &array[i];
      if (d != nullptr) {
        key = paths::get_path(*d, keys->at(j).first);
        if (key == nullptr) key = &kNull;
      }
      if (!order::is_comparable(*key)) return bare();
      sort_keys[i * k + j] = key;
    }
  }
  // Indices are sorted instead of elements, since moving elements would upset the key pointers.
  // For [{a:3},{a:1},{a:2}] sorted by a ascending, perm ends as [1,2,0].
  std::vector<size_t> perm(array.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
    for (size_t j = 0; j < k; ++j) {
      const auto c = order::cmp(*sort_keys[a * k + j], *sort_keys[b * k + j]);
      // The first key that differs decides, in its own direction. Later keys only break ties.
      if (c != 0) return dirs[j] == 1 ? c < 0 : c > 0;
    }
    return false;
  });
  BsonArray sorted;
  sorted.reserve(array.size());
  // Each index occurs once in perm, so no element is moved from twice.
  for (size_t i : perm) sorted.push_back(std::move(array[i]));
  array = std::move(sorted);
  return ok();
}

// Equality for "$addToSet". Arrays and documents are walked here instead of being handed to
// value_equal whole, so that regexes nested inside them also reach regex_eq. A pair of different
// kinds falls back to value_equal.
Result<bool> addtoset_eq(const BsonValue& a, const BsonValue& b) {
  if (const BsonArray* aa = a.get_if<BsonArray>()) {
    const BsonArray* ba = b.get_if<BsonArray>();
    if (ba == nullptr) return detail::value_equal(a, b);
    if (aa->size() != ba->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      auto r = addtoset_eq((*aa)[i], (*ba)[i]);
      if (!r || !*r) return r;
    }
    return true;
  }
  if (const BsonDocument* ad = a.get_if<BsonDocument>()) {
    const BsonDocument* bd = b.get_if<BsonDocument>();
    if (bd == nullptr) return detail::value_equal(a, b);
    if (ad->size() != bd->size()) return false;
    for (size_t i = 0; i < ad->size(); ++i) {
      // Fields are compared position by position, so {a:1,b:2} and {b:2,a:1} are different values.
      if (ad->at(i).first != bd->at(i).first) return false;
      auto r = addtoset_eq(ad->at(i).second, bd->at(i).second);
      if (!r || !*r) return r;
    }
    return true;
  }
  if (a.type() == BsonType::kRegex && b.type() == BsonType::kRegex) {
    return regexutil::regex_eq(a.as_regex(), b.as_regex());
  }
  return detail::value_equal(a, b);
}

}  // namespace morvalen_core::update
