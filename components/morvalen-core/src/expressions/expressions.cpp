// The expression evaluator and its operator dispatch table.
#include "morvalen_core/expressions.h"

#include <array>

#include "morvalen_core/expressions_accumulators.h"
#include "morvalen_core/expressions_arith.h"
#include "morvalen_core/expressions_arrays.h"
#include "morvalen_core/expressions_dates.h"
#include "morvalen_core/expressions_strings.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::expressions {
namespace {

// Evaluates an expression by recursion over its value. eval reads strings as literals, field paths
// or variables, maps arrays element by element, and sends a document with a single "$" key through
// call_operator to the body found in a compile-time table. eval_field_value does the same for
// document fields but keeps an absent value apart from null, so that the field can be left out.
// Failures return as the error side of Result, and stamp_folded adds to server errors whether the
// failing argument was constant.
Fallback bare() { return Fallback::bare(); }

// ---------------------------------------------------------------------------
// Dispatch table.

using OpBody = Result<BsonValue> (*)(const BsonValue& arg, const EvalContext& ctx);

// One row of the table: the name with its dollar sign, and a body that receives its argument
// unevaluated. Bodies that need extra settings are wrapped in captureless lambdas, which convert
// to the plain function pointer.
struct OpEntry {
  std::string_view name;
  OpBody body;
};

// Returns the argument without evaluating it, so {$literal: "$a"} gives the string "$a" and not
// the field a.
Result<BsonValue> op_literal(const BsonValue& arg, const EvalContext&) { return arg; }

// The argument has been unwrapped already; of an array only the first element
// counts.
Result<BsonValue> op_not(const BsonValue& arg, const EvalContext& ctx) {
  const BsonValue* operand = &arg;
  // call_operator has already removed one array level, so {$not: [["$a", "$b"]]} arrives as ["$a",
  // "$b"] and only "$a" is tested. An empty array has no first element and is evaluated as the
  // array itself.
  if (arg.is_array() && !arg.as_array().empty()) operand = &arg.as_array().front();
  auto v = eval(*operand, ctx);
  if (!v) return v;
  return !truthy(*v);
}

// These four turn the result of a three-way comparison into the answer for $gt, $gte, $lt and
// $lte, so that ord_op can serve all of them.
bool is_greater(std::weak_ordering o) { return o > 0; }
bool is_not_less(std::weak_ordering o) { return o >= 0; }
bool is_less(std::weak_ordering o) { return o < 0; }
bool is_not_greater(std::weak_ordering o) { return o <= 0; }

// Every operator name once, in the order of the known-operator list.
constexpr OpEntry kOperators[] = {
    {"$literal", op_literal},
    {"$eq", [](const BsonValue& a, const EvalContext& c) { return eq_op(a, c, false); }},
    {"$ne", [](const BsonValue& a, const EvalContext& c) { return eq_op(a, c, true); }},
    {"$gt", [](const BsonValue& a, const EvalContext& c) { return ord_op(a, c, is_greater); }},
    {"$gte", [](const BsonValue& a, const EvalContext& c) { return ord_op(a, c, is_not_less); }},
    {"$lt", [](const BsonValue& a, const EvalContext& c) { return ord_op(a, c, is_less); }},
    {"$lte", [](const BsonValue& a, const EvalContext& c) { return ord_op(a, c, is_not_greater); }},
    {"$and", [](const BsonValue& a, const EvalContext& c) { return logic(a, c, true); }},
    {"$or", [](const BsonValue& a, const EvalContext& c) { return logic(a, c, false); }},
    {"$not", op_not},
    {"$cond", [](const BsonValue& a, const EvalContext& c) { return op_cond(a, c, eval); }},
    {"$ifNull", [](const BsonValue& a, const EvalContext& c) { return op_if_null(a, c, eval); }},
    {"$switch", [](const BsonValue& a, const EvalContext& c) { return op_switch(a, c, eval); }},
    {"$add", op_add},
    {"$multiply", op_multiply},
    {"$subtract", op_subtract},
    {"$divide", op_divide},
    {"$mod", op_mod},
    {"$size", op_size},
    {"$arrayElemAt", op_array_elem_at},
    {"$first", op_first},
    {"$last", op_last},
    {"$firstN", op_first_n_expr},
    {"$lastN", op_last_n_expr},
    {"$maxN", op_max_n_expr},
    {"$minN", op_min_n_expr},
    {"$concatArrays", op_concat_arrays},
    {"$reverseArray", op_reverse_array},
    {"$sortArray", op_sort_array},
    {"$in", op_in},
    {"$slice", op_slice},
    {"$indexOfArray", op_index_of_array},
    {"$sum", op_sum_expr},
    {"$avg", op_avg_expr},
    {"$max", op_max_expr},
    {"$min", op_min_expr},
    {"$concat", op_concat},
    {"$toLower", op_to_lower},
    {"$toUpper", op_to_upper},
    {"$strLenCP", op_str_len_cp},
    {"$split", op_split},
    {"$substrCP", op_substr_cp},
    {"$substr", op_substr},
    {"$substrBytes", op_substr_bytes},
    {"$indexOfCP", op_index_of_cp},
    {"$indexOfBytes", op_index_of_bytes},
    {"$trim", op_trim},
    {"$ltrim", op_ltrim},
    {"$rtrim", op_rtrim},
    {"$median", op_median_expr},
    {"$mergeObjects", op_merge_objects},
    {"$percentile", op_percentile_expr},
    {"$objectToArray", op_object_to_array},
    {"$getField", op_get_field},
    {"$setField", op_set_field},
    {"$unsetField", op_unset_field},
    {"$zip", op_zip},
    {"$let", [](const BsonValue& a, const EvalContext& c) { return op_let(a, c, eval); }},
    {"$map", op_map},
    {"$filter", op_filter},
    {"$reduce", op_reduce},
    {"$setUnion", op_set_union},
    {"$setIntersection", op_set_intersection},
    {"$setDifference", op_set_difference},
    {"$setEquals", op_set_equals},
    {"$setIsSubset", op_set_is_subset},
    {"$allElementsTrue", op_all_elements_true},
    {"$anyElementTrue", op_any_element_true},
    {"$cmp", op_cmp},
    {"$binarySize", op_binary_size},
    {"$bsonSize", op_bson_size},
    {"$degreesToRadians", op_degrees_to_radians},
    {"$radiansToDegrees", op_radians_to_degrees},
    {"$year", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 0); }},
    {"$month", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 1); }},
    {"$dayOfMonth", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 2); }},
    {"$hour", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 3); }},
    {"$minute", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 4); }},
    {"$second", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 5); }},
    {"$millisecond", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 6); }},
    {"$dayOfWeek", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 7); }},
    {"$dayOfYear", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 8); }},
    {"$week", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 9); }},
    {"$isoWeek", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 10); }},
    {"$isoDayOfWeek", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 11); }},
    {"$isoWeekYear", [](const BsonValue& a, const EvalContext& c) { return date_part(a, c, 12); }},
    {"$dateAdd", [](const BsonValue& a, const EvalContext& c) { return op_date_add(a, c, 1); }},
    {"$dateSubtract",
     [](const BsonValue& a, const EvalContext& c) { return op_date_add(a, c, -1); }},
    {"$dateDiff", op_date_diff},
    {"$dateTrunc", op_date_trunc},
    {"$toInt", op_to_int},
    {"$toLong", op_to_long},
    {"$toDouble", op_to_double},
    {"$toDecimal", op_to_decimal},
    {"$toDate", op_to_date},
    {"$toObjectId", op_to_object_id},
    {"$convert", op_convert},
    {"$toBool", op_to_bool},
    {"$toString", op_to_string},
    {"$regexMatch", op_regex_match},
    {"$regexFind", op_regex_find},
    {"$regexFindAll", op_regex_find_all},
    {"$abs", op_abs},
    {"$floor", op_floor},
    {"$ceil", op_ceil},
    {"$sqrt", op_sqrt},
    {"$exp", op_exp},
    {"$ln", op_ln},
    {"$log", op_log},
    {"$log10", op_log10},
    {"$pow", op_pow},
    {"$round", op_round},
    {"$trunc", op_trunc},
    {"$stdDevPop", op_std_dev_pop_expr},
    {"$stdDevSamp", op_std_dev_samp_expr},
    {"$sin", op_sin},
    {"$cos", op_cos},
    {"$tan", op_tan},
    {"$asin", op_asin},
    {"$acos", op_acos},
    {"$atan", op_atan},
    {"$atan2", op_atan2},
    {"$sinh", op_sinh},
    {"$cosh", op_cosh},
    {"$tanh", op_tanh},
    {"$asinh", op_asinh},
    {"$acosh", op_acosh},
    {"$atanh", op_atanh},
    {"$bitAnd", op_bit_and},
    {"$bitOr", op_bit_or},
    {"$bitXor", op_bit_xor},
    {"$bitNot", op_bit_not},
    {"$dateFromString", op_date_from_string},
    {"$dateToString", op_date_to_string},
    {"$dateToParts", op_date_to_parts},
    {"$dateFromParts", op_date_from_parts},
    {"$tsSecond", [](const BsonValue& a, const EvalContext& c) { return op_ts_field(a, c, true); }},
    {"$tsIncrement",
     [](const BsonValue& a, const EvalContext& c) { return op_ts_field(a, c, false); }},
    {"$type", op_type},
    {"$isNumber", op_is_number},
    {"$isArray", op_is_array},
    {"$strcasecmp", op_strcasecmp},
    {"$replaceOne", op_replace_one},
    {"$replaceAll", op_replace_all},
    {"$range", op_range},
    {"$strLenBytes", op_str_len_bytes},
    {"$arrayToObject", op_array_to_object},
    {"$rand", [](const BsonValue& a, const EvalContext&) { return op_rand(a); }},
};
// Stops the build when a row is added or lost without this count being changed as well.
static_assert(std::size(kOperators) == 148);

