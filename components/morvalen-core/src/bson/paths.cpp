/*
 * Resolves dotted paths such as a.0.b against a document, to read values, collect sort candidates,
 * write, remove, and tell why a path is blocked or ambiguous. A path is cut at its dots, and each
 * component is applied to the container reached so far: as a field name in a document, as an index
 * in an array. The multi-value walk and the ambiguity check also look the component up in the
 * documents inside an array. The read results point into the document, so they last only while it
 * is alive and unchanged; set_path and unset_in_doc are the calls that change it.
 */
#include "morvalen_core/paths.h"

#include <fmt/format.h>

#include "morvalen_core/query.h"

namespace morvalen_core::paths {
namespace {

// Overflow is kept apart from non-digits because set_path answers them with different statuses;
// as_index treats both as no index. The value in IndexRead means something only for kIndex.
enum class IndexKind { kNotDigits, kOverflow, kIndex };

struct IndexRead {
  IndexKind kind;
  uint64_t value;
};

// Reads a component as an array index: non-empty ASCII digits fitting in 64
// bits; leading zeros are accepted.
IndexRead read_index(std::string_view c) {
  if (c.empty()) return {IndexKind::kNotDigits, 0};
  uint64_t v = 0;
  bool overflow = false;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return {IndexKind::kNotDigits, 0};
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // The scan goes on after an overflow, so a later non-digit still decides: twenty nines give
    // kOverflow, but twenty nines and an x give kNotDigits. The largest value read as an index is
    // 18446744073709551615.
    if (!overflow && (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, digit, &v))) {
      overflow = true;
    }
  }
  return overflow ? IndexRead{IndexKind::kOverflow, 0} : IndexRead{IndexKind::kIndex, v};
}

std::optional<uint64_t> as_index(std::string_view c) {
  IndexRead r = read_index(c);
  if (r.kind != IndexKind::kIndex) return std::nullopt;
  return r.value;
}

// The ambiguity check reads "01" as a field name only, never as index 1.
std::optional<uint64_t> as_strict_index(std::string_view c) {
  // A lone "0" has size 1 and still counts as an index.
  if (c.size() > 1 && c[0] == '0') return std::nullopt;
  return as_index(c);
}

// Element of `arr` at index component `c`, or null.
template <typename Array>
auto element_at(Array& arr, std::string_view c) -> decltype(&arr[0]) {
  auto idx = as_index(c);
  if (!idx || *idx >= arr.size()) return nullptr;
  return &arr[*idx];
}

// by_index describes only the last step taken to reach the value; each level sets it afresh.
struct WalkItem {
  const BsonValue* value;
  bool by_index;
};

// The walk shared by get_path_values and sort_path_values: one level of
// array expansion per component. `emit(value, by_index)` receives the final
// values in order. Returns whether an array was crossed.
template <typename Emit>
bool walk_values(const BsonDocument& doc, std::string_view path, Emit emit) {
  const std::vector<std::string_view> parts = split_path(path);
  std::vector<WalkItem> cur;
  if (const BsonValue* first = doc.get(parts[0])) cur.push_back({first, false});
  bool crossed = false;
  std::vector<WalkItem> next;
  for (size_t i = 1; i < parts.size() && !cur.empty(); ++i) {
    const std::string_view c = parts[i];
    next.clear();
    for (const WalkItem& item : cur) {
      if (const auto* d = item.value->get_if<BsonDocument>()) {
        if (const BsonValue* v = d->get(c)) next.push_back({v, false});
      } else if (const auto* arr = item.value->get_if<BsonArray>()) {
        // Set as soon as a component is applied to an array, even if nothing matches. An array
        // that is itself the final value does not count as crossed.
        crossed = true;
        if (const BsonValue* v = element_at(*arr, c)) next.push_back({v, true});
        // Runs in addition to the index lookup, so one component can match both ways: path a.0 on
        // {a: [{"0": 5}, 7]} yields the document {"0": 5} by index and then 5 by field. An array
        // nested directly in this one is not searched; only an index reaches into it.
        for (const BsonValue& el : *arr) {
          if (const auto* ed = el.get_if<BsonDocument>()) {
            if (const BsonValue* v = ed->get(c)) next.push_back({v, false});
          }
        }
      }
    }
    cur.swap(next);
  }
  for (const WalkItem& item : cur) emit(item.value, item.by_index);
  return crossed;
}

