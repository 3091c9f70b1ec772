// Applying a projection to a decoded document and to stored bytes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/projection.h"
#include "projection_internal.h"

namespace morvalen_core::projection {

namespace {

using detail::is_meta_request;
using detail::is_plain_flag;
using detail::is_positional_key;
using detail::sole_field;
using detail::write_path;

constexpr std::string_view kEmptySubProjection = "Invalid empty sub-projection: ";
constexpr std::string_view kExclusionPrefix = "Cannot do exclusion on field ";
constexpr std::string_view kExclusionSuffix = " in inclusion projection";

Fallback bare() { return Fallback::bare(); }

// The value at a path, for changing in place. Reaches exactly the value
// that set_path would replace at that path.
BsonValue* mutable_path(BsonDocument& doc, std::string_view path) {
  // The cast is allowed because doc itself is passed in as non-const; get_path merely hands back a
  // const view of it.
  return const_cast<BsonValue*>(paths::get_path(doc, path));
}

// A "$slice" number: integers as they are, finite doubles truncated toward
// zero and saturated to the 64-bit range; anything else none.
std::optional<int64_t> slice_number(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (!v.is_double()) return std::nullopt;
  const double d = v.as_double();
  if (!std::isfinite(d)) return std::nullopt;
  // The two bounds differ on purpose. 2^63 is one more than the largest int64_t, so it must
  // saturate, while -2^63 fits exactly. Converting a double outside the range would be undefined
  // behaviour. Inside it, 2.9 becomes 2 and -2.9 becomes -2.
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// A nested projection document: flattening spreads it into dotted paths.
bool is_nested_projection(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr) return false;
  // An empty document counts as nested so that flattening runs and flatten_entry can reject it
  // with its own error.
  if (d->empty()) return true;
  const std::string& first = d->at(0).first;
  return first.empty() || first.front() != '$';
}

// Whether the projection computes a field, and its flattened entries when
// flattening could change what the projection says. Only nested projection
// documents need the flattened list; without them the entries are the
// projection's own fields.
struct Flattened {
  bool computed = false;
  std::optional<std::vector<FlatEntry>> entries;
};

Result<Flattened> flatten_projection(const BsonDocument& spec) {
  Flattened out;
  const bool nested = std::any_of(spec.begin(), spec.end(),
                                  [](const auto& f) { return is_nested_projection(f.second); });
  if (!nested) {
    out.computed = std::any_of(spec.begin(), spec.end(),
                               [](const auto& f) { return is_computed_spec(f.second); });
    return out;
  }
  std::vector<FlatEntry> entries;
  for (const auto& [key, value] : spec) {
    // Flattening can fail even if no field turns out to be computed, so an empty sub-projection is
    // reported before anything is applied.
    if (auto r = flatten_entry(key, value, entries); !r) return std::unexpected(r.error());
  }
  out.computed = std::any_of(entries.begin(), entries.end(),
                             [](const FlatEntry& e) { return is_computed_spec(e.second); });
  out.entries = std::move(entries);
  return out;
}

// A projection with computed fields: the plain part first, then each
// expression evaluated against the input and written at its path.
Result<BsonDocument> apply_computed(const BsonDocument& doc, std::vector<FlatEntry> entries,
                                    const BsonDocument* filter) {
  std::vector<FlatEntry> computed;
  BsonDocument plain;
  // Splits the entries into expressions and the plain rest. Moving out of them is fine, because
  // the vector was taken by value.
  for (auto& [path, value] : entries) {
    if (is_computed_spec(value)) {
      computed.emplace_back(std::move(path), std::move(value));
    } else {
      plain.set(path, std::move(value));
    }
  }
  for (const auto& [path, value] : plain) {
    // A computed field makes the projection an inclusion, so a false flag is an error on any path
    // but "_id". With {"b": 0, "c": "$x"} the message is "Cannot do exclusion on field b in
    // inclusion projection". Documents such as {"$slice": 2} are passed over, having no truth
    // value.
    if (path == "_id" || !(value.is_number() || value.is_bool())) continue;
    if (auto truthy = spec_truthy(value); truthy && !*truthy) {
      return std::unexpected(
          Fallback::mongo(kExclusionInInclusionCode,
                          fmt::format("{}{}{}", kExclusionPrefix, path, kExclusionSuffix)));
    }
  }

  BsonDocument result;
  // Also true when plain is empty. Both cases are handled by hand, because apply_projection would
  // return the whole document for an empty projection and everything but "_id" for {"_id": 0},
  // whereas here the result has to start with the "_id" or with nothing.
  const bool only_id =
      std::all_of(plain.begin(), plain.end(), [](const auto& f) { return f.first == "_id"; });
  if (only_id) {
    const BsonValue* id_spec = plain.get("_id");
    const BsonValue* id = doc.get("_id");
    if (id != nullptr && (id_spec == nullptr || !is_drop_id(*id_spec))) result.append("_id", *id);
  } else {
    // This call cannot come back to apply_computed, since plain holds no computed value and no
    // nested projection that could contain one.
    auto base = apply_projection(doc, plain, filter);
    if (!base) return base;
    result = std::move(*base);
  }

  for (const auto& [path, expression] : computed) {
    // Expressions read the input document and not the result built so far, so {"a": "$b", "b":
    // "$a"} swaps the two values instead of copying one of them twice.
    auto value = detail::computed_value(expression, doc);
    if (!value) return std::unexpected(std::move(value.error()));
    // An expression that yields undefined writes no field.
    if (value->is_undefined()) continue;
    if (auto w = write_path(result, path, std::move(*value)); !w) return std::unexpected(w.error());
  }
  return result;
}

Result<BsonDocument> apply_inclusion(const BsonDocument& doc, std::span<const SpecEntry> others,
                                     const SpecEntry* id_entry, std::span<const SpecEntry> slices) {
  BsonDocument result;
  // The "_id" is included unless the projection turns it off, so a missing entry has the same
  // effect as a true one.
  if (id_entry == nullptr || spec_truthy(*id_entry->value).value_or(false)) {
    if (const BsonValue* id = doc.get("_id")) result.append("_id", *id);
  }
  std::vector<std::string_view> keys;
  std::vector<SpecEntry> elem_matches;
  for (const SpecEntry& e : others) {
    // The "_id" entry is recognised by its address, so id_entry has to point into the same storage
    // that others spans. Passing a copy of the entries would make this test fail.
    if (&e == id_entry) continue;
    if (sole_field(*e.value, "$elemMatch") != nullptr) {
      elem_matches.push_back(e);
    } else {
      keys.push_back(e.key);
    }
  }
  if (!keys.empty()) {
    BsonDocument included = include_doc(doc, spec_tree(keys));
    // set, not append: a sub-path of "_id" replaces the whole "_id" copied
    // above instead of adding a second field of that name.
    for (auto& [name, value] : included) result.set(name, std::move(value));
  }
  // These writes follow the plain inclusion and read from the input document, so an array is
  // searched in full even though its path was not among the included keys.
  if (auto r = detail::write_elem_matches(result, doc, elem_matches); !r) {
    return std::unexpected(r.error());
  }
  // Slices come last. A path already in the result is sliced there; one that is not gets copied
  // from the input first, so {"a": 1, "b": {"$slice": 2}} returns "b" as well.
  for (const SpecEntry& s : slices) {
    if (auto r = detail::slice_into(result, doc, s); !r) return std::unexpected(r.error());
  }
  // The writes above can put fields out of the input's order, so the order is restored at the end.
  return in_document_order(std::move(result), doc);
}

Result<BsonDocument> apply_exclusion(const BsonDocument& doc, std::span<const SpecEntry> others,
                                     const SpecEntry* id_entry, std::span<const SpecEntry> slices) {
  // Starts from a full copy and removes what was named. Fields that the projection does not
  // mention therefore stay.
  BsonDocument result = doc;
  std::vector<std::string_view> keys;
  for (const SpecEntry& e : others) {
    if (&e != id_entry) keys.push_back(e.key);
  }
  exclude_doc(result, spec_tree(keys));
  // The "_id" was kept out of the tree above, so its own flag decides: {"_id": 1, "b": 0} drops
  // "b" alone.
  if (id_entry != nullptr && is_drop_id(*id_entry->value)) result.remove("_id");
  // Slicing after the removal means that a slice on an excluded path finds nothing and does not
  // bring the field back.
  if (auto r = apply_slices(result, slices); !r) return std::unexpected(r.error());
  return result;
}

// Inclusion, exclusion, "$slice", "$elemMatch" and positional keys.
Result<BsonDocument> apply_main(const BsonDocument& doc, const BsonDocument& spec,
                                const BsonDocument* filter) {
  std::vector<SpecEntry> slices;
  std::vector<SpecEntry> others;
  const BsonDocument::Field* positional = nullptr;
  size_t positional_count = 0;
  for (const auto& field : spec) {
    const auto& [key, value] = field;
    // "$slice" is tested before the key, so a field with that operator is filed as a slice
    // whatever its key looks like. The entries hold views and pointers into spec, which must
    // outlive them.
    if (const BsonValue* arg = sole_field(value, "$slice")) {
      slices.push_back({key, arg});
    } else if (is_positional_key(key)) {
      positional = &field;
      ++positional_count;
    } else {
      others.push_back({key, &value});
    }
  }

  // These are the positional rules of validate_projection, tested again because apply_projection
  // does not call that function.
  if (positional_count > 1) return std::unexpected(bare());
  if (positional != nullptr) {
    auto truthy = spec_truthy(positional->second);
    if (!truthy || !*truthy) return std::unexpected(bare());
    const std::string_view key = positional->first;
    const std::string_view array_path = key.substr(0, key.size() - 2);
    auto predicate = positional_predicate(filter, array_path);
    if (!predicate) return std::unexpected(bare());
    return apply_positional(doc, others, slices, array_path, *predicate);
  }

  // Slices alone do not select fields: the whole document is returned with the named arrays
  // shortened.
  if (others.empty()) {
    BsonDocument result = doc;
    if (auto r = apply_slices(result, slices); !r) return std::unexpected(r.error());
    return result;
  }

  // Points into others, so that vector must not grow or be reordered from here on.
  const SpecEntry* id_entry = nullptr;
  for (const SpecEntry& e : others) {
    if (e.key == "_id") {
      id_entry = &e;
      break;
    }
  }
  if (id_entry != nullptr && !is_plain_flag(*id_entry->value)) return std::unexpected(bare());

  // With no other flag beside it, "_id" sets the mode. {"_id": 0, "a": {"$slice": 2}} keeps all
  // other fields, while {"_id": 1, "a": {"$slice": 2}} returns just the "_id" and the sliced "a".
  if (id_entry != nullptr && others.size() == 1) {
    if (is_drop_id(*id_entry->value)) {
      BsonDocument result = doc;
      result.remove("_id");
      if (auto r = apply_slices(result, slices); !r) return std::unexpected(r.error());
      return result;
    }
    BsonDocument result;
    if (const BsonValue* id = doc.get("_id")) result.append("_id", *id);
    for (const SpecEntry& s : slices) {
      const BsonValue* value = paths::get_path(doc, s.key);
      if (value == nullptr) continue;
      auto sliced = apply_slice(*value, *s.value);
      if (!sliced) return std::unexpected(sliced.error());
      if (auto w = write_path(result, s.key, std::move(*sliced)); !w) {
        return std::unexpected(w.error());
      }
    }
    return result;
  }

  bool any_inclusion = false;
  bool any_exclusion = false;
  for (const SpecEntry& e : others) {
    // The "_id" flag takes no part in choosing the mode, which is why {"_id": 0, "a": 1} is a
    // valid inclusion.
    if (&e == id_entry) continue;
    if (sole_field(*e.value, "$elemMatch") != nullptr) {
      // "$elemMatch" selects a field, so it counts as an inclusion and cannot stand beside an
      // excluded one.
      any_inclusion = true;
      continue;
    }
    auto truthy = spec_truthy(*e.value);
    if (!truthy) return std::unexpected(bare());
    (*truthy ? any_inclusion : any_exclusion) = true;
  }
  // A mix such as {"a": 1, "b": 0} has no single mode and is given up.
  if (any_inclusion && any_exclusion) return std::unexpected(bare());
  if (any_inclusion) return apply_inclusion(doc, others, id_entry, slices);
  return apply_exclusion(doc, others, id_entry, slices);
}

}  // namespace

namespace detail {

Result<void> write_path(BsonDocument& doc, std::string_view path, BsonValue value) {
  // The depth is checked before the value is moved away, so a value that is refused leaves doc
  // unchanged.
  if (auto deep = aggregate::check_write_depth("projection", path, value); !deep) return deep;
  // set_path reports failure through a result that tests true, hence the condition without a
  // negation.
  if (paths::set_path(doc, path, std::move(value))) return std::unexpected(Fallback::bare());
  return {};
}

// Slices the value in the result if the path is there, and otherwise copies it from the source
// first. A path missing from both is no error and adds no field.
Result<void> slice_into(BsonDocument& result, const BsonDocument& source, const SpecEntry& slice) {
  BsonValue* target = mutable_path(result, slice.key);
  if (target == nullptr) {
    const BsonValue* original = paths::get_path(source, slice.key);
    if (original == nullptr) return {};
    if (auto w = write_path(result, slice.key, *original); !w) return w;
    // The path has to be looked up again, since the earlier lookup found nothing and the write has
    // just created the value.
    target = mutable_path(result, slice.key);
    if (target == nullptr) return {};  // the path is blocked in the result
  }
  // The value is moved out, so after an error the result holds a moved-from field. apply_inclusion
  // discards the whole result in that case.
  auto sliced = apply_slice(std::move(*target), *slice.value);
  if (!sliced) return std::unexpected(sliced.error());
  *target = std::move(*sliced);
  return {};
}

Result<void> write_elem_matches(BsonDocument& result, const BsonDocument& source,
                                std::span<const SpecEntry> elem_matches) {
  for (const SpecEntry& e : elem_matches) {
    const BsonValue* condition = sole_field(*e.value, "$elemMatch");
    // first_match reads the condition as a document without testing it, so any other type must be
    // stopped here.
    if (condition == nullptr || !condition->is_document()) return std::unexpected(bare());
    auto match = first_match(source, e.key, *condition);
    if (!match) return std::unexpected(match.error());
    // Without a matching element nothing is written for this path.
    if (!*match) continue;
    // The match is wrapped in an array of one: with {"x": 1}, the array [{"x": 0}, {"x": 1, "y":
    // 2}] becomes [{"x": 1, "y": 2}].
    BsonArray one;
    one.push_back(std::move(**match));
    if (auto w = write_path(result, e.key, std::move(one)); !w) return w;
  }
  return {};
}

}  // namespace detail

// Recurses through nested documents and joins the names with dots: key "a" with {"b": 1, "c":
// {"d": 0}} adds "a.b": 1 and "a.c.d": 0. After an error, out may hold the entries added before
// it, so the caller should drop it.
Result<void> flatten_entry(std::string_view key, const BsonValue& value,
                           std::vector<FlatEntry>& out) {
  const BsonDocument* doc = value.get_if<BsonDocument>();
  if (doc == nullptr) {
    out.emplace_back(std::string(key), value);
    return {};
  }
  if (doc->empty()) {
    // The message names just the last component: an empty document at "a.b" is reported as "b".
    const size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return std::unexpected(
        Fallback::mongo(kEmptySubProjectionCode, fmt::format("{}{}", kEmptySubProjection, last)));
  }
  const std::string& first = doc->at(0).first;
  // A document that starts with an operator is a value in its own right and is kept whole.
  if (!first.empty() && first.front() == '$') {
    out.emplace_back(std::string(key), value);
    return {};
  }
  for (const auto& [name, sub] : *doc) {
    if (auto r = flatten_entry(fmt::format("{}.{}", key, name), sub, out); !r) return r;
  }
  return {};
}

Result<BsonDocument> apply_projection(const BsonDocument& doc, const BsonDocument& spec,
                                      const BsonDocument* filter) {
  if (spec.empty()) return doc;
  // Removes the "$meta" requests and starts again. The second call finds none, so this happens at
  // most once. If nothing else was requested, the trimmed projection is empty and the whole
  // document is returned.
  if (std::any_of(spec.begin(), spec.end(),
                  [](const auto& f) { return is_meta_request(f.second); })) {
    BsonDocument trimmed;
    for (const auto& [key, value] : spec) {
      if (!is_meta_request(value)) trimmed.append(key, value);
    }
    return apply_projection(doc, trimmed, filter);
  }
  const bool has_positional = std::any_of(spec.begin(), spec.end(),
                                          [](const auto& f) { return is_positional_key(f.first); });
  // A projection with a positional key skips flattening and the search for computed fields, and
  // goes straight to apply_main.
  if (!has_positional) {
    auto flat = flatten_projection(spec);
    if (!flat) return std::unexpected(std::move(flat.error()));
    if (flat->computed) {
      std::vector<FlatEntry> entries;
      if (flat->entries) {
        entries = std::move(*flat->entries);
      } else {
        for (const auto& [key, value] : spec) entries.emplace_back(key, value);
      }
      return apply_computed(doc, std::move(entries), filter);
    }
  }
  // The original spec is passed on, not the flattened entries. A nested projection without
  // computed fields, such as {"a": {"b": 1}}, therefore arrives as a document value, for which
  // spec_truthy has no answer, and ends in a bare fallback.
  return apply_main(doc, spec, filter);
}

// Walks the document and not the tree, so the fields come out in document order. For the path
// "a.b", a document {"a": {"c": 1}} gives {"a": {}}, while {"a": 5} gives {}, because a scalar
// cannot contain the rest of the path.
BsonDocument include_doc(const BsonDocument& doc, const SpecTree& tree) {
  BsonDocument out;
  for (const auto& [name, value] : doc) {
    const SpecTree* node = tree.child(name);
    if (node == nullptr) continue;
    if (node->is_leaf()) {
      out.append(name, value);
    } else if (const BsonDocument* sub = value.get_if<BsonDocument>()) {
      out.append(name, include_doc(*sub, *node));
    } else if (const BsonArray* arr = value.get_if<BsonArray>()) {
      out.append(name, include_value(*arr, *node));
    }
  }
  return out;
}

// Applies the same tree to the elements, without using up a path component for the array. For a
// tree with the leaf "b", [1, {"b": 2, "c": 3}, [{"b": 4}]] becomes [{"b": 2}, [{"b": 4}]]:
// scalars are dropped and nested arrays keep their nesting.
BsonArray include_value(const BsonArray& array, const SpecTree& tree) {
  BsonArray out;
  for (const BsonValue& element : array) {
    if (const BsonDocument* sub = element.get_if<BsonDocument>()) {
      out.emplace_back(include_doc(*sub, tree));
    } else if (const BsonArray* arr = element.get_if<BsonArray>()) {
      out.emplace_back(include_value(*arr, tree));
    }
  }
  return out;
}

// Walks the tree and edits the document in place. A longer path whose first field is absent has no
// effect.
void exclude_doc(BsonDocument& doc, const SpecTree& tree) {
  for (const auto& [name, node] : tree.children()) {
    if (node.is_leaf()) {
      doc.remove(name);
    } else if (BsonValue* value = doc.get(name)) {
      exclude_value(*value, node);
    }
  }
}

// Scalars are left alone, in contrast to include_value, which drops them. Array elements lose
// fields but are not removed themselves, so the array keeps its length.
void exclude_value(BsonValue& value, const SpecTree& tree) {
  if (BsonDocument* sub = value.get_if<BsonDocument>()) {
    exclude_doc(*sub, tree);
  } else if (BsonArray* arr = value.get_if<BsonArray>()) {
    for (BsonValue& element : *arr) exclude_value(element, tree);
  }
}

BsonDocument in_document_order(BsonDocument projected, const BsonDocument& source) {
  // The largest rank puts names that the source lacks after all the others.
  constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
  std::optional<size_t> id_at;
  std::vector<std::pair<size_t, size_t>> ranked;  // (position in source, position in projected)
  ranked.reserve(projected.size());
  bool sorted = true;
  for (size_t i = 0; i < projected.size(); ++i) {
    const std::string& name = projected.at(i).first;
    // Puts "_id" first wherever the source has it, and the rest by source position. With the
    // source order "_id", "a", "b", a projected "_id", "b", "a" ranks "b" at 2 and "a" at 1, which
    // clears sorted and triggers the rebuild.
    if (name == "_id" && !id_at) {
      id_at = i;
      if (i != 0) sorted = false;
      continue;
    }
    const size_t rank = source.index_of(name).value_or(kAbsent);
    if (!ranked.empty() && rank < ranked.back().first) sorted = false;
    ranked.emplace_back(rank, i);
  }
  if (sorted) return projected;
  // Stable, so that fields of equal rank, such as several that the source lacks, keep their
  // relative order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  BsonDocument out;
  out.reserve(projected.size());
  if (id_at) out.append("_id", std::move(projected.at(*id_at).second));
  // Each index stands either in id_at or once in ranked, so no field is moved from twice.
  for (const auto& [rank, i] : ranked) {
    auto& field = projected.at(i);
    out.append(std::move(field.first), std::move(field.second));
  }
  return out;
}

Result<BsonValue> apply_slice(BsonValue value, const BsonValue& argument) {
  bool ranged = false;
  int64_t first = 0;
  int64_t limit = 0;
  if (const BsonArray* pair = argument.get_if<BsonArray>()) {
    if (pair->size() != 2) return std::unexpected(bare());
    auto skip = slice_number((*pair)[0]);
    auto count = slice_number((*pair)[1]);
    // A negative skip is allowed and counts from the end, but the count must be positive after
    // truncation, so 0.5 is refused as 0.
    if (!skip || !count || *count <= 0) return std::unexpected(bare());
    ranged = true;
    first = *skip;
    limit = *count;
  } else {
    auto n = slice_number(argument);
    if (!n) return std::unexpected(bare());
    first = *n;
  }
  BsonArray* array = value.get_if<BsonArray>();
  // The argument was checked first, so a malformed one fails even on a value that is no array.
  // With a good argument such a value is returned unchanged.
  if (array == nullptr) return value;

  const auto len = static_cast<int64_t>(array->size());
  int64_t start = 0;
  int64_t end = len;
  if (ranged) {
    // For five elements, [-3, 2] gives start 2 and end 4, [-9, 2] starts at 0, and [10, 2] gives
    // start 5 and an empty array.
    start = first >= 0 ? std::min(first, len) : std::max<int64_t>(0, len + first);
    // Takes the minimum before adding, because start + limit could overflow when limit was
    // saturated to the largest int64_t.
    end = start + std::min(len - start, limit);
  } else if (first >= 0) {
    // A single number that is not negative keeps that many elements from the front, so 0 empties
    // the array.
    end = std::min(first, len);
  } else {
    // A negative number keeps elements from the back: -2 on five elements gives start 3 and keeps
    // the last two.
    start = std::max<int64_t>(0, len + first);
  }
  // The tail has to go first. Erasing the front would shift the elements, and end would no longer
  // mark the right place.
  array->erase(array->begin() + end, array->end());
  array->erase(array->begin(), array->begin() + start);
  return value;
}

Result<void> apply_slices(BsonDocument& doc, std::span<const SpecEntry> slices) {
  for (const SpecEntry& s : slices) {
    BsonValue* target = mutable_path(doc, s.key);
    // Unlike slice_into, a missing path is skipped without looking elsewhere, because doc already
    // holds whatever is to be kept.
    if (target == nullptr) continue;
    auto sliced = apply_slice(std::move(*target), *s.value);
    if (!sliced) return std::unexpected(sliced.error());
    *target = std::move(*sliced);
  }
  return {};
}

Result<std::optional<BsonValue>> first_match(const BsonDocument& doc, std::string_view path,
                                             const BsonValue& condition) {
  const BsonValue* found = paths::get_path(doc, path);
  if (found == nullptr || !found->is_array()) return std::nullopt;
  const BsonDocument& clauses = condition.as_document();
  // A condition made of operators alone, such as {"$gte": 5}, tests the element itself, while
  // {"x": 1} tests fields of a document element. The check for empty is needed because all_of is
  // true on an empty range.
  const bool operator_only =
      !clauses.empty() && std::all_of(clauses.begin(), clauses.end(), [](const auto& f) {
        return !f.first.empty() && f.first.front() == '$';
      });
  for (const BsonValue& element : found->as_array()) {
    const BsonDocument* sub = element.get_if<BsonDocument>();
    if (operator_only || sub == nullptr) {
      auto ok = detail::element_satisfies(element, condition);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (*ok) return element;
      continue;
    }
    // An empty condition has no clauses to fail, so the first document element matches it.
    bool all = true;
    for (const auto& [name, clause] : clauses) {
      auto ok = detail::clause_holds(*sub, name, clause);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) {
        all = false;
        break;
      }
    }
    if (all) return element;
  }
  return std::nullopt;
}

