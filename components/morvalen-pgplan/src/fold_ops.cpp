// Folding of operators and function calls: the operands fold, then the
// binary operator evaluator or the scalar function evaluator computes.
#include <string>
#include <vector>

#include "fold_internal.h"
#include "morvalen_pgplan/binops.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/scalar.h"
#include "planner_walk.h"

namespace morvalen_pgplan::fold {

using morvalen_core::BsonValue;

namespace {

bool is_row(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_ROW_EXPR;
}

bool is_comparison(std::string_view op) {
  return op == "=" || op == "<" || op == ">" || op == "<>" || op == "!=" || op == "<=" ||
         op == ">=";
}

const morvalen_core::BsonArray& fields_of(const BsonValue& record) {
  return record.as_document().get("__record")->as_array();
}

Result<BsonValue> negate(BsonValue r) {
  if (r.is_double()) return BsonValue(-r.as_double());
  if (auto text = numeric::numeric_text(r)) return numeric::negate_numeric_text(*text);
  return eval_binary("-", BsonValue(int32_t{0}), std::move(r));
}

Result<BsonValue> nullif(const PgQuery__AExpr& e, Params params) {
  if (e.lexpr == nullptr) return std::unexpected(Error::parse("NULLIF without a left operand"));
  auto a = const_value(e.lexpr, params);
  if (!a) return a;
  if (e.rexpr == nullptr) return std::unexpected(Error::parse("NULLIF without a right operand"));
  auto b = const_value(e.rexpr, params);
  if (!b) return b;
  if (a->is_null() || b->is_null()) return a;
  if (compare_constants(*a, *b) == Ordering::Equal) return BsonValue();
  return a;
}

}  // namespace

Result<BsonValue> fold_operator(const PgQuery__AExpr& e, Params params) {
  if (e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF) return nullif(e, params);
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP) {
    return std::unexpected(Error::unsupported("this operator form"));
  }
  const char* name = e.n_name > 0 ? walk::string_of(e.name[0]) : nullptr;
  if (name == nullptr) return std::unexpected(Error::unsupported("an operator with no name"));
  const std::string_view op = name;
  if (e.rexpr == nullptr) return std::unexpected(Error::parse("operator with no right operand"));
  // The right operand folds first, so its error wins over the left's.
  auto r = const_value(e.rexpr, params);
  if (!r) return r;
  if (e.lexpr == nullptr) {
    if (op == "+") return r;
    if (op == "-") return negate(std::move(*r));
    return std::unexpected(Error::unsupported("unary " + std::string(op)));
  }
  auto l = const_value(e.lexpr, params);
  if (!l) return l;
  if (is_comparison(op) && is_record_value(*l) && is_record_value(*r)) {
    // Two row constructors compare with SQL NULL semantics; a stored
    // composite on either side compares NULL fields as values.
    const bool nulls_as_values = !(is_row(e.lexpr) && is_row(e.rexpr));
    return record_compare(op, fields_of(*l), fields_of(*r), nulls_as_values);
  }
  return eval_binary(op, std::move(*l), std::move(*r));
}

Result<BsonValue> fold_call(const PgQuery__FuncCall& call, Params params) {
  std::string_view name;
  for (size_t i = call.n_funcname; i-- > 0;) {
    if (const char* s = walk::string_of(call.funcname[i])) {
      name = s;
      break;
    }
  }
  if (!scalar::is_scalar(name)) {
    return std::unexpected(Error::unsupported("function " + std::string(name) + "()"));
  }
  std::vector<BsonValue> args;
  args.reserve(call.n_args);
  for (size_t i = 0; i < call.n_args; ++i) {
    auto v = const_value(call.args[i], params);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  return scalar::eval(name, args);
}

}  // namespace morvalen_pgplan::fold
