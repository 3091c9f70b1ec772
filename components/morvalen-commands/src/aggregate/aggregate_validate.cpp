// Pipeline checks that run before any document is read or written.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/expressions.h"

namespace morvalen_commands::aggregate {

namespace {

// A name listed here gets past validate_stage_names and nothing more; checks on its argument are
// added in check_stage_arguments. The lookup is a linear scan, so the order carries no meaning,
// and to_array works out the length when a name is added.
constexpr auto kStageNames = std::to_array<std::string_view>({
    "$out",
    "$set",
    "$fill",
    "$skip",
    "$sort",
    "$count",
    "$facet",
    "$group",
    "$limit",
    "$match",
    "$merge",
    "$unset",
    "$bucket",
    "$lookup",
    "$redact",
    "$sample",
    "$unwind",
    "$densify",
    "$geoNear",
    "$project",
    "$addFields",
    "$collStats",
    "$currentOp",
    "$documents",
    "$unionWith",
    "$bucketAuto",
    "$indexStats",
    "$graphLookup",
    "$replaceRoot",
    "$replaceWith",
    "$sortByCount",
    "$changeStream",
    "$listSessions",
    "$setWindowFields",
    "$listLocalSessions",
    "$changeStreamSplitLargeEvent",
});

// Looked up before kStageNames, so these names are answered with code 115 instead of being called
// unrecognized with 40324.
constexpr auto kSearchStages = std::to_array<std::string_view>(
    {"$search", "$searchMeta", "$vectorSearch", "$listSearchIndexes"});

// Deployments without a search engine answer every search stage with this.
constexpr std::string_view kSearchNotConfigured =
    "The search database commands and the $listSearchIndexes aggregation stage need additional "
    "configuration. Please connect to a deployment with search support enabled in order to use "
    "these features.";

// The length is a template parameter so that tables of different sizes share one lookup. The match
// is exact, including case and the leading "$".
template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::unexpected<CommandError> fail(int32_t code, std::string name, std::string message) {
  return std::unexpected(CommandError(code, std::move(name), std::move(message)));
}
// The error's name is derived from its code: 40323 is named "Location40323".
std::unexpected<CommandError> fail_at(int32_t code, std::string message) {
  return fail(code, fmt::format("Location{}", code), std::move(message));
}

// Callers test this before number_of, which takes anything that is neither a double nor an int32
// to be an int64.
bool is_plain_number(const BsonValue& v) { return v.is_double() || v.is_int32() || v.is_int64(); }
// A large int64 can be rounded as a double, but its sign survives, and the callers compare the
// result with zero only.
double number_of(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return v.as_int32();
  return static_cast<double>(v.as_int64());
}

// Only a "method" that is present is judged; an output field without one passes. {output: {qty:
// {method: "cubic"}}} is refused, and so is "Linear", since case matters.
Check check_fill(const BsonValue& spec) {
  if (!spec.is_document()) return {};
  const BsonValue* output = spec.as_document().get("output");
  if (!output || !output->is_document()) return {};
  for (const auto& [name, field] : output->as_document()) {
    if (!field.is_document()) continue;
    const BsonValue* method = field.as_document().get("method");
    if (!method) continue;
    if (!method->is_string() ||
        (method->as_string() != "linear" && method->as_string() != "locf")) {
      return fail_at(6050202, "Method must be either locf or linear");
    }
  }
  return {};
}

// A missing size passes here. The type is tested before the sign because number_of needs one of
// the plain number types: "5" gives 28746 and -1 gives 28747.
Check check_sample(const BsonValue& spec) {
  if (!spec.is_document()) return {};
  const BsonValue* size = spec.as_document().get("size");
  if (!size) return {};
  if (!is_plain_number(*size)) return fail_at(28746, "size argument to $sample must be a number");
  if (number_of(*size) < 0) {
    return fail_at(28747, "size argument to $sample must be a positive integer");
  }
  return {};
}

// Just the number of boundaries is checked, not their order or types. One bucket needs a lower and
// an upper bound, so [0] is refused with a count of 1 and [0, 10] passes.
Check check_bucket(const BsonValue& spec) {
  if (!spec.is_document()) return {};
  const BsonValue* boundaries = spec.as_document().get("boundaries");
  if (!boundaries || !boundaries->is_array() || boundaries->as_array().size() >= 2) return {};
  return fail_at(40192,
                 fmt::format("The $bucket 'boundaries' field must have at least 2 values, but "
                             "found {} value(s).",
                             boundaries->as_array().size()));
}

// Both spellings, "$items" and {path: "$items"}, lead to the same path checks. A spec with no
// string path passes here.
Check check_unwind(const BsonValue& spec) {
  const BsonValue* path = nullptr;
  if (spec.is_string()) {
    path = &spec;
  } else if (spec.is_document()) {
    path = spec.as_document().get("path");
  }
  if (!path || !path->is_string()) return {};
  const std::string& p = path->as_string();
  // The empty path has to be caught before the prefix test, which it would also fail, giving 28818
  // in place of 28812.
  if (p.empty()) return fail_at(28812, "no path specified to $unwind stage");
  if (!p.starts_with("$")) {
    return fail_at(28818, "path option to $unwind stage should be prefixed with a '$': " + p);
  }
  return {};
}

Check check_densify(const BsonValue& spec) {
  if (!spec.is_document()) return {};
  const BsonValue* range = spec.as_document().get("range");
  if (!range || !range->is_document()) return {};
  const BsonValue* step = range->as_document().get("step");
  if (!step) return {};
  // The comparison is negated so that NaN is refused as well: NaN > 0 is false, while a test for
  // <= 0 would let it through. A step of 0 is refused and 0.5 passes.
  if (!is_plain_number(*step) || !(number_of(*step) > 0)) {
    return fail_at(5733401,
                   "The step parameter in a range statement must be a strictly positive numeric "
                   "value");
  }
  return {};
}

// The order of the checks decides the error: unknown fields first, then a missing output, then the
// windows. {foo: 1} therefore reports 40415 for foo, not 40414 for the absent output.
Check check_set_window_fields(const BsonValue& spec) {
  if (!spec.is_document()) return {};
  const BsonDocument& doc = spec.as_document();
  for (const auto& [name, value] : doc) {
    if (name.starts_with("$")) continue;
    if (name != "sortBy" && name != "output" && name != "partitionBy") {
      return fail(40415, "IDLUnknownField",
                  fmt::format("BSON field '$setWindowFields.{}' is an unknown field.", name));
    }
  }
  const BsonValue* output = doc.get("output");
  if (!output) {
    return fail(40414, "IDLFailedToParse",
                "BSON field '$setWindowFields.output' is missing but a required field");
  }
  if (!output->is_document()) return {};
  for (const auto& [name, field] : output->as_document()) {
    if (!field.is_document()) continue;
    const BsonValue* window = field.as_document().get("window");
    if (!window || !window->is_document()) continue;
    // Just the key names of a window are compared here; their values are not read.
    for (const auto& [key, v] : window->as_document()) {
      if (key != "documents" && key != "range" && key != "unit") {
        return std::unexpected(CommandError::failed_to_parse(
            "'window' field can only contain 'documents' as the only argument or 'range' with "
            "an optional 'unit' field"));
      }
    }
  }
  return {};
}

// Stages without a branch here pass. The checks called also pass a spec whose shape they do not
// read, so success says nothing about the shape as a whole.
Check check_stage_arguments(std::string_view name, const BsonValue& spec) {
  if (name == "$fill") return check_fill(spec);
  if (name == "$sample") return check_sample(spec);
  if (name == "$bucket") return check_bucket(spec);
  if (name == "$unwind") return check_unwind(spec);
  if (name == "$densify") return check_densify(spec);
  if (name == "$setWindowFields") return check_set_window_fields(spec);
  return {};
}

constexpr auto kComputingStages =
    std::to_array<std::string_view>({"$addFields", "$project", "$set"});
// validate_project_exprs skips these before it asks is_known_operator, so a projection may use
// them whether or not they count as expression operators.
constexpr auto kProjectionPassThrough =
    std::to_array<std::string_view>({"$meta", "$elemMatch", "$slice"});

// The arguments of the accumulators in `fields` ({name: {accumulator:
// argument}}, a window function's `window` aside), which are expressions;
// the accumulator names themselves are checked by the stages.
void accumulator_arguments(const BsonValue* fields, bool skip_id,
                           std::vector<const BsonValue*>& out) {
  // A null pointer is accepted so that callers can hand over the result of a field lookup
  // untested.
  if (!fields || !fields->is_document()) return;
  for (const auto& [name, spec] : fields->as_document()) {
    // The _id of a $group is an expression itself, not a document of accumulators;
    // validate_unknown_exprs walks it separately.
    if (skip_id && name == "_id") continue;
    if (!spec.is_document()) continue;
    for (const auto& [key, arg] : spec.as_document()) {
      // Keys without a "$", such as `window`, are dropped by this test. For {total: {$sum:
      // "$qty"}} the argument "$qty" is collected. The pointers refer into the stage, which must
      // outlive `out`.
      if (key.starts_with("$")) out.push_back(&arg);
    }
  }
}

// The expressions of the stages other than $project, $addFields, $set,
// $replaceWith and a $match's $expr, which are walked on their own above.
std::vector<const BsonValue*> other_expressions(const BsonDocument& stage) {
  std::vector<const BsonValue*> out;
  // Protects the at(0) below, since this walk does not itself require that validate_stage_names
  // has run.
  if (stage.size() != 1) return out;
  const auto& [name, spec] = stage.at(0);
  const BsonDocument* doc = spec.is_document() ? &spec.as_document() : nullptr;
  // Yields null both for a missing field and for a spec that is not a document, so the branches
  // below need one test only.
  auto field = [&](std::string_view f) { return doc ? doc->get(f) : nullptr; };
  if (name == "$group") {
    accumulator_arguments(&spec, true, out);
  } else if (name == "$bucket" || name == "$bucketAuto") {
    if (const BsonValue* by = field("groupBy")) out.push_back(by);
    accumulator_arguments(field("output"), false, out);
  } else if (name == "$setWindowFields") {
    if (const BsonValue* by = field("partitionBy")) out.push_back(by);
    accumulator_arguments(field("output"), false, out);
  } else if (name == "$sortByCount" || name == "$redact" || name == "$documents") {
    out.push_back(&spec);
  } else if (name == "$replaceRoot") {
    if (const BsonValue* root = field("newRoot")) out.push_back(root);
  } else if (name == "$lookup") {
    // The values of `let` are expressions of the outer pipeline, so they are walked here. The
    // stages of the `pipeline` field are reached through the recursion in validate_pipeline.
    if (const BsonValue* let = field("let"); let && let->is_document()) {
      for (const auto& [var, value] : let->as_document()) out.push_back(&value);
    }
  } else if (name == "$graphLookup") {
    if (const BsonValue* start = field("startWith")) out.push_back(start);
  }
  return out;
}

// For "$foo" in $project the message reads "Invalid $project :: caused by :: Unrecognized
// expression '$foo'"; with an empty `stage` the part before "Unrecognized" is left out.
std::unexpected<CommandError> unrecognized(const std::string& op, std::string_view stage) {
  std::string message = fmt::format("Unrecognized expression '{}'", op);
  if (!stage.empty()) message = fmt::format("Invalid {} :: caused by :: {}", stage, message);
  return fail(168, "InvalidPipelineOperator", std::move(message));
}

}  // namespace

// Stages are checked fully one after the other, so the first bad stage in pipeline order is the
// one reported. Success guarantees that each stage is a document with exactly one field, of a name
// in kStageNames.
Check validate_stage_names(std::span<const BsonValue> stages) {
  for (const auto& stage : stages) {
    if (!stage.is_document()) {
      return std::unexpected(
          CommandError::type_mismatch("Each element of the 'pipeline' array must be an object"));
    }
    const BsonDocument& doc = stage.as_document();
    // This must come before at(0), which needs an element to exist. Both {} and {$match: {},
    // $limit: 1} are refused here.
    if (doc.size() != 1) {
      return fail_at(40323,
                     "A pipeline stage specification object must contain exactly one field.");
    }
    const auto& [name, spec] = doc.at(0);
    if (one_of(name, kSearchStages)) {
      return fail(115, "CommandNotSupported", std::string(kSearchNotConfigured));
    }
    if (!one_of(name, kStageNames)) {
      return fail_at(40324, fmt::format("Unrecognized pipeline stage name: '{}'", name));
    }
    if (auto c = check_stage_arguments(name, spec); !c) return c;
  }
  return {};
}

Check validate_stage_expr_args(std::span<const BsonValue> stages) {
  for (const auto& stage : stages) {
    if (!stage.is_document()) continue;
    for (std::string_view name : kComputingStages) {
      const BsonValue* value = stage.as_document().get(name);
      if (!value) continue;
      auto checked = morvalen_core::expressions::validate_expression_args(*value);
      // Success is tested first because error() may be read only on a failure. An error that
      // is_bare() is passed over and the loop goes on; any other is reported under its own code
      // with the stage named.
      if (checked || checked.error().is_bare()) continue;
      int32_t code = checked.error().code();
      return fail(code, util::error_code_name(code),
                  fmt::format("Invalid {} :: caused by :: {}", name, checked.error().message()));
    }
  }
  return {};
}

// Looks only at the operator directly under each projected field: {a: {$foo: 1}} gives 31325.
// Operators nested deeper are left to validate_unknown_exprs, which reports 168, so
// validate_pipeline has to run this one first to keep the two codes apart.
Check validate_project_exprs(std::span<const BsonValue> stages) {
  for (const auto& stage : stages) {
    if (!stage.is_document()) continue;
    const BsonValue* project = stage.as_document().get("$project");
    if (!project || !project->is_document()) continue;
    for (const auto& [field, value] : project->as_document()) {
      // Only a document with a single field is taken for an operator call. {a: {b: 1}} gets past
      // this line but is let go below, since "b" has no "$".
      if (!value.is_document() || value.as_document().size() != 1) continue;
      const std::string& op = value.as_document().at(0).first;
      if (!op.starts_with("$") || one_of(op, kProjectionPassThrough)) continue;
      if (morvalen_core::expressions::is_known_operator(op)) continue;
      return fail_at(31325, "Invalid $project :: caused by :: Unknown expression " + op);
    }
  }
  return {};
}

Check validate_unknown_exprs(std::span<const BsonValue> stages) {
  using morvalen_core::expressions::first_unknown_expr_operator;
  for (const auto& stage : stages) {
    if (!stage.is_document()) continue;
    const BsonDocument& doc = stage.as_document();
    // These three pass their name to unrecognized and so get the "Invalid ... caused by" prefix;
    // the walks further down pass an empty stage and report the bare message.
    for (std::string_view name : {"$project", "$addFields", "$set"}) {
      const BsonValue* value = doc.get(name);
      if (!value || !value->is_document()) continue;
      for (const auto& [field, expr] : value->as_document()) {
        if (auto op = first_unknown_expr_operator(expr)) return unrecognized(*op, name);
      }
    }
    if (const BsonValue* group = doc.get("$group"); group && group->is_document()) {
      if (const BsonValue* id = group->as_document().get("_id")) {
        if (auto op = first_unknown_expr_operator(*id)) return unrecognized(*op, "");
      }
    }
    if (const BsonValue* replace = doc.get("$replaceWith")) {
      if (auto op = first_unknown_expr_operator(*replace)) return unrecognized(*op, "");
    }
    for (const BsonValue* expr : other_expressions(doc)) {
      if (auto op = first_unknown_expr_operator(*expr)) return unrecognized(*op, "");
    }
    // The rest of a $match is query syntax, whose operators are not expression operators, so only
    // the value of its $expr is walked.
    if (const BsonValue* match = doc.get("$match"); match && match->is_document()) {
      if (const BsonValue* expr = match->as_document().get("$expr")) {
        if (auto op = first_unknown_expr_operator(*expr)) return unrecognized(*op, "");
      }
    }
  }
  return {};
}

namespace {

// The sub-pipelines of one stage with the variables each sees: every
// pipeline of `$facet`, and the `pipeline` of `$lookup` (with its `let`
// names) and of `$unionWith`.
std::vector<std::pair<std::span<const BsonValue>, std::vector<std::string>>> sub_pipelines(
    const BsonValue& stage, const std::vector<std::string>& let_names) {
  // The spans point into the arrays of `stage`, so the result must not outlive it; the variable
  // names are copies.
  std::vector<std::pair<std::span<const BsonValue>, std::vector<std::string>>> out;
  if (!stage.is_document() || stage.as_document().size() != 1) return out;
  const auto& [name, spec] = stage.as_document().at(0);
  if (!spec.is_document()) return out;
  if (name == "$facet") {
    // A facet whose elements are not all stage documents is refused by the
    // stage itself, with its own message.
    auto stage_like = [](const BsonValue& e) {
      // An empty facet array satisfies all_of and is returned too; its validation has no stage to
      // refuse.
      return e.is_document() && !e.as_document().empty();
    };
    for (const auto& [field, value] : spec.as_document()) {
      if (value.is_array() && std::ranges::all_of(value.as_array(), stage_like)) {
        out.emplace_back(value.as_array(), let_names);
      }
    }
  } else if (name == "$lookup" || name == "$unionWith") {
    const BsonValue* pipeline = spec.as_document().get("pipeline");
    if (!pipeline || !pipeline->is_array()) return out;
    // The outer names stay visible inside: with `a` in scope, a $lookup whose let declares `b`
    // gives its pipeline {a, b}. A $unionWith passes on the outer names unchanged.
    std::vector<std::string> names = let_names;
    if (const BsonValue* let = spec.as_document().get("let");
        name == "$lookup" && let && let->is_document()) {
      for (const auto& [var, value] : let->as_document()) names.push_back(var);
    }
    out.emplace_back(pipeline->as_array(), std::move(names));
  }
  return out;
}

}  // namespace

// The first failing check ends the run, so this order settles which error a pipeline with several
// faults reports. Names come first because they establish the one-field shape. Sub-pipelines come
// last, so an error in a later top-level stage wins over one nested in an earlier stage.
Check validate_pipeline(std::span<const BsonValue> stages,
                        const std::vector<std::string>& let_names) {
  if (auto c = validate_stage_names(stages); !c) return c;
  if (auto c = validate_stage_expr_args(stages); !c) return c;
  if (auto c = validate_project_exprs(stages); !c) return c;
  if (auto c = validate_unknown_exprs(stages); !c) return c;
  // `let_names` holds the variables declared by enclosing stages. Apart from being handed down to
  // sub-pipelines, they are used by this check alone.
  if (auto problem = argtypes::expression_problem_in_pipeline(stages, let_names)) {
    const int32_t code = problem->problem.code;
    return fail(code, util::error_code_name(code),
                argtypes::wrap_expression_problem(problem->problem.message, problem->context));
  }
  if (auto problem = argtypes::stage_spec_error(stages)) {
    return fail(problem->code, util::error_code_name(problem->code), problem->message);
  }
  // A sub-pipeline is checked as a pipeline of its own, so an unknown
  // operator or a malformed stage there is refused with the same code and
  // message as at the top level.
  for (const BsonValue& stage : stages) {
    for (const auto& [sub, names] : sub_pipelines(stage, let_names)) {
      // The recursion ends because each sub-pipeline lies strictly inside its stage. The first
      // nested failure is returned unchanged, without a mention of the enclosing stage.
      if (auto c = validate_pipeline(sub, names); !c) return c;
    }
  }
  return {};
}

// validate_pipeline does not call this, so a caller that needs the rule has to run it as well. It
// looks at the given stages only, not inside sub-pipelines.
Check check_final_stages(std::span<const BsonValue> stages) {
  for (size_t i = 0; i < stages.size(); ++i) {
    const BsonValue& stage = stages[i];
    if (!stage.is_document() || stage.as_document().empty()) continue;
    const std::string& name = stage.as_document().at(0).first;
    // Of three stages, a $out at index 1 is refused, as 2 differs from 3, and one at index 2
    // passes. Adding to `i` avoids subtracting from an unsigned size.
    if ((name == "$out" || name == "$merge") && i + 1 != stages.size()) {
      return fail_at(40601, name + " can only be the final stage in the pipeline");
    }
  }
  return {};
}

// Stricter than check_final_stages: a $out or $merge is refused even in last place. The full
// validation goes first, so a malformed stage is reported ahead of a write stage, and it starts
// with no variables in scope.
Check validate_view_pipeline(std::span<const BsonValue> stages) {
  if (auto c = validate_pipeline(stages, {}); !c) return c;
  for (const BsonValue& stage : stages) {
    if (!stage.is_document() || stage.as_document().empty()) continue;
    const std::string& name = stage.as_document().at(0).first;
    // A read of the view puts its own stages after this one, so a write
    // stage here is never the final stage.
    if (name == "$out" || name == "$merge") {
      return fail_at(40601, name + " can only be the final stage in the pipeline");
    }
  }
  return {};
}

}  // namespace morvalen_commands::aggregate
