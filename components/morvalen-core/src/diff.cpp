// Update descriptions: computing them from two documents, replaying them,
// and telling whether a document changed.
#include "morvalen_core/diff.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::diff {
namespace {

using fallback::Fallback;
using fallback::Result;

// Computes an update description by walking two documents side by side and replays one onto a
// document. compute_update_description_for optionally turns the update into a plan, then
// walk_docs, walk and walk_arrays recurse into each other and collect their findings in the shared
// DiffContext, which finally becomes the output document. The plan only matters for arrays, where
// it decides whether single elements or the whole array are reported. Failures of the value
// comparison stop the walk and travel up as the error side of Result. doc_changed is a separate,
// stricter test that also sees field order and number encoding.
bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty test keeps an empty path component from
  // counting as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a digits-only component; saturates far beyond any array.
int64_t index_of_digits(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    // Testing before the multiplication keeps n * 10 + 9 within int64_t: the largest n that passes
    // is 922337203685477579, which grows to at most 9223372036854775799.
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Joins only the first count parts, which gives the path of the array that holds an index: parts
// a, 2, b with count 1 give "a".
std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

std::string child_path(const std::string& path, std::string_view name) {
  // The empty path stands for the root document, so top-level names get no leading dot.
  if (path.empty()) return std::string(name);
  std::string out = path;
  out.push_back('.');
  out.append(name);
  return out;
}

// Returns an extended copy, so siblings in a walk can each add their own last component to the
// same parent list.
Components with(const Components& components, BsonValue last) {
  Components out = components;
  out.push_back(std::move(last));
  return out;
}

void record_update(DiffContext& cx, const std::string& path, const Components& components,
                   const BsonValue& value) {
  cx.updated_fields.set(path, value);
  record_ambiguous(cx, path, components);
}

// True when the two values need no entry: equal, and stored alike.
Result<bool> unchanged(const BsonValue& x, const BsonValue& y) {
  Result<bool> eq = expressions::py_eq(x, y);
  if (!eq) return std::unexpected(eq.error());
  // Equality alone is not enough: 0.0 and -0.0 compare equal as numbers but have different bits,
  // so such a change still gets an entry.
  return *eq && same_encoding(x, y);
}

bool plan_allows(const PlanEntry& entry, int64_t index) {
  // An append mark admits every index; otherwise the index must be one that the update named.
  if (std::holds_alternative<AppendMark>(entry)) return true;
  return std::get<std::set<int64_t>>(entry).contains(index);
}

Result<void> walk_arrays(DiffContext& cx, const BsonArray& x, const BsonArray& y,
                         const std::string& path, const Components& components) {
  const PlanEntry* entry = nullptr;
  if (cx.plan) {
    auto it = cx.plan->find(path);
    // With a plan, an array that the update did not address by element, or that shrank, is
    // reported as one whole new value. For example, $set of "a" itself leaves no entry for "a",
    // because build_plan only records paths with an index after the first component.
    if (it == cx.plan->end() || y.size() < x.size()) {
      record_update(cx, path, components, BsonValue(y));
      return {};
    }
    entry = &it->second;
  }
  for (size_t i = 0; i < y.size(); ++i) {
    const std::string element_path = child_path(path, std::to_string(i));
    // The index goes in as an int32 while field names go in as strings. record_ambiguous relies on
    // this difference to tell position 0 from a field called "0".
    const Components element_components = with(components, BsonValue(static_cast<int32_t>(i)));
    // Positions present on both sides are compared in depth; later ones are additions. Additions
    // that the plan does not list stay unreported: $set of "a.5" on a two-element array records
    // a.5 but not positions 2 to 4.
    if (i < x.size()) {
      if (auto r = walk(cx, x[i], y[i], element_path, element_components); !r) return r;
    } else if (!entry || plan_allows(*entry, static_cast<int64_t>(i))) {
      record_update(cx, element_path, element_components, y[i]);
    }
  }
  // Reached only without a plan, since a shrunken array under a plan has already returned as a
  // whole value. The elements that remain were compared above, so the new length is all that is
  // left to record.
  if (y.size() < x.size()) {
    BsonDocument t;
    t.append("field", path);
    t.append("newSize", static_cast<int32_t>(y.size()));
    cx.truncated_arrays.emplace_back(std::move(t));
    record_ambiguous(cx, path, components);
  }
  return {};
}

}  // namespace

bool same_encoding(const BsonValue& x, const BsonValue& y) {
  if (x.is_double() && y.is_double()) {
    // Comparing bits separates 0.0 from -0.0 and lets a NaN match an identical NaN, which == would
    // not do.
    return std::bit_cast<uint64_t>(x.as_double()) == std::bit_cast<uint64_t>(y.as_double());
  }
  if (x.is_array() && y.is_array()) {
    const BsonArray& a = x.as_array();
    const BsonArray& b = y.as_array();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_encoding(a[i], b[i])) return false;
    }
    return true;
  }
  // Nested documents go back through doc_changed, so field order counts at every depth.
  if (x.is_document() && y.is_document()) return !doc_changed(x.as_document(), y.as_document());
  return x == y;
}

