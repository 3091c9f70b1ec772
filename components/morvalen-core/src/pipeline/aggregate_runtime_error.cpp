// Naming the runtime error of a pipeline that the engine gave up on.
//
// The engine answers many failures with the bare fall-back signal (a numeric
// operator given a string, a $switch that matches nothing, a $redact answer
// that is no marker). These analyses re-run prefixes of the pipeline on
// copies of its input to find which document fails where, and name the
// error a client expects. They never fail themselves: whatever goes wrong
// while looking means that no error is named.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::aggregate {
namespace {

// Names are views of string literals, so a NumericGuard may carry one beyond the search that found
// it.
struct GuardEntry {
  std::string_view name;
  int32_t code;
};

// Operators that refuse a non-numeric operand, with the code they name.
constexpr std::array<GuardEntry, 24> kNumericGuards = {{
    {"$abs", 28765},
    {"$acos", 28765},
    {"$acosh", 28765},
    {"$asin", 28765},
    {"$asinh", 28765},
    {"$atan", 28765},
    {"$atanh", 28765},
    {"$bitNot", 28765},
    {"$ceil", 28765},
    {"$cos", 28765},
    {"$cosh", 28765},
    {"$degreesToRadians", 28765},
    {"$exp", 28765},
    {"$floor", 28765},
    {"$ln", 28765},
    {"$log10", 28765},
    {"$radiansToDegrees", 28765},
    {"$sin", 28765},
    {"$sinh", 28765},
    {"$sqrt", 28765},
    {"$tan", 28765},
    {"$tanh", 28765},
    {"$round", 51081},
    {"$trunc", 51081},
}};

// Stands between the operator's name and the type label, hence the spaces at both ends.
constexpr std::string_view kNotNumeric = " only supports numeric types, not ";
// Serves both an unmatched $switch and a $bucket value outside all ranges; the two differ only in
// their code.
constexpr std::string_view kNoSwitchBranch =
    "$switch could not find a matching branch for an input, and no default was specified.";
constexpr std::string_view kDensifyType = "Densify field type must be numeric or a date";
constexpr int32_t kBucketNoDefaultCode = 7158303;
constexpr int32_t kSwitchNoDefaultCode = 40066;
constexpr int32_t kDensifyTypeCode = 5733201;

// Null when the key is no guard. The pointer leads into the constant table, so it stays valid.
const GuardEntry* find_guard(std::string_view key) {
  for (const GuardEntry& g : kNumericGuards) {
    if (g.name == key) return &g;
  }
  return nullptr;
}

// A guard key anywhere in `v` outside the argument of $literal; keys are
// looked at wherever they stand, not only in operator position.
bool holds_guard(const BsonValue& v) {
  if (v.is_array()) return std::ranges::any_of(v.as_array(), holds_guard);
  if (!v.is_document()) return false;
  for (const auto& [key, inner] : v.as_document()) {
    if (key == "$literal") continue;
    if (find_guard(key) != nullptr || holds_guard(inner)) return true;
  }
  return false;
}

// A $switch without "default" anywhere in `v`.
bool holds_defaultless_switch(const BsonValue& v) {
  // Arrays are searched as well, since operands and the branches of a $switch are lists.
  if (v.is_array()) return std::ranges::any_of(v.as_array(), holds_defaultless_switch);
  if (!v.is_document()) return false;
  for (const auto& [key, inner] : v.as_document()) {
    // A "default" that is present but null counts as a default here, unlike in has_no_default.
    if (key == "$switch" && inner.is_document() && !inner.as_document().contains("default")) {
      return true;
    }
    // A $switch that does have a default is still searched, because its branches may hold one that
    // has none.
    if (holds_defaultless_switch(inner)) return true;
  }
  return false;
}

// For $bucket an explicit null counts the same as leaving the default out.
bool has_no_default(const BsonDocument& spec) {
  const BsonValue* d = spec.get("default");
  return d == nullptr || d->is_null();
}

// The views point into the keys of `variables`, which must outlive the list.
std::vector<std::string_view> bound_names(const BsonDocument& variables) {
  std::vector<std::string_view> names;
  names.reserve(variables.size());
  for (const auto& field : variables) names.push_back(field.first);
  return names;
}

// Null and undefined count as acceptable, so such an operand is never named as a type error.
bool numeric_or_nothing(const BsonValue& v) {
  return v.is_double() || v.is_int32() || v.is_int64() || v.is_decimal() || v.is_null() ||
         v.is_undefined();
}

// Phase 2: the first document on which a numeric guard's operand is not a
// number. A prefix that fails ends the phase (`stop`).
std::optional<RuntimeError> numeric_guard_error(const Documents& documents,
                                                std::span<const BsonValue> stages,
                                                const BsonDocument& variables,
                                                const collation::Collation* collation) {
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].is_document()) continue;
    std::optional<NumericGuard> guard;
    // Only the first guard of a stage is taken, in field order. The operand it points to lives in
    // `stages`.
    for (const auto& field : stages[i].as_document()) collect_numeric_guard(field.second, guard);
    if (!guard) continue;
    auto before = apply_pipeline(documents, stages.first(i), variables, collation);
    // Every later prefix begins with the stages that failed here, so looking further would gain
    // nothing.
    if (!before) return std::nullopt;
    for (const BsonDocument& doc : *before) {
      auto value = expressions::eval(*guard->operand, expressions::EvalContext{doc, variables});
      // When the operand itself cannot be evaluated it has no type to report, so the next document
      // is tried.
      if (!value || numeric_or_nothing(*value)) continue;
      const auto names = bound_names(variables);
      // The last member says whether the operand is constant, that is, whether it fails regardless
      // of the document.
      return RuntimeError{
          fmt::format("{}{}{}", guard->name, kNotNumeric, bson_type_label(value->type())),
          guard->code, is_constant_expression(*guard->operand, names)};
    }
  }
  return std::nullopt;
}

