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

}  // namespace morvalen_core::expressions
