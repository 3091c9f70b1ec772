// Positional update paths: "$" (the position the query matched), "$[]"
// (every element) and "$[id]" (the elements passing an array filter),
// resolved against the document as it stands into concrete dotted paths.
#include <string>
#include <vector>

#include "morvalen_core/paths.h"
#include "update_internal.h"

namespace morvalen_core::update {
namespace {

using detail::bare;

bool is_filtered_positional(std::string_view c) {
  return c.size() > 3 && c.starts_with("$[") && c.ends_with("]");
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += parts[i];
  }
  return out;
}

// The index of the array at `prefix` that the query matched.
Result<uint64_t> positional_index(const BsonDocument& positional,
                                  const std::vector<std::string>& prefix) {
  const BsonValue* v = positional.get(join(prefix));
  if (v == nullptr) return bare();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  if (v->is_int32() && v->as_int32() >= 0) return static_cast<uint64_t>(v->as_int32());
  if (v->is_bool()) return v->as_bool() ? 1u : 0u;
  return bare();
}

// Whether the element passes every clause of the identifier's filter, read
// as the one-field document {id: element}.
Result<bool> passes_array_filter(std::string_view id, const BsonDocument& filter,
                                 const BsonValue& element) {
  BsonDocument probe;
  probe.append(std::string(id), element);
  for (const auto& [name, value] : filter) {
    auto r = detail::clause_holds(probe, name, value);
    if (!r) return r;
    if (!*r) return false;
  }
  return true;
}

// The recursive step of expand_path: walks `components` below `v`, pushing
// each concrete component onto `prefix` and appending each finished path
// to `results`.
Result<void> walk_positional(const BsonValue& v, std::span<const std::string_view> components,
                             std::vector<std::string>& prefix, std::vector<std::string>& results,
                             const ArrayFilterMap& filters, const BsonDocument& positional) {
  static const BsonValue kNull;
  if (components.empty()) {
    results.push_back(join(prefix));
    return {};
  }
  const std::string_view c = components.front();
  const auto rest = components.subspan(1);
  auto descend = [&](std::string component, const BsonValue& next) -> Result<void> {
    prefix.push_back(std::move(component));
    auto r = walk_positional(next, rest, prefix, results, filters, positional);
    prefix.pop_back();
    return r;
  };
  const BsonArray* arr = v.get_if<BsonArray>();

  if (c == "$[]") {
    if (arr == nullptr) return {};
    for (size_t i = 0; i < arr->size(); ++i) {
      if (auto r = descend(std::to_string(i), (*arr)[i]); !r) return r;
    }
    return {};
  }
  if (is_filtered_positional(c)) {
    if (arr == nullptr) return {};
    const std::string_view id = c.substr(2, c.size() - 3);
    auto it = filters.find(id);
    if (it == filters.end()) return bare();
    for (size_t i = 0; i < arr->size(); ++i) {
      auto pass = passes_array_filter(id, *it->second, (*arr)[i]);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!*pass) continue;
      if (auto r = descend(std::to_string(i), (*arr)[i]); !r) return r;
    }
    return {};
  }
  if (c == "$") {
    if (arr == nullptr) return {};
    auto idx = positional_index(positional, prefix);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (*idx >= arr->size()) return bare();
    return descend(std::to_string(*idx), (*arr)[*idx]);
  }
  if (arr != nullptr) {
    auto idx = detail::parse_index(c);
    if (!idx || *idx >= arr->size()) return {};
    return descend(std::string(c), (*arr)[*idx]);  // the index as written ("01" stays)
  }
  if (const auto* d = v.get_if<BsonDocument>()) {
    const BsonValue* next = d->get(c);
    return descend(std::string(c), next != nullptr ? *next : kNull);
  }
  return {};
}

}  // namespace

namespace detail {

std::optional<uint64_t> parse_index(std::string_view component) {
  if (component.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : component) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

bool looks_positional(std::string_view path) {
  return path.find("$[") != std::string_view::npos || path.find(".$") != std::string_view::npos;
}

}  // namespace detail

bool has_positional(std::string_view path) {
  if (path.find('$') == std::string_view::npos) return false;  // the common case
  for (std::string_view c : paths::split_path(path)) {
    if (c == "$" || c == "$[]" || is_filtered_positional(c)) return true;
  }
  return false;
}

Result<std::vector<std::string>> expand_path(const BsonDocument& doc, std::string_view path,
                                             const ArrayFilterMap& filters,
                                             const BsonDocument& positional) {
  std::vector<std::string> results;
  if (!has_positional(path)) {
    results.emplace_back(path);
    return results;
  }
  const std::vector<std::string_view> components = paths::split_path(path);
  // The top is a document: positional components select nothing in it, and
  // any other component names a field (walked as null when absent).
  const std::string_view first = components.front();
  if (first == "$" || first == "$[]" || is_filtered_positional(first)) return results;
  static const BsonValue kNull;
  const BsonValue* top = doc.get(first);
  std::vector<std::string> prefix{std::string(first)};
  auto rest = std::span<const std::string_view>(components).subspan(1);
  if (auto r = walk_positional(top != nullptr ? *top : kNull, rest, prefix, results, filters,
                               positional);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return results;
}

}  // namespace morvalen_core::update