std::optional<RuntimeError> densify_error(const BsonDocument& spec, const Documents& docs) {
  const BsonValue* field = spec.get("field");
  if (field == nullptr || !field->is_string()) return std::nullopt;
  for (const BsonDocument& doc : docs) {
    const BsonValue* v = paths::get_path(doc, field->as_string());
    // Documents without a value pass through the stage untouched.
    if (v == nullptr || v->is_null() || v->is_undefined()) continue;
    // Dates pass along with the numeric types. The first value of another type settles the answer
    // for the whole stage.
    if (v->is_double() || v->is_int32() || v->is_int64() || v->type() == BsonType::kDateTime ||
        v->is_decimal()) {
      continue;
    }
    return RuntimeError{std::string(kDensifyType), kDensifyTypeCode, false};
  }
  return std::nullopt;
}

// Ranges include their lower bound and exclude their upper one. With boundaries 0, 10, 20 the
// value 10 falls in the second range and 20 in none.
bool in_some_range(const BsonValue& value, const BsonArray& boundaries) {
  // Written as i + 1 < size because size - 1 would wrap around for an empty array.
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    auto lo = expressions::py_order(boundaries[i], value);
    auto hi = expressions::py_order(value, boundaries[i + 1]);
    // A comparison without a result counts as no match, so a value that cannot be ordered against
    // the boundaries lies in no range.
    if (lo && hi &&
        (*lo == std::partial_ordering::less || *lo == std::partial_ordering::equivalent) &&
        *hi == std::partial_ordering::less) {
      return true;
    }
  }
  return false;
}

// Looks for the first document whose groupBy value lies in no range. With a default there is no
// such error, and with fewer than two boundaries there is no range to test.
std::optional<RuntimeError> bucket_error(const BsonDocument& spec, const Documents& docs,
                                         const BsonDocument& variables) {
  if (!has_no_default(spec)) return std::nullopt;
  const BsonValue* group_by = spec.get("groupBy");
  const BsonValue* boundaries = spec.get("boundaries");
  if (group_by == nullptr || boundaries == nullptr || !boundaries->is_array() ||
      boundaries->as_array().size() < 2 || docs.empty()) {
    return std::nullopt;
  }
  for (const BsonDocument& doc : docs) {
    auto value = expressions::eval(*group_by, expressions::EvalContext{doc, variables});
    // A groupBy that fails to evaluate is a different failure, so it is not reported as an
    // unmatched value.
    if (!value) continue;
    if (!in_some_range(*value, boundaries->as_array())) {
      return RuntimeError{std::string(kNoSwitchBranch), kBucketNoDefaultCode, false};
    }
  }
  return std::nullopt;
}

