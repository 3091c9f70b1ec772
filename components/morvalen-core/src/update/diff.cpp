// Update descriptions: computing them from two documents, replaying them,
// and telling whether a document changed.
#include "morvalen_core/diff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::diff {
namespace {

using fallback::Fallback;
using fallback::Result;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a digits-only component; saturates far beyond any array.
int64_t index_of_digits(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

std::string child_path(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out.push_back('.');
  out.append(name);
  return out;
}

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
  return *eq && same_encoding(x, y);
}

bool plan_allows(const PlanEntry& entry, int64_t index) {
  if (std::holds_alternative<AppendMark>(entry)) return true;
  return std::get<std::set<int64_t>>(entry).contains(index);
}

// Whether listing only the appended elements the plan names lets a replay
// rebuild y: a replay writes each listed element and fills the gaps before
// it with nulls, so every element left out must be such a null. An element
// that another operator put past the end (a "$push" to "a.3" makes a[3] an
// array) is not one, and then the array is listed whole.
bool appended_elements_replay(const PlanEntry& entry, const BsonArray& x, const BsonArray& y) {
  bool listed_after = false;
  for (size_t i = y.size(); i-- > x.size();) {
    if (plan_allows(entry, static_cast<int64_t>(i))) {
      listed_after = true;
    } else if (!listed_after || !y[i].is_null()) {
      return false;
    }
  }
  return true;
}

Result<void> walk_arrays(DiffContext& cx, const BsonArray& x, const BsonArray& y,
                         const std::string& path, const Components& components) {
  const PlanEntry* entry = nullptr;
  if (cx.plan) {
    auto it = cx.plan->find(path);
    if (it == cx.plan->end() || y.size() < x.size() ||
        !appended_elements_replay(it->second, x, y)) {
      record_update(cx, path, components, BsonValue(y));
      return {};
    }
    entry = &it->second;
  }
  for (size_t i = 0; i < y.size(); ++i) {
    const std::string element_path = child_path(path, std::to_string(i));
    const Components element_components = with(components, BsonValue(static_cast<int32_t>(i)));
    if (i < x.size()) {
      if (auto r = walk(cx, x[i], y[i], element_path, element_components); !r) return r;
    } else if (!entry || plan_allows(*entry, static_cast<int64_t>(i))) {
      record_update(cx, element_path, element_components, y[i]);
    }
  }
  if (y.size() < x.size()) {
    BsonDocument t;
    t.append("field", path);
    t.append("newSize", static_cast<int32_t>(y.size()));
    cx.truncated_arrays.emplace_back(std::move(t));
    record_ambiguous(cx, path, components);
  }
  return {};
}

// One field of two documents, by name, where at least one side has it.
Result<void> walk_field(DiffContext& cx, const BsonValue* xv, const BsonValue* yv,
                        const std::string& path, const Components& components) {
  if (xv && yv) return walk(cx, *xv, *yv, path, components);
  if (yv) {
    record_update(cx, path, components, *yv);
  } else {
    cx.removed_fields.emplace_back(path);
    record_ambiguous(cx, path, components);
  }
  return {};
}

// The kinds that always compare equal to themselves, alone or inside an
// array, and are stored alike.
bool self_equal_kind(BsonType t) {
  switch (t) {
    case BsonType::kDouble:
    case BsonType::kString:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kBoolean:
    case BsonType::kNull:
    case BsonType::kObjectId:
    case BsonType::kDateTime:
    case BsonType::kBinary:
    case BsonType::kTimestamp:
    case BsonType::kRegex:
      return true;
    default:
      return false;
  }
}

// True when comparing an array with an identical copy of itself finds it
// unchanged. Elements of the common kinds and arrays of them settle it
// here; anything else asks the comparison itself, since some kinds equal
// nothing (MinKey), some refuse to be compared (undefined), and a document
// is compared field by field against the first field of each name.
bool array_unchanged(const BsonArray& a) {
  for (const BsonValue& e : a) {
    const BsonType t = e.type();
    if (self_equal_kind(t)) continue;
    if (t == BsonType::kArray) {
      if (!array_unchanged(e.as_array())) return false;
      continue;
    }
    Result<bool> same = unchanged(e, e);
    if (!same || !*same) return false;
  }
  return true;
}

// True when walking a value against an identical copy of itself records
// nothing and cannot fail.
bool quiet(const BsonValue& v) {
  const BsonType t = v.type();
  if (self_equal_kind(t)) return true;
  switch (t) {
    case BsonType::kDocument:
      // Walked name by name, as walk_docs does: every field must be quiet.
      for (const auto& field : v.as_document()) {
        if (!quiet(field.second)) return false;
      }
      return true;
    case BsonType::kArray:
      return array_unchanged(v.as_array());
    default: {
      Result<bool> same = unchanged(v, v);
      return same && *same;
    }
  }
}

// The paths an operator update may change, as a tree of field names. A
// node marked `whole` may change anywhere at or below it; the others only
// lead to such nodes. Every name views into the update document.
struct Touched {
  std::string_view name;
  bool whole = false;
  std::vector<Touched> children;  // by name in byte order, each name once