template <typename Parts>
void unset_parts(BsonDocument& doc, const Parts& parts) {
  if (parts.empty()) return;
  BsonDocument* cur = &doc;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    if (i + 1 == parts.size()) {
      cur->remove(c);
      return;
    }
    BsonValue* v = cur->get(c);
    if (v == nullptr) return;
    if (auto* d = v->get_if<BsonDocument>()) {
      cur = d;
      continue;
    }
    // Walk through arrays: each further component must be an index in range.
    while (auto* arr = v->get_if<BsonArray>()) {
      ++i;
      // Reading the next part is in bounds, since the last component has already returned before
      // each pass.
      BsonValue* el = element_at(*arr, std::string_view(parts[i]));
      if (el == nullptr) return;
      // An array element is set to null rather than erased, so the elements after it keep their
      // indexes.
      if (i + 1 == parts.size()) {
        *el = BsonValue(BsonNull{});
        return;
      }
      v = el;
    }
    // The array loop stops at a non-array, which must be a document to go on. For a.0.b on {a:
    // [{b: 1}]}, the loop uses up 0, cur becomes {b: 1}, and the next round removes b.
    cur = v->get_if<BsonDocument>();
    if (cur == nullptr) return;
  }
}

std::optional<AmbiguousSortPath> ambiguity_walk(const BsonValue& value,
                                                std::span<const std::string_view> parts) {
  if (parts.empty()) return std::nullopt;
  const std::string_view c = parts[0];
  const auto rest = parts.subspan(1);
  if (const auto* d = value.get_if<BsonDocument>()) {
    const BsonValue* v = d->get(c);
    if (v == nullptr) return std::nullopt;
    return ambiguity_walk(*v, rest);
  }
  const auto* arr = value.get_if<BsonArray>();
  if (arr == nullptr) return std::nullopt;
  std::vector<const BsonValue*> matches;
  for (const BsonValue& el : *arr) {
    if (const auto* ed = el.get_if<BsonDocument>()) {
      if (const BsonValue* v = ed->get(c)) matches.push_back(v);
    }
  }
  auto idx = as_strict_index(c);
  // An index in range together with a field match is the ambiguity: component 0 on [{"0": 1}]
  // could mean the element or its field. With the index alone, the walk follows that element; with
  // no index in range, it follows each field match until one reports an ambiguity.
  if (idx && *idx < arr->size()) {
    if (!matches.empty()) return AmbiguousSortPath{std::string(c), arr};
    return ambiguity_walk((*arr)[*idx], rest);
  }
  for (const BsonValue* m : matches) {
    if (auto found = ambiguity_walk(*m, rest)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  append_path_parts(path, parts);
  return parts;
}

// Always adds at least one part, which is why callers can read parts[0] unchecked: an empty path
// gives one empty part, and a..b gives a, an empty part and b. The parts are views into path and
// must not outlive it.
void append_path_parts(std::string_view path, std::vector<std::string_view>& out) {
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Follows a single route without searching array elements: on {a: [5, {b: 7}]}, a.1.b gives 7 but
// a.b gives null, where get_path_values would find 7. It finds the dots as it goes and so needs no
// parts vector.
const BsonValue* get_path(const BsonDocument& doc, std::string_view path) {
  size_t dot = path.find('.');
  const BsonValue* cur = doc.get(path.substr(0, dot));
  while (cur != nullptr && dot != std::string_view::npos) {
    size_t start = dot + 1;
    dot = path.find('.', start);
    std::string_view c =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (const auto* d = cur->get_if<BsonDocument>()) {
      cur = d->get(c);
    } else if (const auto* arr = cur->get_if<BsonArray>()) {
      cur = element_at(*arr, c);
    } else {
      cur = nullptr;
    }
  }
  return cur;
}

PathValues get_path_values(const BsonDocument& doc, std::string_view path) {
  PathValues out;
  out.crossed_array =
      walk_values(doc, path, [&](const BsonValue* v, bool) { out.values.push_back(v); });
  return out;
}

std::vector<query::Cand> sort_path_values(const BsonDocument& doc, std::string_view path) {
  std::vector<query::Cand> out;
  walk_values(doc, path, [&](const BsonValue* v, bool by_index) {
    out.push_back(query::Cand{v, by_index});
  });
  return out;
}

SetPathResult set_path(BsonDocument& doc, std::string_view path, BsonValue value) {
  const std::vector<std::string_view> parts = split_path(path);
  // Exactly one of the two is set: the container the next component
  // applies to. Fields are only ever created on the way to a write that
  // then succeeds, so every stop leaves the document as it was.
  BsonDocument* cur_doc = &doc;
  BsonArray* cur_arr = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    const bool last = i + 1 == parts.size();
    BsonValue* next = nullptr;
    if (cur_doc != nullptr) {
      if (last) {
        cur_doc->set(c, std::move(value));
        return {SetPathStatus::kWritten};
      }
      next = cur_doc->get(c);
      if (next == nullptr) {
        // A missing field becomes a document even if the next component is a number, so a.0 on an
        // empty document creates {a: {"0": value}}. From here on only new documents are entered,
        // so no later stop can leave them half built.
        cur_doc->append(std::string(c), BsonDocument{});
        // Looked up after the append, which may have moved the fields in memory.
        next = &cur_doc->at(cur_doc->size() - 1).second;
      }
    } else {
      const IndexRead idx = read_index(c);
      if (idx.kind == IndexKind::kNotDigits) return {SetPathStatus::kNotAnIndex};
      if (idx.kind == IndexKind::kOverflow) return {SetPathStatus::kIndexTooLarge};
      if (last) {
        if (idx.value > kMaxPaddedArrayIndex) return {SetPathStatus::kIndexTooLarge};
        // Writing index 4 to an array of 2 elements grows it to 5, with nulls at 2 and 3. The
        // limit above bounds how far one write can grow it.
        if (cur_arr->size() <= idx.value) cur_arr->resize(idx.value + 1);  // pads with nulls
        (*cur_arr)[idx.value] = std::move(value);
        return {SetPathStatus::kWritten};
      }
      // Only the last component may extend an array; one in the middle must name an existing
      // element.
      if (idx.value >= cur_arr->size()) return {SetPathStatus::kPastEnd};
      next = &(*cur_arr)[idx.value];
    }
    cur_doc = next->get_if<BsonDocument>();
    cur_arr = next->get_if<BsonArray>();
    if (cur_doc == nullptr && cur_arr == nullptr) return {SetPathStatus::kBlocked};
  }
  return {SetPathStatus::kWritten};  // unreachable: the last component always returns
}

void unset_in_doc(BsonDocument& doc, std::span<const std::string_view> parts) {
  unset_parts(doc, parts);
}

void unset_in_doc(BsonDocument& doc, std::span<const std::string> parts) {
  unset_parts(doc, parts);
}

std::optional<AmbiguousSortPath> ambiguous_sort_path(const BsonDocument& doc,
                                                     std::string_view path) {
  const std::vector<std::string_view> parts = split_path(path);
  const BsonValue* first = doc.get(parts[0]);
  if (first == nullptr) return std::nullopt;
  // The first component is applied to a document, where a number can only be a field name, so the
  // check starts at the value below it.
  return ambiguity_walk(*first, std::span<const std::string_view>(parts).subspan(1));
}

std::string ambiguous_sort_message(std::string_view component, const BsonArray& elements) {
  std::string out = fmt::format(
      "Ambiguous field name found in array (do not use numeric field names in embedded elements "
      "in an array), field: '{}' for array: {{ ",
      component);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}: {}", i, query::bson_value_repr(elements[i]));
  }
  out += " }";
  return out;
}