// Must be at least the length of the longest name in kOperators, since the index below has one
// bucket per length up to this value. A longer name would make the constant initialisation of
// kIndex fail to compile.
constexpr size_t kMaxNameLength = 20;

// The table grouped by name length, so a lookup compares bytes only with
// names of the right length and never allocates.
struct OperatorIndex {
  // Holds row numbers of kOperators, grouped by name length. A uint8_t can number 256 rows and a
  // bucket has room for 32 names, so a much larger table needs wider limits here.
  std::array<std::array<uint8_t, 32>, kMaxNameLength + 1> by_length{};
  std::array<uint8_t, kMaxNameLength + 1> count{};

  constexpr OperatorIndex() {
    for (size_t i = 0; i < std::size(kOperators); ++i) {
      const size_t n = kOperators[i].name.size();
      // Stores the row in the next free slot of its bucket and advances the count, so names of one
      // length keep their table order.
      by_length[n][count[n]++] = static_cast<uint8_t>(i);
    }
  }
};
// Being constexpr, the index is built by the compiler and needs no setup at run time.
constexpr OperatorIndex kIndex;

const OpEntry* find_operator(std::string_view name) {
  // Guards the array accesses below, which use the length as an index. An empty name passes, finds
  // bucket 0 empty and gives null.
  if (name.size() > kMaxNameLength) return nullptr;
  const size_t n = name.size();
  for (uint8_t k = 0; k < kIndex.count[n]; ++k) {
    const OpEntry& e = kOperators[kIndex.by_length[n][k]];
    // Names of one length mostly differ in their second byte: test it before
    // comparing the whole name.
    if (n > 1 && e.name[1] != name[1]) continue;
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Operators with an exact argument count, sorted by name in byte order.
constexpr std::pair<std::string_view, int> kFixedArity[] = {
    {"$abs", 1},
    {"$acos", 1},
    {"$acosh", 1},
    {"$allElementsTrue", 1},
    {"$anyElementTrue", 1},
    {"$arrayElemAt", 2},
    {"$arrayToObject", 1},
    {"$asin", 1},
    {"$asinh", 1},
    {"$atan", 1},
    {"$atan2", 2},
    {"$atanh", 1},
    {"$binarySize", 1},
    {"$bitNot", 1},
    {"$bsonSize", 1},
    {"$ceil", 1},
    {"$cmp", 2},
    {"$cond", 3},
    {"$cos", 1},
    {"$cosh", 1},
    {"$degreesToRadians", 1},
    {"$divide", 2},
    {"$eq", 2},
    {"$exp", 1},
    {"$first", 1},
    {"$floor", 1},
    {"$gt", 2},
    {"$gte", 2},
    {"$in", 2},
    {"$isArray", 1},
    {"$isNumber", 1},
    {"$last", 1},
    {"$ln", 1},
    {"$log", 2},
    {"$log10", 1},
    {"$lt", 2},
    {"$lte", 2},
    {"$mod", 2},
    {"$ne", 2},
    {"$not", 1},
    {"$objectToArray", 1},
    {"$pow", 2},
    {"$radiansToDegrees", 1},
    {"$reverseArray", 1},
    {"$setDifference", 2},
    {"$setIsSubset", 2},
    {"$sin", 1},
    {"$sinh", 1},
    {"$size", 1},
    {"$split", 2},
    {"$sqrt", 1},
    {"$strLenBytes", 1},
    {"$strLenCP", 1},
    {"$strcasecmp", 2},
    {"$substr", 3},
    {"$substrBytes", 3},
    {"$substrCP", 3},
    {"$subtract", 2},
    {"$tan", 1},
    {"$tanh", 1},
    {"$toLower", 1},
    {"$toUpper", 1},
    {"$tsIncrement", 1},
    {"$tsSecond", 1},
    {"$type", 1},
};
// The count guards against lost rows, as for the operator table. Operators that are not listed
// here have no exact count as far as fixed_arity is concerned.
static_assert(std::size(kFixedArity) == 65);

// ---------------------------------------------------------------------------
// Field paths and variables.

// A copy of the value at `path` in `doc`, or null.
BsonValue value_at(const BsonDocument& doc, std::string_view path) {
  const BsonValue* found = paths::get_path(doc, path);
  // An absent path and a stored null give the same result here. Callers that must tell them apart,
  // such as eval_field_value, look the path up themselves.
  return found != nullptr ? *found : BsonValue(BsonNull{});
}

// "$$" already stripped: a name, optionally followed by "." and a path.
Result<BsonValue> eval_variable(std::string_view ref, const EvalContext& ctx) {
  const size_t dot = ref.find('.');
  // Without a dot the position is npos, and substr then takes the whole string as the name.
  const std::string_view name = ref.substr(0, dot);
  const bool has_rest = dot != std::string_view::npos;
  const std::string_view rest = has_rest ? ref.substr(dot + 1) : std::string_view();

  // Bound variables are looked up before the built-in names, so a binding called ROOT or CURRENT
  // hides the document.
  if (const BsonValue* bound = ctx.vars.get(name)) {
    if (!has_rest) return *bound;
    // A path cannot lead into a value that is not a document, so the result is null and not an
    // error.
    if (!bound->is_document()) return BsonValue(BsonNull{});
    return value_at(bound->as_document(), rest);
  }
  // Both names refer to the current document of the context; nothing here keeps a separate root.
  if (name == "ROOT" || name == "CURRENT") {
    if (!has_rest) return BsonValue(ctx.current);
    return value_at(ctx.current, rest);
  }
  // In this position removal can only be expressed as null. eval_field_value catches the exact
  // string "$$REMOVE" earlier and returns missing instead. Any other unbound name ends in the bare
  // fallback.
  if (name == "REMOVE") return BsonValue(BsonNull{});
  return std::unexpected(bare());
}

// ---------------------------------------------------------------------------
// Operator calls.

Result<BsonValue> call_operator(std::string_view name, const BsonValue& arg,
                                const EvalContext& ctx) {
  // A one-element array stands for its element when the operator takes
  // exactly one argument; only one level is unwrapped.
  const BsonValue* operand = &arg;
  // {$abs: [-3]} passes -3 to the body, and {$abs: [[1]]} passes [1]. {$add: [5]} keeps its array,
  // because $add has no fixed arity and its body takes a list.
  if (arg.is_array() && arg.as_array().size() == 1 && fixed_arity(name) == 1) {
    operand = &arg.as_array().front();
  }
  // The required fields are checked on the unwrapped operand and before the table lookup, so a
  // failed check is reported ahead of an unknown name.
  if (auto checked = check_required_fields(name, *operand); !checked) {
    return std::unexpected(stamp_folded(std::move(checked.error()), arg, ctx.vars));
  }
  const OpEntry* op = find_operator(name);
  // An unknown operator gives a bare fallback directly, without going through stamp_folded.
  if (op == nullptr) return std::unexpected(bare());
  auto result = op->body(*operand, ctx);
  // The stamp is based on arg as it was written, not on the unwrapped operand.
  if (!result) return std::unexpected(stamp_folded(std::move(result.error()), arg, ctx.vars));
  return result;
}

// Accepts "$a" and a lone "$", but not "$$a", which is a variable reference.
bool is_single_dollar(std::string_view s) {
  return !s.empty() && s[0] == '$' && (s.size() == 1 || s[1] != '$');
}

}  // namespace

bool is_known_operator(std::string_view name) { return find_operator(name) != nullptr; }

// Gives nullopt both for operators that take a varying number of arguments and for unknown names,
// so an empty result does not mean that the operator exists.
std::optional<int> fixed_arity(std::string_view name) {
  for (const auto& [n, arity] : kFixedArity) {
    if (n == name) return arity;
  }
  return std::nullopt;
}

// Evaluates any expression to a value, never leaving a plain field path absent: it becomes null.
// The first failure inside an array or document ends the evaluation and is returned as it is.
Result<BsonValue> eval(const BsonValue& expr, const EvalContext& ctx) {
  switch (expr.type()) {
    case BsonType::kString: {
      const std::string_view s = expr.as_string();
      // A string without a leading dollar sign is a literal and stands for itself.
      if (s.empty() || s[0] != '$') return expr;
      // Two dollar signs must be tested before the single one. "$$x.b" goes on as "x.b" to the
      // variable lookup, while "$a.b" reads the path a.b in the current document.
      if (s.size() >= 2 && s[1] == '$') return eval_variable(s.substr(2), ctx);
      return value_at(ctx.current, s.substr(1));
    }
    case BsonType::kArray: {
      const BsonArray& elements = expr.as_array();
      BsonArray out;
      out.reserve(elements.size());
      for (const BsonValue& e : elements) {
        // Elements use eval and not eval_field_value, so a path to an absent field yields null in
        // an array and the later elements keep their positions.
        auto v = eval(e, ctx);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case BsonType::kDocument: {
      const BsonDocument& doc = expr.as_document();
      // Only a document with exactly one field can be an operator call. With two or more fields
      // every key is an ordinary field name, even if it starts with a dollar sign.
      if (doc.size() == 1) {
        const auto& [key, arg] = doc.at(0);
        if (!key.empty() && key[0] == '$') return call_operator(key, arg, ctx);
      }
      BsonDocument out;
      out.reserve(doc.size());
      for (const auto& [key, field_expr] : doc) {
        auto v = eval_field_value(field_expr, ctx);
        if (!v) return v;
        // A missing value drops the field altogether, whereas null is kept: {x: "$a"} becomes {}
        // when a is absent and {x: null} when a holds null.
        if (is_missing(*v)) continue;
        out.append(key, std::move(*v));
      }
      return out;
    }
    default:
      return expr;
  }
}

// Evaluates the value of a document field. It differs from eval in that the result may be missing,
// which callers must test with is_missing before storing it.
Result<BsonValue> eval_field_value(const BsonValue& expr, const EvalContext& ctx) {
  if (expr.is_string()) {
    const std::string_view s = expr.as_string();
    if (is_single_dollar(s)) {
      // Looks the path up directly, because value_at would turn an absent field into null.
      const BsonValue* found = paths::get_path(ctx.current, s.substr(1));
      return found != nullptr ? *found : missing();
    }
    // Matches the whole string only; other "$$" references go on to eval.
    if (s == "$$REMOVE") return missing();
    return eval(expr, ctx);
  }
  if (expr.is_document() && expr.as_document().size() == 1) {
    const auto& [key, arg] = expr.as_document().at(0);
    // These four operators can return the result of an inner expression. Running them with
    // eval_field_value, where the table passes eval, lets a missing result from a chosen branch
    // reach the enclosing field and remove it.
    Result<BsonValue> (*body)(const BsonValue&, const EvalContext&, BranchEvaluator) = nullptr;
    if (key == "$cond") {
      body = op_cond;
    } else if (key == "$switch") {
      body = op_switch;
    } else if (key == "$ifNull") {
      body = op_if_null;
    } else if (key == "$let") {
      body = op_let;
    }
    if (body != nullptr) {
      // This route bypasses call_operator, so the check on required fields has to be made here
      // too. Unwrapping is not needed, since none of the four has a fixed arity of 1.
      if (auto checked = check_required_fields(key, arg); !checked) {
        return std::unexpected(stamp_folded(std::move(checked.error()), arg, ctx.vars));
      }
      return body(arg, ctx, eval_field_value);
    }
  }
  return eval(expr, ctx);
}

Result<BsonValue> eval_with_vars(const BsonValue& expr, const EvalContext& ctx,
                                 std::span<const Binding> bindings) {
  // The bindings are written in order into a copy of the variables, so they hold for this
  // evaluation only and the caller's context is unchanged. The copy stays alive until eval
  // returns.
  BsonDocument vars = ctx.vars;
  for (const auto& [name, value] : bindings) vars.set(name, value);
  return eval(expr, EvalContext{ctx.current, vars});
}

Result<std::vector<BsonValue>> eval_args(const BsonValue& arg, const EvalContext& ctx) {
  std::vector<BsonValue> out;
  // An argument that is not an array counts as a list of one. Its result is not spread: "$a" with
  // a holding [1, 2] gives a single value, the array [1, 2].
  if (!arg.is_array()) {
    auto v = eval(arg, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return out;
  }
  out.reserve(arg.as_array().size());
  // Arguments are evaluated from left to right and the first failure discards the values gathered
  // so far. An empty array succeeds with an empty list.
  for (const BsonValue& e : arg.as_array()) {
    auto v = eval(e, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Marks a server error with whether arg is a constant expression, given the names bound in vars.
// The error is taken by value, changed and handed back.
Fallback stamp_folded(Fallback error, const BsonValue& arg, const BsonDocument& vars) {
  const fallback::ServerError* e = error.server_error();
  // Errors that carry no server error pass through. So do those already marked, which means that
  // in nested calls the innermost operator decides and outer ones do not overwrite it.
  if (e == nullptr || e->constant_expression != fallback::ConstantExpression::kUnknown) {
    return error;
  }
  std::vector<std::string_view> bound;
  bound.reserve(vars.size());
  // The views borrow the names from vars, which outlives their use in this call.
  for (const auto& field : vars) bound.push_back(field.first);
  error.with_constant_expression(aggregate::is_constant_expression(arg, bound)
                                     ? fallback::ConstantExpression::kYes
                                     : fallback::ConstantExpression::kNo);
  return error;
}

}  // namespace morvalen_core::expressions
