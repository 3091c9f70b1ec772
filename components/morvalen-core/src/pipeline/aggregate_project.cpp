// The reshaping stages: `$project`, `$addFields` (also named `$set`) and
// `$unset`.
#include <algorithm>
#include <optional>
#include <string>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/projection.h"

namespace morvalen_core::aggregate {
namespace {

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

bool one_like(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == 1) || (v.is_int64() && v.as_int64() == 1) ||
         (v.is_bool() && v.as_bool()) || (v.is_double() && v.as_double() == 1.0);
}

bool zero_like(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == 0) || (v.is_int64() && v.as_int64() == 0) ||
         (v.is_bool() && !v.as_bool()) || (v.is_double() && v.as_double() == 0.0);
}

// A `$project` argument sorted into its lists. Independent of the
// document, so it is worked out once per stage.
struct ProjectPlan {
  std::vector<std::string_view> included;
  std::vector<std::string_view> excluded;
  std::vector<std::pair<std::string_view, const BsonValue*>> computed;
  bool exclude_id = false;
  BsonDocument inclusion_spec;  // included paths: 1, then _id: 0
};

// Whether one path lies inside another (a and a.b), which a find
// projection refuses as a collision.
bool paths_collide(std::vector<std::string_view> paths) {
  std::sort(paths.begin(), paths.end());
  for (size_t i = 1; i < paths.size(); ++i) {
    const std::string_view prev = paths[i - 1], cur = paths[i];
    if (cur == prev || (cur.starts_with(prev) && cur[prev.size()] == '.')) return true;
  }
  return false;
}

// Removes `paths` (and `_id` when asked) from every document as a find
// projection does: from every document of an array on the way (an excluded
// a.b leaves no b in any element of a), reading digits as field names.
// Paths that collide, which the projection refuses, are each removed where
// they lead.
void exclude_from_all(Documents& documents, std::vector<std::string_view> paths, bool exclude_id) {
  if (exclude_id) paths.push_back("_id");
  if (paths.empty()) return;
  std::optional<BsonDocument> spec;
  if (!paths_collide(paths)) {
    spec.emplace();
    for (std::string_view path : paths) spec->append(std::string(path), int32_t{0});
  }
  std::vector<std::vector<std::string_view>> each;
  for (std::string_view path : paths) each.push_back(paths::split_path(path));
  for (BsonDocument& doc : documents) {
    if (spec) {
      if (auto projected = projection::apply_projection(doc, *spec, nullptr)) {
        doc = std::move(*projected);
        continue;
      }
    }
    for (const auto& parts : each) paths::unset_in_doc(doc, parts);
  }
}

ProjectPlan classify(const BsonDocument& spec) {
  ProjectPlan p;
  for (const auto& [name, value] : spec) {
    if (name == "_id") {
      if (zero_like(value)) {
        p.exclude_id = true;
      } else if (!one_like(value)) {
        p.computed.emplace_back(name, &value);
      }
      continue;
    }
    if (one_like(value)) {
      p.included.push_back(name);
    } else if (zero_like(value)) {
      p.excluded.push_back(name);
    } else {
      p.computed.emplace_back(name, &value);
    }
  }
  for (std::string_view path : p.included) p.inclusion_spec.append(std::string(path), int32_t{1});
  p.inclusion_spec.append("_id", int32_t{0});
  return p;
}

// Whether a container within `v`, whose own container sits `level` levels
// deep, would reach kMaxBsonDepth. The walk stops there, so its own depth
// stays bounded.
bool nests_past(const BsonValue& v, int level) {
  const BsonDocument* fields = nullptr;
  if (v.is_document()) {
    fields = &v.as_document();
  } else if (v.type() == BsonType::kJavaScriptWithScope) {
    fields = &v.as_code_with_scope().scope;
  } else if (!v.is_array()) {
    return false;
  }
  if (level >= kMaxBsonDepth) return true;
  if (fields == nullptr) {
    return std::ranges::any_of(v.as_array(),
                               [&](const BsonValue& e) { return nests_past(e, level + 1); });
  }
  return std::ranges::any_of(*fields,
                             [&](const auto& f) { return nests_past(f.second, level + 1); });
}