// Phase 3: the checks of stages that fall back on their input.
std::optional<RuntimeError> stage_check_error(const Documents& documents,
                                              std::span<const BsonValue> stages,
                                              const BsonDocument& variables,
                                              const collation::Collation* collation) {
  static constexpr std::string_view kChecked[] = {"$densify", "$bucket", "$project", "$addFields",
                                                  "$set"};
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].is_document()) continue;
    const BsonDocument& stage = stages[i].as_document();
    for (std::string_view name : kChecked) {
      const BsonValue* spec = stage.get(name);
      if (spec == nullptr) continue;
      // The prefix is run only once a checked stage is found, since each run processes the whole
      // input again.
      auto before = apply_pipeline(documents, stages.first(i), variables, collation);
      if (!before) return std::nullopt;
      std::optional<RuntimeError> named;
      if (name == "$densify") {
        if (spec->is_document()) named = densify_error(spec->as_document(), *before);
      } else if (name == "$bucket") {
        if (spec->is_document()) named = bucket_error(spec->as_document(), *before, variables);
      } else {
        for (const BsonDocument& doc : *before) {
          // One document without a matching branch is enough to name the error.
          if (switch_unmatched_fault::walk(*spec, doc, variables)) {
            named = RuntimeError{std::string(kNoSwitchBranch), kSwitchNoDefaultCode, false};
            break;
          }
        }
      }
      if (named) return named;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Constant folding: a division by a constant zero fails the pipeline as the
// optimiser reports it, before any document is read.

bool is_numeric_zero(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32() == 0;
  if (v.is_int64()) return v.as_int64() == 0;
  if (v.is_double()) return v.as_double() == 0.0;
  if (v.is_decimal()) {
    const auto& d = v.as_decimal();
    // Sorted out before the conversion to text, as neither is a zero.
    if (d.is_nan() || d.is_infinite()) return false;
    // Compared by way of its text, so that 0, 0.00 and -0 all count as zero.
    return std::strtod(d.to_string().c_str(), nullptr) == 0.0;
  }
  return false;
}

// A quick test on keys alone. It also looks inside $literal, so true means only that
// constant_division_error is worth running.
bool uses_division(const BsonValue& value) {
  if (value.is_array()) return std::ranges::any_of(value.as_array(), uses_division);
  if (!value.is_document()) return false;
  for (const auto& [key, inner] : value.as_document()) {
    if (key == "$divide" || key == "$mod" || uses_division(inner)) return true;
  }
  return false;
}

// Searches depth first and returns the first error. In {$add: [1, {$divide: [4, 0]}]} the walk
// goes through the array to the $divide, finds both operands constant and the divisor zero, and
// names the error that evaluating it gives. `bound` holds the names of the variables in `vars`.
std::optional<RuntimeError> constant_division_error(const BsonValue& value,
                                                    const BsonDocument& vars,
                                                    std::span<const std::string_view> bound) {
  if (value.is_array()) {
    for (const auto& e : value.as_array()) {
      if (auto err = constant_division_error(e, vars, bound)) return err;
    }
    return std::nullopt;
  }
  if (!value.is_document()) return std::nullopt;
  const BsonDocument& doc = value.as_document();
  for (const auto& [key, inner] : doc) {
    // The argument is data and never evaluated, so a $divide inside it divides nothing.
    if (key == "$literal") continue;
    // Arguments fold before the operator that holds them.
    if (auto err = constant_division_error(inner, vars, bound)) return err;
  }
  // An operator expression has exactly one field; any other document is a plain object whose
  // fields were searched above.
  if (doc.size() != 1) return std::nullopt;
  const auto& [op, arg] = doc.at(0);
  if (op != "$divide" && op != "$mod") return std::nullopt;
  if (!arg.is_array() || arg.as_array().size() != 2) return std::nullopt;
  // A division that reads a field can only fail on a particular document, so it does not belong to
  // folding.
  if (!is_constant_expression(value, bound)) return std::nullopt;
  // A constant expression reads no fields, so an empty document serves as its input.
  const BsonDocument empty;
  const expressions::EvalContext ctx{empty, vars};
  auto dividend = expressions::eval(arg.as_array()[0], ctx);
  auto divisor = expressions::eval(arg.as_array()[1], ctx);
  // A dividend that is no number, such as null, is left alone: its outcome is not a matter of
  // dividing by zero.
  if (!dividend || !divisor || !dividend->is_number() || !is_numeric_zero(*divisor)) {
    return std::nullopt;
  }
  // The operator itself decides what a zero divisor means for its operand
  // types: a decimal infinity or NaN over zero is a value, and a decimal
  // remainder by zero has its own code.
  auto folded = expressions::eval(value, ctx);
  // Only an error that carries a server code can be named. A bare fall-back has no code or message
  // to pass on.
  if (folded || !folded.error().is_server_error()) return std::nullopt;
  return RuntimeError{std::string(folded.error().message()), folded.error().code(), true};
}

}  // namespace

