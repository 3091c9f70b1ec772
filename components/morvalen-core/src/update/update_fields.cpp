// The frame every update operator shares (argument shape, dispatch, the
// setter) and the field operators "$set", "$setOnInsert", "$unset" and
// "$rename".
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "morvalen_core/paths.h"
#include "morvalen_core/query.h"
#include "update_internal.h"

namespace morvalen_core::update {
namespace detail {
namespace {

// Sorted by name.
constexpr std::array<OperatorEntry, 15> kOperators{{
    {"$addToSet", op_add_to_set},
    {"$bit", op_bit},
    {"$currentDate", nullptr},
    {"$inc", op_inc},
    {"$max", op_max},
    {"$min", op_min},
    {"$mul", op_mul},
    {"$pop", op_pop},
    {"$pull", op_pull},
    {"$pullAll", op_pull_all},
    {"$push", op_push},
    {"$rename", op_rename},
    {"$set", op_set},
    {"$setOnInsert", op_set},  // the driver decides whether it runs at all
    {"$unset", op_unset},
}};

constexpr std::string_view kEmptyPath = "An empty update path is not valid.";

bool one_inside_other(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto pa = paths::split_path(a);
  const auto pb = paths::split_path(b);
  const size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return false;
  }
  return true;
}

}  // namespace

const OperatorEntry* find_operator(std::string_view name) {
  // Length and second letter first: they tell the names apart but for a
  // few, so a lookup compares one or two names in full instead of the
  // binary search's several (it runs for every operator of every update).
  if (name.size() < 2) return nullptr;
  for (const OperatorEntry& e : kOperators) {
    if (e.name.size() == name.size() && e.name[1] == name[1] && e.name == name) return &e;
  }
  return nullptr;
}

Result<void> op_set(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& [field, value] : arg) {
    auto r = for_each_path(doc, field, ctx,
                           [&](std::string_view p) { return update::set_path(doc, p, value); });
    if (!r) return r;
  }
  return ok();
}

Result<void> op_unset(BsonDocument& doc, const BsonDocument& arg, const OpContext& ctx) {
  for (const auto& entry : arg) {
    auto r = for_each_path(doc, entry.first, ctx, [&](std::string_view p) {
      const auto parts = paths::split_path(p);
      paths::unset_in_doc(doc, parts);
      return ok();
    });
    if (!r) return r;
  }
  return ok();
}

Result<void> op_rename(BsonDocument& doc, const BsonDocument& arg, const OpContext&) {
  for (const auto& [source, to] : arg) {
    if (!to.is_string()) {
      return spec_error(2, fmt::format("The 'to' field for $rename must be a string: {}: {}",
                                       source, render_value(to)));
    }
    const std::string& target = to.as_string();
    if (target.empty() || source.empty()) return spec_error(56, kEmptyPath);
    if (source == "_id" || target == "_id") return bare();
    if (one_inside_other(source, target)) {
      return spec_error(
          2, fmt::format("The source and target field for $rename must differ: {}: \"{}\"", source,
                         target));
    }
    if (has_positional(source)) {
      return spec_error(2, "The source field for $rename may not be dynamic: " + source);
    }
    if (has_positional(target)) {
      return spec_error(2, "The destination field for $rename may not be dynamic: " + target);
    }

    const BsonValue* current = paths::get_path(doc, source);
    const std::optional<std::string> source_array = rename_array_field(doc, source);
    if (current != nullptr) {
      auto array_element_error = [&](std::string_view which, std::string_view path,
                                     std::string_view field) {
        const BsonValue* id = doc.get("_id");
        return doc_error(2, fmt::format("The {} field cannot be an array element, '{}' in doc "
                                        "with _id: {} has an array field called '{}'",
                                        which, path, render_value(id ? *id : BsonValue()), field));
      };
      if (source_array) return array_element_error("source", source, *source_array);
      if (auto target_array = rename_array_field(doc, target)) {
        return array_element_error("destination", target, *target_array);
      }
    }
    if (!source_array) {
      // Every component above the source's field must be a document.
      const auto parts = paths::split_path(source);
      const BsonDocument* level = &doc;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const BsonValue* v = level->get(parts[i]);
        if (v == nullptr) break;
        level = v->get_if<BsonDocument>();
        if (level == nullptr) {
          return doc_error(28, fmt::format("cannot use the part ({} of {}) to traverse the "
                                           "element ({{{}: {}}})",
                                           parts[i], source, parts[i], render_value(*v)));
        }
      }
    }
    if (current == nullptr) continue;
    BsonValue moved = *current;
    const auto parts = paths::split_path(source);
    paths::unset_in_doc(doc, parts);
    if (auto r = update::set_path(doc, target, std::move(moved)); !r) return r;
  }
  return ok();
}

}  // namespace detail