// A shortcut for flat inclusions that decodes the wanted fields alone. nullopt means that this
// pass cannot answer and the caller needs another way; it does not mean an empty result.
std::optional<BsonDocument> apply_projection_raw(std::string_view raw, const BsonDocument& spec) {
  if (spec.empty()) return std::nullopt;
  bool include_id = true;
  std::vector<std::string_view> names;
  names.reserve(spec.size());
  for (const auto& [key, value] : spec) {
    if (key.find('.') != std::string::npos || !is_plain_flag(value)) return std::nullopt;
    // Dereferenced without a test, which relies on is_plain_flag letting through nothing that
    // spec_truthy cannot read.
    const bool truthy = *spec_truthy(value);
    if (key == "_id") {
      include_id = truthy;
    } else if (truthy) {
      names.push_back(key);
    } else {
      return std::nullopt;
    }
  }
  // {_id: 0} alone excludes, which this pass does not do; {_id: 1} alone
  // keeps only the _id.
  if (names.empty() && !include_id) return std::nullopt;
  // The binary search below needs sorted names. Duplicates must go too: the search finds just the
  // first copy, so the slot of a second one would stay empty and remaining would not reach zero.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  auto document = RawDocument::from(raw);
  if (!document) return std::nullopt;

  // One pass over the stored elements keeps the first element of each
  // wanted name. Malformed bytes end the pass: names not yet seen are left
  // out, as a lookup that met the same bytes would leave them.
  std::optional<RawElement> id;
  std::vector<std::optional<RawElement>> found(names.size());
  // Counts the elements still wanted, so the pass can stop early without reading the rest of the
  // document.
  size_t remaining = names.size() + (include_id ? 1 : 0);
  RawDocument::Iterator it = document->iter();
  RawElement element;
  while (remaining > 0 && it.next(element)) {
    if (element.name == "_id") {
      if (include_id && !id) {
        id = element;
        --remaining;
      }
      // "_id" is not among names, so it needs no search, whether or not it was kept.
      continue;
    }
    auto pos = std::lower_bound(names.begin(), names.end(), element.name);
    if (pos == names.end() || *pos != element.name) continue;
    auto& slot = found[pos - names.begin()];
    if (!slot) {
      slot = element;
      --remaining;
    }
  }

  BsonDocument out;
  out.reserve(names.size() + 1);
  if (id) {
    auto value = id->to_value();
    // A value that cannot be decoded abandons the whole attempt instead of leaving the field out.
    if (!value) return std::nullopt;
    out.append("_id", std::move(*value));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // An empty slot means that the pass did not meet this name, so the field is left out.
    if (!found[i]) continue;
    auto value = found[i]->to_value();
    if (!value) return std::nullopt;
    out.append(std::string(names[i]), std::move(*value));
  }
  return out;
}

}  // namespace morvalen_core::projection