// `slot` is both the result and the stop sign: once it is filled, each level of the recursion
// returns. The outermost guard wins, so {$abs: {$sqrt: "$x"}} yields $abs with the whole $sqrt
// expression as operand. The operand points into `expr`, which must outlive the slot.
void collect_numeric_guard(const BsonValue& expr, std::optional<NumericGuard>& slot) {
  if (slot) return;
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      collect_numeric_guard(e, slot);
      if (slot) return;
    }
    return;
  }
  if (!expr.is_document()) return;
  for (const auto& [key, inner] : expr.as_document()) {
    if (const GuardEntry* g = find_guard(key)) {
      const BsonValue* operand = &inner;
      // Arguments may come as a list whose first entry is the number: {$round: ["$x", 2]} is
      // checked on "$x". An empty list is kept as the operand itself.
      if (inner.is_array() && !inner.as_array().empty()) operand = &inner.as_array()[0];
      slot = NumericGuard{g->name, g->code, operand};
      return;
    }
    if (key == "$literal") continue;
    collect_numeric_guard(inner, slot);
    if (slot) return;
  }
}

namespace switch_unmatched_fault {

// True when some $switch without a default, at any depth of `expr`, has no case that holds for
// this document. An empty list of branches counts as unmatched.
bool walk(const BsonValue& expr, const BsonDocument& document, const BsonDocument& variables) {
  if (expr.is_array()) {
    return std::ranges::any_of(expr.as_array(),
                               [&](const BsonValue& e) { return walk(e, document, variables); });
  }
  if (!expr.is_document()) return false;
  const BsonValue* sw = expr.as_document().get("$switch");
  if (sw != nullptr && sw->is_document() && !sw->as_document().contains("default")) {
    const BsonValue* branches = sw->as_document().get("branches");
    if (branches != nullptr && branches->is_array()) {
      bool matched = false;
      for (const BsonValue& b : branches->as_array()) {
        const BsonValue* c = b.is_document() ? b.as_document().get("case") : nullptr;
        if (c == nullptr) continue;
        auto v = expressions::eval(*c, expressions::EvalContext{document, variables});
        // A case that fails to evaluate counts as not holding, and the next branch is tried.
        if (v && expressions::truthy(*v)) {
          matched = true;
          break;
        }
      }
      if (!matched) return true;
    }
  }
  // Also goes into the $switch just checked, since its cases and results may contain further ones.
  for (const auto& field : expr.as_document()) {
    if (walk(field.second, document, variables)) return true;
  }
  return false;
}

}  // namespace switch_unmatched_fault

