// The aggregation expression language: the evaluator with its variables and
// field paths, the value relations shared by the whole query core (truthiness,
// semantic equality and the range order), the argument checks of operator
// documents, and the operator bodies that the evaluator dispatches by name.
//
// An expression is any BsonValue: a string starting with "$$" names a
// variable, any other string starting with "$" is a field path, an array or a
// document with several fields is built element by element, a document with
// one "$" field is an operator call, and everything else is a literal.
//
// Errors are `fallback::Fallback` values: the bare signal (the core does not
// handle this request; the caller takes its own path) or a server error.
//
// Thread safety: pure functions over borrowed values, except `$rand`, whose
// generator is per thread. Any thread may evaluate.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::expressions {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;

// What an expression is evaluated against. Both documents are borrowed, only
// read, and must outlive the evaluation. `vars` maps variable names to values
// (the empty document when there are none); it carries no collation.
struct EvalContext {
  const BsonDocument& current;
  const BsonDocument& vars;
};

// The missing marker: the undefined value stands for "no value", so a
// computed field that receives it is left out. A stored undefined counts as
// missing too.
inline BsonValue missing() { return BsonValue(BsonUndefined{}); }
inline bool is_missing(const BsonValue& v) { return v.is_undefined(); }

// ---------------------------------------------------------------------------
// Evaluation.

// The value of an expression against the context. Field paths and variable
// paths that find nothing give null; an operator body may give the missing
// marker, which is passed on unchanged. Unknown operators and unbound
// variables give the bare signal. Recursion follows the nesting of the
// expression, which the BSON reader's depth cap bounds.
Result<BsonValue> eval(const BsonValue& expr, const EvalContext& ctx);

// The value of a computed field: like eval, but a single-"$" field path that
// finds nothing and "$$REMOVE" give the missing marker, and a whole
// `$cond`, `$switch`, `$ifNull` or `$let` passes a missing branch on.
Result<BsonValue> eval_field_value(const BsonValue& expr, const EvalContext& ctx);

// A variable binding made by an operator (`$map`, `$filter`, `$reduce`).
using Binding = std::pair<std::string_view, BsonValue>;

// Evaluates with extra variables: a copy of the variables document with each
// binding set in order (an existing name keeps its position).
Result<BsonValue> eval_with_vars(const BsonValue& expr, const EvalContext& ctx,
                                 std::span<const Binding> bindings);

// The evaluated operands of an operator: each element of an array argument
// in order, or the one value of any other argument. The count is not checked.
Result<std::vector<BsonValue>> eval_args(const BsonValue& arg, const EvalContext& ctx);

// Decides the constant-expression mark of a server error whose mark is still
// unknown: yes when the operator argument is constant with every variable of
// `vars` bound, else no. Other errors and the bare signal pass unchanged.
Fallback stamp_folded(Fallback error, const BsonValue& arg, const BsonDocument& vars);

// How an operator's body evaluates the branches it picks: `eval`, or
// `eval_field_value` when the operator is a computed field's whole expression.
using BranchEvaluator = Result<BsonValue> (*)(const BsonValue&, const EvalContext&);

// ---------------------------------------------------------------------------
// Value relations. No collation: strings compare by their bytes.

// Null, undefined, false, numeric zero (NaN is true, -0.0 false) and a
// Decimal128 that reads back as a zero double are false; everything else,
// empty strings, arrays and documents included, is true.
bool truthy(const BsonValue& v);

// Semantic equality: numbers by value across kinds (a boolean never equals a
// number), NaN equal to NaN, documents field by field in any order, arrays in
// order. MinKey and MaxKey equal nothing. Symbols against other kinds,
// undefined and DBPointers give the bare signal.
Result<bool> py_eq(const BsonValue& a, const BsonValue& b);

// The range order: less, equivalent or greater, or unordered for values that
// do not compare (different kinds, a NaN, null, regexes, MinKey, MaxKey).
// Booleans compare as 0 and 1. Arrays, documents, Decimal128, JavaScript,
// symbols, undefined and DBPointers give the bare signal.
Result<std::partial_ordering> py_order(const BsonValue& a, const BsonValue& b);