// Changes nothing and reports the first value the path cannot pass; nullopt means no such value
// was met.
std::optional<PathBlock> path_block(const BsonDocument& doc, std::string_view path) {
  const std::vector<std::string_view> parts = split_path(path);
  const BsonValue* cur = doc.get(parts[0]);
  if (cur == nullptr || parts.size() == 1) return std::nullopt;
  std::string_view prefix = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    const bool last = i + 1 == parts.size();
    if (const auto* d = cur->get_if<BsonDocument>()) {
      const BsonValue* v = d->get(c);
      if (last || v == nullptr) return std::nullopt;  // the field can be created
      // Holds only the last component passed, not the whole path so far: a.b.c on {a: {b: 5}}
      // reports prefix b, value 5 and component c.
      prefix = c;
      cur = v;
    } else if (const auto* arr = cur->get_if<BsonArray>()) {
      auto idx = as_index(c);
      if (!idx) return PathBlock{std::string(prefix), cur, std::string(c)};
      if (last || *idx >= arr->size()) return std::nullopt;  // the array can be extended
      prefix = c;
      cur = &(*arr)[*idx];
    } else {
      return PathBlock{std::string(prefix), cur, std::string(c)};
    }
  }
  return std::nullopt;
}

}  // namespace morvalen_core::paths