// Collects the paths that the expression reads from the document. False means it refers to the
// document as a whole, and then the list is incomplete and must not be used. "$a.b" adds a.b,
// "$$ROOT.a" adds a, "$$ROOT" gives false, and "$$x.y" adds nothing.
bool expression_field_paths(const BsonValue& expr, std::vector<std::string>& paths) {
  if (expr.is_document()) {
    const BsonDocument& doc = expr.as_document();
    // A string such as "$a" inside $literal is text and not a path.
    if (doc.size() == 1 && doc.at(0).first == "$literal") return true;
    for (const auto& field : doc) {
      if (!expression_field_paths(field.second, paths)) return false;
    }
    return true;
  }
  if (expr.is_array()) {
    for (const BsonValue& e : expr.as_array()) {
      if (!expression_field_paths(e, paths)) return false;
    }
    return true;
  }
  if (!expr.is_string()) return true;
  std::string_view s = expr.as_string();
  if (s.starts_with("$$")) {
    const std::string_view var = s.substr(2);
    for (std::string_view root : {std::string_view("ROOT"), std::string_view("CURRENT")}) {
      if (var == root) return false;
      // The dot test keeps a variable whose name merely begins with ROOT or CURRENT from being
      // taken for one of them.
      if (var.starts_with(root) && var.size() > root.size() && var[root.size()] == '.') {
        paths.emplace_back(var.substr(root.size() + 1));
        return true;
      }
    }
    // Other variables are not fields of the document, so they add no path.
    return true;
  }
  // Must come after the "$$" test, because a variable also starts with a dollar sign.
  if (s.starts_with('$')) paths.emplace_back(s.substr(1));
  return true;
}

// Decides from the stages alone, without touching a document, whether runtime_error could find
// something. The conditions mirror its analyses, so a new guard, stage or check there needs its
// counterpart here.
bool may_name_runtime_error(std::span<const BsonValue> stages) {
  for (const BsonValue& stage : stages) {
    if (!stage.is_document()) continue;
    const BsonDocument& doc = stage.as_document();
    if (doc.contains("$redact") || doc.contains("$densify")) return true;
    for (const auto& [name, value] : doc) {
      if ((value.is_document() || value.is_array()) && holds_guard(value)) return true;
    }
    if (const BsonValue* b = doc.get("$bucket");
        b != nullptr && b->is_document() && has_no_default(b->as_document())) {
      return true;
    }
    for (std::string_view name : {"$project", "$addFields", "$set"}) {
      const BsonValue* v = doc.get(name);
      if (v != nullptr && holds_defaultless_switch(*v)) return true;
    }
  }
  return false;
}

// The order decides which error is named when several apply: a $redact answer comes before a
// numeric operand, and that before the stage checks, even if the later analysis would point to an
// earlier stage.
std::optional<RuntimeError> runtime_error(const Documents& documents,
                                          std::span<const BsonValue> stages,
                                          const BsonDocument& variables,
                                          const collation::Collation* collation) {
  if (auto named = redact_runtime_error(documents, stages, variables, collation)) return named;
  if (auto named = numeric_guard_error(documents, stages, variables, collation)) return named;
  return stage_check_error(documents, stages, variables, collation);
}

std::optional<RuntimeError> constant_folding_error(std::span<const BsonValue> stages,
                                                   const BsonDocument& variables) {
  // Spares pipelines without any division the full walk.
  if (!std::ranges::any_of(stages, uses_division)) return std::nullopt;
  const auto bound = bound_names(variables);
  for (const BsonValue& stage : stages) {
    if (!stage.is_document() || stage.as_document().empty()) continue;
    const auto& [name, spec] = stage.as_document().at(0);
    const BsonValue* root = &spec;
    // A $match holds query syntax, in which only $expr contains an expression to fold. Without one
    // the stage is skipped.
    if (name == "$match") root = spec.is_document() ? spec.as_document().get("$expr") : nullptr;
    if (root == nullptr) continue;
    if (auto err = constant_division_error(*root, variables, bound)) return err;
  }
  return std::nullopt;
}

}  // namespace morvalen_core::aggregate