  const Touched* child(std::string_view n) const {
    auto at = std::lower_bound(children.begin(), children.end(), n, by_name);
    return at != children.end() && at->name == n ? &*at : nullptr;
  }
  static bool by_name(const Touched& t, std::string_view n) { return t.name < n; }
};

// Operators whose every change lies at or below their target paths, and
// whose targets are plain field paths.
constexpr std::array<std::string_view, 7> kConfinedOperators = {
    "$set", "$unset", "$inc", "$mul", "$min", "$max", "$currentDate"};

bool add_touched(Touched& root, std::string_view path) {
  Touched* node = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view name =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (name.empty()) return false;
    // A positional component may reach any element of the array before
    // it: the array changes as a whole.
    if (name.front() == '$') {
      if (node == &root) return false;
      node->whole = true;
      node->children.clear();
      return true;
    }
    auto at =
        std::lower_bound(node->children.begin(), node->children.end(), name, Touched::by_name);
    if (at == node->children.end() || at->name != name)
      at = node->children.insert(at, Touched{name, false, {}});
    node = &*at;
    if (node->whole) return true;  // an ancestor path already covers it
    if (dot == std::string_view::npos) {
      node->whole = true;
      node->children.clear();
      return true;
    }
    start = dot + 1;
  }
}

// The touched-path tree of an operator update, or none when the update
// uses an operator outside the confined ones or a path it cannot read.
std::optional<Touched> touched_paths(const BsonDocument& update) {
  Touched root;
  for (const auto& [op, arg] : update) {
    if (std::find(kConfinedOperators.begin(), kConfinedOperators.end(), op) ==
        kConfinedOperators.end()) {
      return std::nullopt;
    }
    const BsonDocument* fields = arg.get_if<BsonDocument>();
    if (!fields) return std::nullopt;
    for (const auto& field : *fields) {
      if (!add_touched(root, field.first)) return std::nullopt;
    }
  }
  return root;
}

// One level of the touched-path walk: the touched names in walk_docs'
// order (the byte order of the names), each as walk_docs treats it,
// descending only where both sides hold a document. Every other field is
// the same on both sides, so walk_docs would record nothing for it as long
// as it is quiet; false when one is not, for the whole-document walk to
// decide.
Result<bool> walk_touched(DiffContext& cx, const BsonDocument& x, const BsonDocument& y,
                          const Touched& node, const std::string& path,
                          const Components& components) {
  for (const auto& [name, value] : x) {
    if (!node.child(name) && !quiet(value)) return false;
  }
  for (const Touched& child : node.children) {
    const BsonValue* xv = x.get(child.name);
    const BsonValue* yv = y.get(child.name);
    if (!xv && !yv) continue;
    std::string child_at = child_path(path, child.name);
    Components child_components = with(components, BsonValue(child.name));
    if (!child.whole && xv && yv && xv->is_document() && yv->is_document()) {
      Result<bool> r =
          walk_touched(cx, xv->as_document(), yv->as_document(), child, child_at, child_components);
      if (!r || !*r) return r;
    } else if (auto r = walk_field(cx, xv, yv, child_at, child_components); !r) {
      return std::unexpected(r.error());
    }
  }
  return true;
}

BsonDocument finish(DiffContext& cx) {
  BsonDocument out;
  out.reserve(4);
  out.append("updatedFields", std::move(cx.updated_fields));
  out.append("removedFields", std::move(cx.removed_fields));
  out.append("truncatedArrays", std::move(cx.truncated_arrays));
  if (!cx.disambiguated_paths.empty()) {
    out.append("disambiguatedPaths", std::move(cx.disambiguated_paths));
  }
  return out;
}

}  // namespace