bool doc_changed(const BsonDocument& a, const BsonDocument& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    // Fields are compared by position, so {a: 1, b: 2} and {b: 2, a: 1} count as changed, although
    // walk_docs, which pairs fields by name, would report nothing for them.
    if (a.at(i).first != b.at(i).first) return true;
    if (!same_encoding(a.at(i).second, b.at(i).second)) return true;
  }
  return false;
}

// Maps each array path to the element positions the update addresses, or to an append mark. An
// operator whose argument is not a document adds nothing.
ElementPlan build_plan(const BsonDocument& update) {
  ElementPlan plan;
  for (const auto& [op, arg] : update) {
    const BsonDocument* fields = arg.get_if<BsonDocument>();
    if (!fields) continue;
    if (op == "$set" || op == "$inc" || op == "$mul" || op == "$min" || op == "$max" ||
        op == "$bit" || op == "$unset" || op == "$currentDate") {
      for (const auto& [path, value] : *fields) {
        const std::vector<std::string_view> parts = paths::split_path(path);
        // Starts at 1 because the first component names a top-level field and cannot be an array
        // position. A path may give several entries: "a.2.b.0" yields a with {2} and a.2.b with
        // {0}.
        for (size_t i = 1; i < parts.size(); ++i) {
          if (!all_digits(parts[i])) continue;
          const int64_t index = index_of_digits(parts[i]);
          auto [it, inserted] = plan.try_emplace(join(parts, i), std::set<int64_t>{index});
          if (!inserted) {
            // An existing append mark is left as it is, since it already admits every index.
            if (auto* set = std::get_if<std::set<int64_t>>(&it->second)) set->insert(index);
          }
        }
      }
    } else if (op == "$push" || op == "$addToSet") {
      for (const auto& [path, value] : *fields) {
        const BsonDocument* mods = value.get_if<BsonDocument>();
        // These modifiers can move or drop existing elements, so the push adds no entry. Unless
        // another operator supplies one, walk_arrays then reports the whole array.
        if (mods &&
            (mods->contains("$slice") || mods->contains("$sort") || mods->contains("$position"))) {
          continue;
        }
        // Replaces any index set collected earlier for the path, because the mark admits more.
        plan.insert_or_assign(path, AppendMark{});
      }
    }
  }
  return plan;
}

// A path is ambiguous when a field name consists of digits: "a.0" could mean a position or a field
// "0". The component list settles it, with strings for names and integers for positions.
void record_ambiguous(DiffContext& cx, const std::string& path, const Components& components) {
  const bool ambiguous = std::any_of(components.begin(), components.end(), [](const BsonValue& c) {
    return c.is_string() && all_digits(c.as_string());
  });
  if (ambiguous) cx.disambiguated_paths.set(path, BsonArray(components));
}

Result<void> walk_docs(DiffContext& cx, const BsonDocument& x, const BsonDocument& y,
                       const std::string& path, const Components& components) {
  std::vector<std::string_view> names;
  names.reserve(x.size() + y.size());
  for (const auto& f : x) names.push_back(f.first);
  for (const auto& f : y) names.push_back(f.first);
  // unique only drops neighbouring duplicates, so the names must be sorted first. Sorting also
  // makes the entries come out in byte order of the names, whatever the field order of the
  // documents. The views borrow from x and y.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (std::string_view name : names) {
    const std::string child = child_path(path, name);
    const Components child_components = with(components, BsonValue(name));
    const BsonValue* xv = x.get(name);
    const BsonValue* yv = y.get(name);
    if (xv && yv) {
      if (auto r = walk(cx, *xv, *yv, child, child_components); !r) return r;
    } else if (yv) {
      record_update(cx, child, child_components, *yv);
    } else {
      cx.removed_fields.emplace_back(child);
      record_ambiguous(cx, child, child_components);
    }
  }
  return {};
}