// ---------------------------------------------------------------------------
// Operator names and argument checks (independent of the document).

// Whether `name` is one of the operators that eval dispatches.
bool is_known_operator(std::string_view name);

// The exact argument count of a fixed-arity operator (1, 2 or 3), or none.
std::optional<int> fixed_arity(std::string_view name);

// The first operator name in the expression that is not known, or none.
// Only one-field documents with a "$" key name operators; the keys of other
// documents are not looked at.
std::optional<std::string> first_unknown_expr_operator(const BsonValue& expr);

// The first required-field error of an operator document anywhere in the
// expression, in depth-first order.
Result<void> validate_expression_args(const BsonValue& expr);

// The required fields of an operator whose argument is a document with named
// fields. Success when the argument is not a document, when the operator takes
// no such document, or when the argument holds a field the operator does not
// know. Errors are marked to be reported without a pipeline context.
Result<void> check_required_fields(std::string_view name, const BsonValue& arg);

// The type name of an operand for messages: "missing" when the value is null
// or undefined and the operand is "$$REMOVE" or a field path that the current
// document lacks; otherwise the value's type name ("int", "string", ...).
std::string_view operand_type_name(const BsonValue& operand, const BsonValue& value,
                                   const BsonDocument& current);

// A server error whose message is `message_template` with every "{}" replaced
// by operand_type_name.
Fallback wrong_type(int32_t code, std::string_view message_template, const BsonValue& operand,
                    const BsonValue& value, const BsonDocument& current);

// ---------------------------------------------------------------------------
// Comparison and logical operators.

// The two operands of a comparison, evaluated as computed fields so that a
// missing operand shows as the missing marker. None when the argument is not
// an array of exactly two elements.
using OperandPair = std::pair<BsonValue, BsonValue>;
Result<std::optional<OperandPair>> cmp_operands(const BsonValue& arg, const EvalContext& ctx);

// `$eq` (negate false) and `$ne` (negate true). Missing equals only missing.
Result<BsonValue> eq_op(const BsonValue& arg, const EvalContext& ctx, bool negate);

// `$gt`, `$gte`, `$lt` and `$lte`: the canonical BSON order, missing below
// everything, tested by `predicate`.
using OrderingPredicate = bool (*)(std::weak_ordering);
Result<BsonValue> ord_op(const BsonValue& arg, const EvalContext& ctx, OrderingPredicate predicate);

// `$cmp`: the int32 -1, 0 or 1.
Result<BsonValue> op_cmp(const BsonValue& arg, const EvalContext& ctx);

// `$and` (is_and true) and `$or`, stopping at the deciding operand.
Result<BsonValue> logic(const BsonValue& arg, const EvalContext& ctx, bool is_and);

// ---------------------------------------------------------------------------
// Conditional and variable operators. The branches they choose go through
// `branch`; conditions always through eval.

Result<BsonValue> op_cond(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch);
Result<BsonValue> op_switch(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch);
Result<BsonValue> op_if_null(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch);
Result<BsonValue> op_let(const BsonValue& arg, const EvalContext& ctx, BranchEvaluator branch);
// `$type`: the type name of the operand, "missing" for an absent field.
Result<BsonValue> op_type(const BsonValue& arg, const EvalContext& ctx);
// `$rand`: a double drawn uniformly from [0, 1) by a per-thread generator.
Result<BsonValue> op_rand(const BsonValue& arg);

}  // namespace morvalen_core::expressions

namespace morvalen_core::aggregate {

// Whether an expression yields the same value for every document, with the
// variables in `bound` (and NOW and CLUSTER_TIME) treated as constants.
// Purely structural: nothing is evaluated.
bool is_constant_expression(const BsonValue& expr, std::span<const std::string_view> bound);

}  // namespace morvalen_core::aggregate