Result<BsonDocument> include(const BsonDocument& doc, const ProjectPlan& plan,
                             const BsonDocument& vars) {
  BsonDocument out;
  if (!plan.exclude_id) {
    if (const BsonValue* id = doc.get("_id")) out.append("_id", *id);
  }
  if (!plan.included.empty()) {
    auto projected = projection::apply_projection(doc, plan.inclusion_spec, nullptr);
    if (!projected) return std::unexpected(std::move(projected.error()));
    for (auto& [name, value] : *projected) out.set(name, std::move(value));
  }
  const expressions::EvalContext ctx{doc, vars};
  for (const auto& [path, expr] : plan.computed) {
    auto v = expressions::eval_field_value(*expr, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (expressions::is_missing(*v)) continue;
    if (auto deep = check_write_depth("$project", path, *v); !deep) {
      return std::unexpected(std::move(deep.error()));
    }
    if (paths::set_path(out, path, std::move(*v))) return bare();
  }
  return out;
}

}  // namespace

Result<Documents> project_stage(const BsonValue& arg, Documents documents,
                                const BsonDocument& variables) {
  if (!arg.is_document() || arg.as_document().empty()) return bare();
  const ProjectPlan plan = classify(arg.as_document());
  if (!plan.included.empty() && !plan.excluded.empty()) return bare();
  if (plan.included.empty() && !plan.computed.empty() && !plan.excluded.empty()) return bare();
  if (plan.included.empty() && plan.computed.empty()) {
    exclude_from_all(documents, plan.excluded, plan.exclude_id);
    return documents;
  }
  for (BsonDocument& doc : documents) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    auto out = include(doc, plan, variables);
    if (!out) return std::unexpected(std::move(out.error()));
    doc = std::move(*out);
  }
  return documents;
}

bool path_nests_too_deep(std::string_view path) {
  return static_cast<size_t>(std::ranges::count(path, '.')) >= static_cast<size_t>(kMaxBsonDepth);
}

namespace {

std::unexpected<Fallback> nesting_too_deep(std::string_view stage) {
  return std::unexpected(Fallback::mongo(
      kNestingTooDeepCode, std::string(stage) + " result exceeds the maximum nesting depth of " +
                               std::to_string(kMaxBsonDepth)));
}

}  // namespace

Result<void> check_write_depth(std::string_view stage, std::string_view path,
                               const BsonValue& value) {
  // The value is a field of the document `path` ends in, which lies as many
  // levels down as the path has dots.
  const auto dots = static_cast<size_t>(std::ranges::count(path, '.'));
  if (dots < static_cast<size_t>(kMaxBsonDepth) && !nests_past(value, static_cast<int>(dots))) {
    return {};
  }
  return nesting_too_deep(stage);
}

Result<void> check_root_depth(std::string_view stage, const BsonDocument& document) {
  // Its fields lie where a one-component path would put them.
  for (const auto& field : document) {
    if (nests_past(field.second, 0)) return nesting_too_deep(stage);
  }
  return {};
}

Result<Documents> add_fields_stage(const BsonValue& arg, Documents documents,
                                   const BsonDocument& variables, std::string_view stage) {
  if (documents.empty()) return documents;
  if (!arg.is_document()) return bare();
  const BsonDocument& spec = arg.as_document();
  std::vector<BsonValue> values;
  values.reserve(spec.size());
  for (BsonDocument& doc : documents) {
    if (auto stop = interrupt::poll_error(); !stop) return std::unexpected(std::move(stop.error()));
    // Every field sees the document as it came in, not the fields set
    // before it in the same stage.
    values.clear();
    const expressions::EvalContext ctx{doc, variables};
    for (const auto& [path, expr] : spec) {
      auto v = expressions::eval_field_value(expr, ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    for (size_t i = 0; i < spec.size(); ++i) {
      const std::string& path = spec.at(i).first;
      if (expressions::is_missing(values[i])) {
        paths::unset_in_doc(doc, paths::split_path(path));
        continue;
      }
      if (auto deep = check_write_depth(stage, path, values[i]); !deep) {
        return std::unexpected(std::move(deep.error()));
      }
      if (paths::set_path(doc, path, std::move(values[i]))) return bare();
    }
  }
  return documents;
}

Result<Documents> unset_stage(const BsonValue& arg, Documents documents) {
  std::vector<std::string_view> names;
  if (arg.is_string()) {
    names.push_back(arg.as_string());
  } else if (arg.is_array()) {
    for (const BsonValue& p : arg.as_array()) {
      if (!p.is_string()) return bare();
      names.push_back(p.as_string());
    }
  } else {
    return bare();
  }
  exclude_from_all(documents, std::move(names), false);
  return documents;
}

}  // namespace morvalen_core::aggregate