Result<void> walk(DiffContext& cx, const BsonValue& x, const BsonValue& y, const std::string& path,
                  const Components& components) {
  // Two documents are descended into without being compared first, so only their differing fields
  // produce entries.
  if (x.is_document() && y.is_document()) {
    return walk_docs(cx, x.as_document(), y.as_document(), path, components);
  }
  Result<bool> same = unchanged(x, y);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  // Arrays reach this point only when they differ in value or encoding. Any other pair, including
  // a change of type, is recorded with the whole new value.
  if (x.is_array() && y.is_array()) {
    return walk_arrays(cx, x.as_array(), y.as_array(), path, components);
  }
  record_update(cx, path, components, y);
  return {};
}

Result<BsonDocument> compute_update_description_for(const BsonDocument& before,
                                                    const BsonDocument& after,
                                                    const BsonDocument* update) {
  ElementPlan plan;
  DiffContext cx;
  if (update) {
    plan = build_plan(*update);
    // The context keeps only a pointer, so plan must stay alive until the walk has finished.
    cx.plan = &plan;
  }
  if (auto r = walk_docs(cx, before, after, "", {}); !r) return std::unexpected(r.error());
  BsonDocument out;
  out.append("updatedFields", std::move(cx.updated_fields));
  out.append("removedFields", std::move(cx.removed_fields));
  out.append("truncatedArrays", std::move(cx.truncated_arrays));
  // The first three fields are present even when empty; this one appears only when some path was
  // ambiguous.
  if (!cx.disambiguated_paths.empty()) {
    out.append("disambiguatedPaths", std::move(cx.disambiguated_paths));
  }
  return out;
}

// Works on its own copy of the document and applies updates, then removals, then truncations. A
// path that cannot be written abandons the whole replay with a bare fallback, whereas malformed
// removal or truncation entries are skipped.
Result<BsonDocument> apply_update_description(BsonDocument doc, const BsonDocument& description) {
  if (const BsonValue* u = description.get("updatedFields"); u && u->is_document()) {
    for (const auto& [path, value] : u->as_document()) {
      if (!paths::set_path(doc, path, value).written()) return std::unexpected(Fallback::bare());
    }
  }
  if (const BsonValue* r = description.get("removedFields"); r && r->is_array()) {
    for (const BsonValue& p : r->as_array()) {
      if (!p.is_string()) continue;
      const std::vector<std::string_view> parts = paths::split_path(p.as_string());
      paths::unset_in_doc(doc, std::span<const std::string_view>(parts));
    }
  }
  if (const BsonValue* t = description.get("truncatedArrays"); t && t->is_array()) {
    for (const BsonValue& e : t->as_array()) {
      const BsonDocument* d = e.get_if<BsonDocument>();
      if (!d) continue;
      const BsonValue* field = d->get("field");
      const BsonValue* size = d->get("newSize");
      if (!field || !field->is_string() || !size) continue;
      int64_t n;
      if (size->is_int32()) {
        n = size->as_int32();
      } else if (size->is_int64()) {
        n = size->as_int64();
      } else {
        continue;
      }
      const BsonValue* current = paths::get_path(doc, field->as_string());
      if (!current || !current->is_array()) continue;
      const BsonArray& arr = current->as_array();
      // The sign is tested before the cast, which would turn a negative size into a huge one. A
      // size at or above the current length leaves nothing to cut.
      if (n < 0 || static_cast<uint64_t>(n) >= arr.size()) continue;
      // The kept elements are copied before set_path writes to doc, because arr refers to storage
      // inside doc. With newSize 2, an array of five keeps its first two elements.
      BsonArray cut(arr.begin(), arr.begin() + n);
      if (!paths::set_path(doc, field->as_string(), BsonValue(std::move(cut))).written()) {
        return std::unexpected(Fallback::bare());
      }
    }
  }
  return doc;
}

}  // namespace morvalen_core::diff