Result<void> apply_op(BsonDocument& doc, std::string_view op, const BsonValue& arg,
                      const ArrayFilterMap& filters, const BsonDocument& positional) {
  const BsonDocument* fields = arg.get_if<BsonDocument>();
  if (fields == nullptr) return detail::bare();
  const detail::OperatorEntry* entry = detail::find_operator(op);
  if (entry == nullptr || entry->fn == nullptr) return detail::bare();
  if (fields->empty()) return detail::ok();
  return entry->fn(doc, *fields, detail::OpContext{filters, positional});
}

Result<void> set_path(BsonDocument& doc, std::string_view path, BsonValue value) {
  if (path.find('.') == std::string_view::npos) {  // a top-level field is always writable
    doc.set(path, std::move(value));
    return detail::ok();
  }
  const auto parts = paths::split_path(path);
  // Each component may add a level of nesting; a document deeper than any
  // stored one could hold would exhaust the stack of every recursive walk.
  if (parts.size() > static_cast<size_t>(kMaxBsonDepth)) return detail::bare();
  if (paths::path_block(doc, path)) return detail::bare();
  // An intermediate array index past the end is written the way a final one
  // is: the array is padded with nulls and the document the rest of the path
  // needs is created there. paths::set_path would leave such a path alone.
  BsonValue* cur = doc.get(parts[0]);
  for (size_t i = 1; cur != nullptr && i + 1 < parts.size(); ++i) {
    if (auto* d = cur->get_if<BsonDocument>()) {
      cur = d->get(parts[i]);
    } else if (auto* arr = cur->get_if<BsonArray>()) {
      const auto idx = detail::parse_index(parts[i]);
      if (!idx) break;
      if (*idx >= arr->size()) {
        if (*idx > paths::kMaxPaddedArrayIndex) return detail::bare();
        arr->resize(*idx + 1);
        (*arr)[*idx] = BsonDocument{};
      }
      cur = &(*arr)[*idx];
    } else {
      break;
    }
  }
  if (!paths::set_path(doc, path, std::move(value)).written()) return detail::bare();
  return detail::ok();
}

std::optional<std::string> rename_array_field(const BsonDocument& doc, std::string_view path) {
  const auto parts = paths::split_path(path);
  const BsonValue* cur = doc.get(parts[0]);
  if (cur == nullptr) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (const auto* d = cur->get_if<BsonDocument>()) {
      cur = d->get(parts[i]);
      if (cur == nullptr) return std::nullopt;
    } else if (cur->is_array() && !parts[i].empty() &&
               parts[i].find_first_not_of("0123456789") == std::string_view::npos) {
      return std::string(parts[i - 1]);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string render_doc_id(const BsonDocument& doc) {
  const BsonValue* id = doc.get("_id");
  if (id == nullptr) return "{}";
  return "{_id: " + render_value(*id) + "}";
}

std::string render_value(const BsonValue& v) { return query::bson_value_repr(v); }

}  // namespace morvalen_core::update