bool same_encoding(const BsonValue& x, const BsonValue& y) {
  if (x.is_double() && y.is_double()) {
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
  if (x.is_document() && y.is_document()) return !doc_changed(x.as_document(), y.as_document());
  return x == y;
}

bool doc_changed(const BsonDocument& a, const BsonDocument& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.at(i).first != b.at(i).first) return true;
    if (!same_encoding(a.at(i).second, b.at(i).second)) return true;
  }
  return false;
}

ElementPlan build_plan(const BsonDocument& update) {
  ElementPlan plan;
  for (const auto& [op, arg] : update) {
    const BsonDocument* fields = arg.get_if<BsonDocument>();
    if (!fields) continue;
    if (op == "$set" || op == "$inc" || op == "$mul" || op == "$min" || op == "$max" ||
        op == "$bit" || op == "$unset" || op == "$currentDate") {
      for (const auto& [path, value] : *fields) {
        // Only a component after the first can name an element.
        if (path.find('.') == std::string::npos) continue;
        const std::vector<std::string_view> parts = paths::split_path(path);
        for (size_t i = 1; i < parts.size(); ++i) {
          if (!all_digits(parts[i])) continue;
          const int64_t index = index_of_digits(parts[i]);
          auto [it, inserted] = plan.try_emplace(join(parts, i), std::set<int64_t>{index});
          if (!inserted) {
            if (auto* set = std::get_if<std::set<int64_t>>(&it->second)) set->insert(index);
          }
        }
      }
    } else if (op == "$push" || op == "$addToSet") {
      for (const auto& [path, value] : *fields) {
        const BsonDocument* mods = value.get_if<BsonDocument>();
        if (mods &&
            (mods->contains("$slice") || mods->contains("$sort") || mods->contains("$position"))) {
          continue;
        }
        plan.insert_or_assign(path, AppendMark{});
      }
    }
  }
  return plan;
}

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
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (std::string_view name : names) {
    if (auto r = walk_field(cx, x.get(name), y.get(name), child_path(path, name),
                            with(components, BsonValue(name)));
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> walk(DiffContext& cx, const BsonValue& x, const BsonValue& y, const std::string& path,
                  const Components& components) {
  if (x.is_document() && y.is_document()) {
    return walk_docs(cx, x.as_document(), y.as_document(), path, components);
  }
  Result<bool> same = unchanged(x, y);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  if (x.is_array() && y.is_array()) {
    return walk_arrays(cx, x.as_array(), y.as_array(), path, components);
  }
  record_update(cx, path, components, y);
  return {};
}

std::optional<Result<BsonDocument>> describe_by_touched_paths(const BsonDocument& before,
                                                              const BsonDocument& after,
                                                              const BsonDocument& update) {
  std::optional<Touched> touched = touched_paths(update);
  if (!touched) return std::nullopt;
  const ElementPlan plan = build_plan(update);
  DiffContext cx;
  cx.plan = &plan;
  Result<bool> walked = walk_touched(cx, before, after, *touched, "", {});
  if (!walked) return std::unexpected(walked.error());
  if (!*walked) return std::nullopt;
  return finish(cx);
}

Result<BsonDocument> diff_whole_documents(const BsonDocument& before, const BsonDocument& after,
                                          const BsonDocument* update) {
  ElementPlan plan;
  DiffContext cx;
  if (update) {
    plan = build_plan(*update);
    cx.plan = &plan;
  }
  if (auto r = walk_docs(cx, before, after, "", {}); !r) return std::unexpected(r.error());
  return finish(cx);
}

Result<BsonDocument> compute_update_description_for(const BsonDocument& before,
                                                    const BsonDocument& after,
                                                    const BsonDocument* update) {
  if (update) {
    // A comparison that fails on the way is left to the whole walk, which
    // meets it too and answers for it.
    if (auto described = describe_by_touched_paths(before, after, *update);
        described && *described) {
      return std::move(*described);
    }
  }
  return diff_whole_documents(before, after, update);
}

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
      if (n < 0 || static_cast<uint64_t>(n) >= arr.size()) continue;
      BsonArray cut(arr.begin(), arr.begin() + n);
      if (!paths::set_path(doc, field->as_string(), BsonValue(std::move(cut))).written()) {
        return std::unexpected(Fallback::bare());
      }
    }
  }
  return doc;
}

}  // namespace morvalen_core::diff
