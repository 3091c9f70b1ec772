// Checks of the aggregation expressions inside filters and pipelines:
// undefined variables, fixed arities, named-argument operators and the
// shapes of operator arguments.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "morvalen_commands/argtypes.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/update.h"

namespace morvalen_commands::argtypes {

namespace {

using Problem = std::optional<ExpressionProblem>;

ExpressionProblem problem(int32_t code, std::string message) { return {code, std::move(message)}; }

// Taking the array by reference lets its length be deduced, so a list can grow without a count
// being kept in step.
template <size_t N>
bool one_of(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A value that is not an array counts as one argument, null and documents included, so {$toInt: 5}
// and {$toInt: [5]} both count 1. An empty array counts 0.
size_t arg_count(const BsonValue& arg) { return arg.is_array() ? arg.as_array().size() : 1; }

bool has_field(const BsonValue& arg, std::string_view name) {
  return arg.is_document() && arg.as_document().contains(name);
}

// A document holding one "$"-named field is an expression, not named
// arguments.
bool is_single_operator_doc(const BsonValue& arg) {
  // The size test guards the access to the first field, so an empty document gives false.
  // {$concat: [...]} gives true, {date: "$d"} gives false.
  return arg.is_document() && arg.as_document().size() == 1 &&
         arg.as_document().at(0).first.starts_with("$");
}

// ---------------------------------------------------------------------------
// Operator argument shapes.

constexpr std::string_view kDatePartOps[] = {
    "$year",      "$month",       "$week",        "$hour",        "$minute",
    "$second",    "$millisecond", "$isoWeek",     "$isoWeekYear", "$dayOfWeek",
    "$dayOfYear", "$dayOfMonth",  "$isoDayOfWeek"};
constexpr std::string_view kToOps[] = {"$toInt",    "$toBool",   "$toDate",    "$toLong",
                                       "$toDouble", "$toString", "$toDecimal", "$toObjectId"};
// These four share the argument names "input" and "n". $topN and $bottomN are not among them and
// are tested by name in phase3.
constexpr std::string_view kNAccumulators[] = {"$firstN", "$lastN", "$minN", "$maxN"};

// One row gives the field names that an operator accepts, with the code and wording for a name
// outside them. The initializer_list does not own its elements, so rows have to be initialized in
// place, as in the table below; one built inside a function and returned would dangle.
struct NamedArgs {
  std::string_view op;
  std::initializer_list<std::string_view> allowed;
  int32_t code;
  // 'D': date form with suffix; 'A': "Unrecognized parameter to"; 'B':
  // "found an unknown argument".
  char form;
  // Only the 'D' form appends this; text put in a row of another form would not be shown.
  std::string_view suffix;
};

// Looked up by exact operator name in phase2, where the first matching row decides. An argument
// that is missing from a row is rejected for that operator, so support for a new argument starts
// here.
const NamedArgs kNamedArgs[] = {
    {"$dateAdd",
     {"startDate", "unit", "amount", "timezone"},
     5166401,
     'D',
     ". Expected arguments are startDate, unit, amount, and optionally timezone."},
    {"$dateSubtract",
     {"startDate", "unit", "amount", "timezone"},
     5166401,
     'D',
     ". Expected arguments are startDate, unit, amount, and optionally timezone."},
    {"$dateDiff", {"startDate", "endDate", "unit", "timezone", "startOfWeek"}, 5166302, 'D', ""},
    {"$dateTrunc",
     {"date", "unit", "binSize", "timezone", "startOfWeek"},
     5439008,
     'D',
     ". Expected arguments are date, unit, and optionally, binSize, timezone, startOfWeek"},
    {"$dateToParts", {"date", "timezone", "iso8601"}, 40520, 'D', ""},
    {"$dateFromParts",
     {"year", "isoWeekYear", "month", "isoWeek", "day", "isoDayOfWeek", "hour", "minute", "second",
      "millisecond", "timezone"},
     40518,
     'D',
     ""},
    {"$dateFromString", {"dateString", "format", "timezone", "onError", "onNull"}, 40541, 'D', ""},
    {"$dateToString", {"date", "format", "timezone", "onNull"}, 18534, 'D', ""},
    {"$filter", {"input", "as", "cond", "limit"}, 28647, 'A', ""},
    {"$cond", {"if", "then", "else"}, 17083, 'A', ""},
    {"$let", {"vars", "in"}, 16875, 'A', ""},
    {"$map", {"input", "as", "in"}, 16879, 'A', ""},
    {"$convert", {"input", "to", "onError", "onNull", "format", "byteOrder"}, 9, 'B', ""},
    {"$setField", {"field", "input", "value"}, 4161101, 'B', ""},
    {"$unsetField", {"field", "input"}, 4161101, 'B', ""},
    {"$trim", {"input", "chars"}, 50694, 'B', ""},
    {"$ltrim", {"input", "chars"}, 50694, 'B', ""},
    {"$rtrim", {"input", "chars"}, 50694, 'B', ""},
    {"$sortArray", {"input", "sortBy"}, 2942501, 'B', ""},
    {"$switch", {"branches", "default"}, 40067, 'B', ""},
    {"$zip", {"inputs", "useLongestLength", "defaults"}, 34464, 'B', ""},
    {"$replaceOne", {"input", "find", "replacement"}, 51750, 'B', ""},
    {"$replaceAll", {"input", "find", "replacement"}, 51750, 'B', ""},
    {"$reduce", {"input", "initialValue", "in"}, 40076, 'B', ""},
    {"$regexMatch", {"input", "regex", "options"}, 31024, 'B', ""},
    {"$regexFind", {"input", "regex", "options"}, 31024, 'B', ""},
    {"$regexFindAll", {"input", "regex", "options"}, 31024, 'B', ""},
};

// Both bounds are inclusive. $round is called with 1 and 2, so three arguments give "takes at
// least 1 arguments, and at most 2, but 3 were passed in."
Problem count_range(std::string_view op, size_t count, size_t min, size_t max) {
  if (count >= min && count <= max) return std::nullopt;
  return problem(28667, fmt::format("Expression {} takes at least {} arguments, and at most {}, "
                                    "but {} were passed in.",
                                    op, min, max, count));
}

// Checks argument counts and the shapes that depend on whether the argument is an array, a
// document or a plain value. It is called for document fields in general, so op may be an ordinary
// field name, which matches no rule and passes.
Problem phase1(std::string_view op, const BsonValue& arg) {
  const size_t count = arg_count(arg);
  if (op == "$rand") {
    // Besides giving the error, this test makes the next step valid, which takes whatever is not
    // an array to be a document. Both {} and [] are accepted as having no arguments.
    if (!arg.is_array() && !arg.is_document()) {
      return problem(10065, "invalid parameter: expected an object ($rand)");
    }
    bool empty = arg.is_array() ? arg.as_array().empty() : arg.as_document().empty();
    if (!empty) return problem(3040501, "$rand does not currently accept arguments");
    return std::nullopt;
  }
  if (op == "$round" || op == "$trunc") return count_range(op, count, 1, 2);
  if (op == "$range" || op == "$slice") return count_range(op, count, 2, 3);
  if (op == "$indexOfCP" || op == "$indexOfArray" || op == "$indexOfBytes") {
    return count_range(op, count, 2, 4);
  }
  // A plain value counts as one argument, so {$ifNull: "$a"} is reported with "had: 1".
  if (op == "$ifNull" && count < 2) {
    return problem(1257300, fmt::format("$ifNull needs at least two arguments, had: {}", count));
  }
  if (op == "$setEquals" && count < 2) {
    return problem(17045, fmt::format("$setEquals needs at least two arguments had: {}", count));
  }
  // A document holding a single operator computes the field name and is left alone. In other
  // documents unknown names are reported before a missing input, so {field: "a", from: "$b"} fails
  // on "from".
  if (op == "$getField" && arg.is_document() && !is_single_operator_doc(arg)) {
    for (const auto& [name, value] : arg.as_document()) {
      if (name != "field" && name != "input") {
        return problem(3041701, "$getField found an unknown argument: " + name);
      }
    }
    if (!arg.as_document().contains("input")) {
      return problem(3041703, "$getField requires 'input' to be specified");
    }
  }
  // Only arrays can break this rule, as other values count as one: {$toInt: [1, 2]} reports 2 and
  // {$toInt: []} reports 0.
  if (one_of(op, kToOps) && arg.is_array() && count != 1) {
    return problem(50723, fmt::format("{} requires a single argument, got {}", op, count));
  }
  // Date part operators take an expression, an array of one element, or a document with date and
  // an optional timezone. {$year: {date: "$d", tz: "UTC"}} fails on "tz".
  if (one_of(op, kDatePartOps)) {
    if (arg.is_document() && !is_single_operator_doc(arg)) {
      for (const auto& [name, value] : arg.as_document()) {
        if (name != "date" && name != "timezone") {
          return problem(40535, fmt::format("unrecognized option to {}: \"{}\"", op, name));
        }
      }
      // An empty document also ends here, since it is not a single-operator document and has no
      // unknown names.
      if (!arg.as_document().contains("date")) {
        return problem(40539, fmt::format("missing 'date' argument to {}, provided: {}: {}", op, op,
                                          render_stage_value(arg)));
      }
    }
    if (arg.is_array() && count != 1) {
      return problem(40536, fmt::format("{} accepts exactly one argument if given an array, but "
                                        "was given {}",
                                        op, count));
    }
  }
  return std::nullopt;
}

// The list must be written out as numbers; a field path or another expression in its place is
// rejected.
Problem percentile_p(const BsonValue& p) {
  constexpr std::string_view kText =
      "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], but found: ";
  // An empty list is rejected together with non-arrays, and the message shows the whole value. The
  // checks in the loop show just the element that failed.
  if (!p.is_array() || p.as_array().empty()) {
    return problem(7750301, fmt::format("{}{}", kText, render_stage_value(p)));
  }
  for (const auto& e : p.as_array()) {
    double x;
    if (e.is_double()) {
      x = e.as_double();
    } else if (e.is_int32()) {
      x = e.as_int32();
    } else if (e.is_int64()) {
      x = static_cast<double>(e.as_int64());
    } else {
      // Types other than double, int and long end here, decimals included, even when their value
      // would lie in the range.
      return problem(7750302, fmt::format("{}{}", kText, render_stage_value(e)));
    }
    // NaN needs its own test because it is neither below 0 nor above 1. The ends 0 and 1 are
    // allowed, while 1.5 gives code 7750303.
    if (std::isnan(x) || x < 0 || x > 1) {
      return problem(7750303, fmt::format("{}{}", kText, render_stage_value(e)));
    }
  }
  return std::nullopt;
}

// Checks the names inside documents of named arguments. Other values and empty documents pass, and
// are left to phase3 and to named_argument_problem.
Problem phase2(std::string_view op, const BsonValue& arg) {
  if (!arg.is_document() || arg.as_document().empty()) return std::nullopt;
  const auto& doc = arg.as_document();
  for (const auto& named : kNamedArgs) {
    if (named.op != op) continue;
    for (const auto& [name, value] : doc) {
      if (std::find(named.allowed.begin(), named.allowed.end(), name) != named.allowed.end()) {
        continue;
      }
      // The form picks the wording: an unknown "start" in $dateDiff gives "Unrecognized argument
      // to $dateDiff: start", and an unknown "text" in $trim gives "$trim found an unknown
      // argument: text". Only the first unknown name in document order is reported.
      switch (named.form) {
        case 'D':
          return problem(named.code,
                         fmt::format("Unrecognized argument to {}: {}{}", op, name, named.suffix));
        case 'A':
          return problem(named.code, fmt::format("Unrecognized parameter to {}: {}", op, name));
        default:
          return problem(named.code, fmt::format("{} found an unknown argument: {}", op, name));
      }
    }
    return std::nullopt;
  }
  // Only unknown names are handled here; a missing "n" is found later, in phase3.
  if (one_of(op, kNAccumulators)) {
    for (const auto& [name, value] : doc) {
      if (name != "input" && name != "n") {
        return problem(5787901, "Unknown argument for 'n' operator: " + name);
      }
    }
    return std::nullopt;
  }
  // Unknown names come first, then the fields in the order input, p, method. "p" is known to
  // $percentile only, so $median rejects it as an unknown field.
  if (op == "$median" || op == "$percentile") {
    const bool percentile = op == "$percentile";
    for (const auto& [name, value] : doc) {
      if (name != "input" && name != "method" && !(percentile && name == "p")) {
        return problem(40415, fmt::format("BSON field '{}.{}' is an unknown field.", op, name));
      }
    }
    auto missing = [&](std::string_view field) {
      return problem(40414,
                     fmt::format("BSON field '{}.{}' is missing but a required field", op, field));
    };
    if (!doc.contains("input")) return missing("input");
    if (percentile) {
      const BsonValue* p = doc.get("p");
      if (!p) return missing("p");
      // The contents of p are checked before method is looked up, so a specification with p: [2]
      // and no method is reported for the range of p.
      if (auto bad = percentile_p(*p)) return bad;
    }
    const BsonValue* method = doc.get("method");
    if (!method) return missing("method");
    if (!method->is_string() || method->as_string() != "approximate") {
      return problem(2, "Currently only 'approximate' can be used as a percentile 'method'.");
    }
  }
  return std::nullopt;
}

// The stages whose specification holds accumulators: the groups of `$group`,
// the outputs of `$bucket` and `$bucketAuto`, and the window functions of
// `$setWindowFields`.
constexpr std::string_view kAccumulatorStages[] = {"$group", "$bucket", "$bucketAuto",
                                                   "$setWindowFields"};

// Holds the checks that depend on the enclosing stage or on a required argument. As it runs after
// phase2, a misspelled name in {$convert: {inputs: 1}} is reported as unknown, while {$convert:
// {}} gets as far as the missing 'input'.
Problem phase3(std::string_view op, const BsonValue& arg, std::string_view stage) {
  const bool top_bottom = op == "$topN" || op == "$bottomN";
  // $topN and $bottomN are accumulators only: inside $project they are an unrecognized expression,
  // inside $group they go on to the document check below.
  if (top_bottom && !one_of(stage, kAccumulatorStages)) {
    return problem(168, fmt::format("Unrecognized expression '{}'", op));
  }
  // Zero means that the operator has no rule about needing a document. Otherwise {$firstN: 3}
  // gives code 5787801 with "found $firstN: 3".
  int32_t object_code = 0;
  if (op == "$firstN" || op == "$lastN") object_code = 5787801;
  if (op == "$minN" || op == "$maxN") object_code = 5787900;
  if (op == "$median") object_code = 7436201;
  if (op == "$percentile") object_code = 7436200;
  if (top_bottom) object_code = 168;
  if (object_code != 0 && !arg.is_document()) {
    return problem(object_code, fmt::format("specification must be an object; found {}: {}", op,
                                            render_stage_value(arg)));
  }
  if (arg.is_document()) {
    if (one_of(op, kNAccumulators) && !has_field(arg, "n")) {
      return problem(5787906, "Missing value for 'n'");
    }
    if (op == "$convert" && !has_field(arg, "input")) {
      return problem(9, "Missing 'input' parameter to $convert");
    }
    if (op == "$dateDiff" && !has_field(arg, "startDate")) {
      return problem(5166303, "Missing 'startDate' parameter to $dateDiff");
    }
    // Either kind of year is enough; the error appears only when both are absent.
    if (op == "$dateFromParts" && !has_field(arg, "year") && !has_field(arg, "isoWeekYear")) {
      return problem(40516, "$dateFromParts requires either 'year' or 'isoWeekYear' to be present");
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Variables, arities and named arguments.

constexpr std::string_view kSystemVariables[] = {
    "NOW", "ROOT", "REMOVE", "CURRENT", "JS_SCOPE", "USER_ROLES", "SEARCH_META", "CLUSTER_TIME"};

// Covers operators that accept nothing but a document of named arguments. $cond has no row because
// it also accepts its arguments as an array.
Problem named_argument_problem(std::string_view op, const BsonValue& arg) {
  if (arg.is_document()) return std::nullopt;
  const std::string type(type_name(arg));
  struct Row {
    std::string_view op;
    int32_t code;
    std::string_view text;  // "{op}" and "{type}" are filled in
  };
  // The texts are fmt format strings. An argument that a text does not use is ignored, so a row
  // may leave out "{op}" or "{type}", but a literal brace would have to be doubled.
  static const Row kRows[] = {
      {"$let", 16874, "$let only supports an object as its argument"},
      {"$map", 16878, "$map only supports an object as its argument"},
      {"$filter", 28646, "$filter only supports an object as its argument"},
      {"$reduce", 40075, "$reduce requires an object as an argument, found: {type}"},
      {"$switch", 40060, "$switch requires an object as an argument, found: {type}"},
      {"$zip", 34460, "$zip only supports an object as an argument, found {type}"},
      {"$convert", 9, "$convert expects an object of named arguments but found: {type}"},
      {"$trim", 50696, "{op} only supports an object as an argument, found {type}"},
      {"$ltrim", 50696, "{op} only supports an object as an argument, found {type}"},
      {"$rtrim", 50696, "{op} only supports an object as an argument, found {type}"},
      {"$regexFind", 51103, "{op} expects an object of named arguments but found: {type}"},
      {"$regexFindAll", 51103, "{op} expects an object of named arguments but found: {type}"},
      {"$regexMatch", 51103, "{op} expects an object of named arguments but found: {type}"},
      {"$replaceOne", 51751, "{op} requires an object as an argument, found: {type}"},
      {"$replaceAll", 51751, "{op} requires an object as an argument, found: {type}"},
      {"$sortArray", 2942500, "$sortArray requires an object as an argument, found: {type}"},
      {"$setField", 4161100, "$setField only supports an object as its argument"},
      {"$unsetField", 4161100, "$unsetField only supports an object as its argument"},
      {"$dateAdd", 5166400, "$dateAdd expects an object as its argument"},
      {"$dateSubtract", 5166400, "$dateSubtract expects an object as its argument"},
      {"$dateDiff", 5166301, "$dateDiff only supports an object as its argument"},
      {"$dateTrunc", 5439007, "$dateTrunc only supports an object as its argument"},
      {"$dateFromParts", 40519, "$dateFromParts only supports an object as its argument"},
      {"$dateToParts", 40524, "$dateToParts only supports an object as its argument"},
      {"$dateFromString", 40540,
       "$dateFromString only supports an object as an argument, found: {type}"},
      {"$dateToString", 18629, "$dateToString only supports an object as its argument"},
  };
  for (const auto& row : kRows) {
    if (row.op == op) {
      // fmt::runtime is needed because the text comes from a table at run time and cannot be
      // checked during compilation.
      return problem(row.code, fmt::format(fmt::runtime(row.text), fmt::arg("op", op),
                                           fmt::arg("type", type)));
    }
  }
  return std::nullopt;
}

// Works on a copy, so added names are visible only in the expression that receives the result and
// do not leak to its siblings or to the caller.
BoundNames with(const BoundNames& names, std::initializer_list<std::string_view> added) {
  BoundNames out = names;
  for (auto n : added) out.emplace_back(n);
  return out;
}

// Handles one field of an expression document: first the argument count, then the need for named
// arguments, then the descent with the variables visible in each part. The order decides which
// error is reported when several apply.
Problem walk_field(std::string_view op, const BsonValue& arg, const BoundNames& names) {
  // $cond with a document is exempt, since a document counts as one argument although it carries
  // its parts by name.
  if (auto arity = morvalen_core::expressions::fixed_arity(op);
      arity && !(op == "$cond" && arg.is_document())) {
    size_t count = arg_count(arg);
    if (count != static_cast<size_t>(*arity)) {
      // $substr is reported under the name $substrBytes.
      std::string_view shown = op == "$substr" ? "$substrBytes" : op;
      return problem(
          16020, fmt::format("Expression {} takes exactly {} arguments. {} were passed in.", shown,
                             *arity, count));
    }
  }
  if (auto p = named_argument_problem(op, arg)) return p;
  // Stops before the descent because the content is plain data: {$literal: "$$x"} does not refer
  // to a variable.
  if (op == "$literal") return std::nullopt;
  if (arg.is_document()) {
    const auto& doc = arg.as_document();
    // The input is checked with the outer names, as the element variable exists only in the body.
    // In {$map: {input: "$a", as: "x", in: "$$x.b"}} the name x is bound for "in" alone.
    if (op == "$filter" || op == "$map") {
      if (const BsonValue* input = doc.get("input")) {
        if (auto p = expression_problem(*input, names)) return p;
      }
      const BsonValue* as = doc.get("as");
      // Without a usable "as", meaning absent, empty or not a string, the element is bound as
      // "this".
      std::string bound =
          as && as->is_string() && !as->as_string().empty() ? as->as_string() : "this";
      if (const BsonValue* body = doc.get(op == "$filter" ? "cond" : "in")) {
        return expression_problem(*body, with(names, {bound}));
      }
      return std::nullopt;
    }
    if (op == "$reduce") {
      // Both fields are evaluated outside the loop over the elements, so "$$this" in initialValue
      // is undefined unless an outer expression binds it.
      for (auto field : {"input", "initialValue"}) {
        if (const BsonValue* v = doc.get(field)) {
          if (auto p = expression_problem(*v, names)) return p;
        }
      }
      if (const BsonValue* in = doc.get("in")) {
        return expression_problem(*in, with(names, {"this", "value"}));
      }
      return std::nullopt;
    }
    if (op == "$let") {
      BoundNames inner = names;
      const BsonValue* vars = doc.get("vars");
      if (vars && vars->is_document()) {
        // The values are checked with the outer names before any new name is added, so variables
        // of one $let cannot refer to each other. With vars {a: 1, b: "$$a"} and no outer a, the
        // error names a. Merging the two loops would let later variables see earlier ones.
        for (const auto& [name, value] : vars->as_document()) {
          if (auto p = expression_problem(value, names)) return p;
        }
        for (const auto& [name, value] : vars->as_document()) inner.push_back(name);
      }
      if (const BsonValue* in = doc.get("in")) return expression_problem(*in, inner);
      return std::nullopt;
    }
  }
  // Other operators and ordinary fields bind no names, so their argument is walked with the same
  // set.
  return expression_problem(arg, names);
}

// ---------------------------------------------------------------------------
// Pipelines.

constexpr std::string_view kGroupAccumulators[] = {"$firstN", "$lastN",   "$minN",   "$maxN",
                                                   "$topN",   "$bottomN", "$median", "$percentile"};

// Walks the values of the specification, not its fields, so the argument names are not treated as
// operators. An array and a plain value get different errors.
Problem group_accumulator(std::string_view acc, const BsonValue& arg, const BoundNames& names) {
  if (arg.is_document()) {
    for (const auto& [name, value] : arg.as_document()) {
      if (auto p = expression_problem(value, names)) return p;
    }
    return std::nullopt;
  }
  if (arg.is_array()) {
    return problem(40237, fmt::format("The {} accumulator is a unary operator", acc));
  }
  // Of the accumulators listed above, $percentile is the one that keeps this default. Some codes
  // differ from those in phase3: $median gives 7436100 here and 7436201 there. Inside $group this
  // check runs first, so its code is the one reported.
  int32_t code = 7429703;
  if (acc == "$firstN" || acc == "$lastN") code = 5787801;
  if (acc == "$minN" || acc == "$maxN") code = 5787900;
  if (acc == "$topN" || acc == "$bottomN") code = 5788001;
  if (acc == "$median") code = 7436100;
  return problem(code, fmt::format("specification must be an object; found {}: {}", acc,
                                   render_stage_value(arg)));
}

// Step 2 of the pipeline walk: the expressions of one stage.
std::optional<PipelineProblem> stage_expressions(std::string_view stage, const BsonValue& spec,
                                                 const BoundNames& names) {
  // The context is left empty here because the pipeline walk fills it in for the whole stage.
  auto plain = [](Problem p) -> std::optional<PipelineProblem> {
    if (!p) return std::nullopt;
    return PipelineProblem{std::move(*p), ""};
  };
  if (stage == "$match") {
    if (spec.is_document()) {
      if (const BsonValue* expr = spec.as_document().get("$expr")) {
        return plain(expression_problem(*expr, names));
      }
    }
    return std::nullopt;
  }
  if (stage == "$set" || stage == "$addFields" || stage == "$project" || stage == "$group") {
    if (!spec.is_document()) return std::nullopt;
    for (const auto& [field, value] : spec.as_document()) {
      // The _id field is the group key and is walked as an ordinary expression. For other fields,
      // the size test comes before the access to the first field, so an empty document is not read
      // from.
      if (stage == "$group" && field != "_id" && value.is_document() &&
          value.as_document().size() == 1 &&
          one_of(value.as_document().at(0).first, kGroupAccumulators)) {
        const auto& [acc, arg] = value.as_document().at(0);
        if (auto p = group_accumulator(acc, arg, names)) return plain(p);
        continue;
      }
      if (auto p = expression_problem(value, names)) return plain(p);
    }
    return std::nullopt;
  }
  if (stage == "$facet") {
    if (!spec.is_document()) return std::nullopt;
    for (const auto& [field, value] : spec.as_document()) {
      if (!value.is_array()) continue;
      // A nested pipeline starts with the names visible outside. The context it reports is
      // replaced by that of the enclosing stage when the result returns to the outer walk.
      if (auto p = expression_problem_in_pipeline(value.as_array(), names)) {
        return p;
      }
    }
    return std::nullopt;
  }
  if (stage == "$lookup") {
    if (!spec.is_document()) return std::nullopt;
    const auto& doc = spec.as_document();
    BoundNames inner = names;
    const BsonValue* let = doc.get("let");
    if (let && let->is_document()) {
      // The let values are evaluated in the outer scope, and their names are added only
      // afterwards. They are then visible in the nested pipeline, along with the names already
      // bound outside.
      for (const auto& [name, value] : let->as_document()) {
        if (auto p = expression_problem(value, names)) return plain(p);
      }
      for (const auto& [name, value] : let->as_document()) inner.push_back(name);
    }
    const BsonValue* pipeline = doc.get("pipeline");
    if (pipeline && pipeline->is_array()) {
      if (auto p = expression_problem_in_pipeline(pipeline->as_array(), inner)) {
        return p;
      }
    }
    return std::nullopt;
  }
  // These three names are valid variables within $redact only, so "$$KEEP" in a $project stage is
  // reported as undefined unless something binds it.
  if (stage == "$redact")
    return plain(expression_problem(spec, with(names, {"KEEP", "PRUNE", "DESCEND"})));
  if (stage == "$replaceWith" || stage == "$sortByCount") {
    return plain(expression_problem(spec, names));
  }
  if (stage == "$replaceRoot" && spec.is_document()) {
    if (const BsonValue* root = spec.as_document().get("newRoot")) {
      return plain(expression_problem(*root, names));
    }
  }
  // Stages without a rule here, such as $sort, pass this step; the caller still runs the shape
  // check on their specification.
  return std::nullopt;
}

}  // namespace

// Walks a value depth first and runs the three phases on a field before going into its argument,
// so an outer operator's error comes before one nested inside it. The stage name is handed down
// unchanged because phase3 needs it at every depth.
std::optional<ExpressionProblem> expression_shape_problem_in(const BsonValue& value,
                                                             std::string_view stage) {
  if (value.is_array()) {
    for (const auto& e : value.as_array()) {
      if (auto p = expression_shape_problem_in(e, stage)) return p;
    }
    return std::nullopt;
  }
  if (!value.is_document()) return std::nullopt;
  for (const auto& [op, arg] : value.as_document()) {
    if (auto p = phase1(op, arg)) return p;
    if (auto p = phase2(op, arg)) return p;
    if (auto p = phase3(op, arg, stage)) return p;
    // What a $literal holds is a value: operator-like names in it are data.
    if (op == "$literal") continue;
    if (auto p = expression_shape_problem_in(arg, stage)) return p;
  }
  return std::nullopt;
}

// Looks for variables that no enclosing expression binds. Strings starting with "$$" are the
// references; a single "$" marks a field path and passes. Arrays and documents are searched in
// order, and the first problem ends the walk.
std::optional<ExpressionProblem> expression_problem(const BsonValue& value,
                                                    const BoundNames& names) {
  if (value.is_string()) {
    std::string_view s = value.as_string();
    if (!s.starts_with("$$")) return std::nullopt;
    // The name runs from after "$$" to the first dot. In "$$x.b.c" the dot is at index 3, so the
    // length is 3 - 2 = 1 and the name is "x". Without a dot it is the rest of the string.
    std::string_view name = s.substr(
        2, s.find('.') == std::string_view::npos ? std::string_view::npos : s.find('.') - 2);
    // An empty name, as in "$$" or "$$.a", is let through here. The comparison is case sensitive,
    // so "$$now" is not the system variable NOW.
    if (name.empty() || one_of(name, kSystemVariables) ||
        std::find(names.begin(), names.end(), name) != names.end()) {
      return std::nullopt;
    }
    return problem(17276, fmt::format("Use of undefined variable: {}", name));
  }
  if (value.is_array()) {
    for (const auto& e : value.as_array()) {
      if (auto p = expression_problem(e, names)) return p;
    }
    return std::nullopt;
  }
  if (value.is_document()) {
    for (const auto& [op, arg] : value.as_document()) {
      if (auto p = walk_field(op, arg, names)) return p;
    }
  }
  return std::nullopt;
}

// In a filter only $expr holds aggregation expressions, so other conditions are skipped and
// strings such as "$$x" in them remain plain values. The logical operators are followed to any
// depth to find a nested $expr.
std::optional<ExpressionProblem> expression_problem_in_filter(const BsonDocument& filter,
                                                              const BoundNames& names) {
  for (const auto& [name, value] : filter) {
    if (name == "$expr") {
      if (auto p = expression_problem(value, names)) return p;
    } else if ((name == "$and" || name == "$or" || name == "$nor") && value.is_array()) {
      for (const auto& clause : value.as_array()) {
        // A clause that is not a document is passed over here, not reported.
        if (!clause.is_document()) continue;
        if (auto p = expression_problem_in_filter(clause.as_document(), names)) return p;
      }
    }
  }
  return std::nullopt;
}

// Finishes both checks on one stage before the next, so a shape error in the first stage is
// reported ahead of an undefined variable in the second. Elements that are not documents with
// exactly one field are skipped.
std::optional<PipelineProblem> expression_problem_in_pipeline(std::span<const BsonValue> pipeline,
                                                              const BoundNames& names) {
  for (const auto& element : pipeline) {
    if (!element.is_document() || element.as_document().size() != 1) continue;
    const auto& [stage, spec] = element.as_document().at(0);
    // Only these three stages add their name to the message; for the rest the context stays empty
    // and wrap_expression_problem returns the message unchanged.
    std::string context =
        stage == "$set" || stage == "$addFields" || stage == "$project" ? stage : std::string();
    // Every problem of a stage, also one from a nested pipeline, is
    // reported in that stage's context.
    if (auto p = stage_expressions(stage, spec, names)) {
      p->context = context;
      return p;
    }
    if (auto p = expression_shape_problem_in(spec, stage)) {
      return PipelineProblem{std::move(*p), context};
    }
  }
  return std::nullopt;
}

// Gathers the identifiers that the filters declare, then requires one for each "$[name]" part in
// the update paths. A declared identifier that no path uses is not an error here.
Check array_filter_identifier_error(const BsonDocument& update,
                                    std::span<const BsonDocument> array_filters) {
  std::vector<std::string> declared;
  for (const auto& filter : array_filters) {
    for (auto& id : morvalen_core::update::extract_af_identifiers(filter)) {
      declared.push_back(std::move(id));
    }
  }
  for (const auto& [op, paths] : update) {
    if (!paths.is_document()) continue;
    for (const auto& [path, value] : paths.as_document()) {
      size_t start = 0;
      // The bound includes the length itself: after a trailing dot, start equals the size and
      // yields one last empty part. The loop otherwise ends at the break, once no further dot is
      // found.
      while (start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string_view part =
            std::string_view(path).substr(start, dot == std::string::npos ? dot : dot - start);
        // The length test excludes "$[]", which addresses all elements and needs no filter. For
        // "$[x]" the size is 4, so the identifier is the 4 - 3 = 1 character from index 2.
        if (part.size() > 3 && part.starts_with("$[") && part.ends_with("]")) {
          std::string_view id = part.substr(2, part.size() - 3);
          if (std::find(declared.begin(), declared.end(), id) == declared.end()) {
            return std::unexpected(CommandError::bad_value(
                fmt::format("No array filter found for identifier '{}' in path '{}'", id, path)));
          }
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
  }
  return {};
}

}  // namespace morvalen_commands::argtypes
