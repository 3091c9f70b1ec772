// The positional projection: the first array element that the query
// filter's conditions on the array accept.
#include <string>
#include <vector>

#include "morvalen_core/paths.h"
#include "morvalen_core/projection.h"
#include "projection_internal.h"

namespace morvalen_core::projection {

namespace {

// Whether one element passes the filter's conditions on its array. Element
// conditions apply to document elements only; the whole-element condition
// is tested as a clause on a field "_" holding the element, so that it
// reads exactly as a top-level filter clause would.
Result<bool> element_qualifies(const BsonValue& element, const PositionalPredicate& predicate) {
  if (!predicate.element_conditions.empty()) {
    const BsonDocument* sub = element.get_if<BsonDocument>();
    if (sub == nullptr) return false;
    for (const auto& [name, condition] : predicate.element_conditions) {
      auto ok = detail::clause_holds(*sub, name, condition);
      if (!ok || !*ok) return ok;
    }
  }
  if (!predicate.whole_element) return true;
  const BsonDocument wrapper{{"_", element}};
  return detail::clause_holds(wrapper, "_", *predicate.whole_element);
}

}  // namespace

Result<BsonDocument> apply_positional(const BsonDocument& doc, std::span<const SpecEntry> others,
                                      std::span<const SpecEntry> slices,
                                      std::string_view array_path,
                                      const PositionalPredicate& predicate) {
  BsonDocument result;

  bool keep_id = true;
  std::vector<std::string_view> keys;
  std::vector<SpecEntry> elem_matches;
  for (const SpecEntry& e : others) {
    if (e.key == "_id") {
      auto truthy = spec_truthy(*e.value);
      if (!truthy) return std::unexpected(Fallback::bare());
      keep_id = *truthy;
      continue;
    }
    if (detail::sole_field(*e.value, "$elemMatch") != nullptr) {
      elem_matches.push_back(e);
      continue;
    }
    // Only inclusions combine with a positional key.
    auto truthy = spec_truthy(*e.value);
    if (!truthy || !*truthy) return std::unexpected(Fallback::bare());
    keys.push_back(e.key);
  }
  if (keep_id) {
    if (const BsonValue* id = doc.get("_id")) result.append("_id", *id);
  }

  if (!keys.empty()) {
    BsonDocument included = include_doc(doc, spec_tree(keys));
    for (auto& [name, value] : included) result.set(name, std::move(value));
  }
  if (auto r = detail::write_elem_matches(result, doc, elem_matches); !r) {
    return std::unexpected(r.error());
  }

  const BsonValue* array = paths::get_path(doc, array_path);
  if (array != nullptr && array->is_array()) {
    for (const BsonValue& element : array->as_array()) {
      auto ok = element_qualifies(element, predicate);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (!*ok) continue;
      BsonArray one;
      one.push_back(element);
      if (auto w = detail::write_path(result, array_path, std::move(one)); !w) {
        return std::unexpected(w.error());
      }
      break;
    }
  }

  for (const SpecEntry& s : slices) {
    if (auto r = detail::slice_into(result, doc, s); !r) return std::unexpected(r.error());
  }
  return result;
}

}  // namespace morvalen_core::projection
