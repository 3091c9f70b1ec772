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

[[gnu::noinline]] Result<BsonValue> negate(BsonValue r) {
  if (r.is_double()) return BsonValue(-r.as_double());
  if (auto text = numeric::numeric_text(r)) return numeric::negate_numeric_text(*text);
  return eval_binary("-", BsonValue(int32_t{0}), std::move(r));
}

[[gnu::noinline]] Result<BsonValue> nullif(const PgQuery__AExpr& e, Params params) {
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

// Kept out of line, as are the other steps that follow the folding of the
// operands: fold_operator's frame is what a deep tree multiplies.
[[gnu::noinline]] Result<BsonValue> binary(const PgQuery__AExpr& e, std::string_view op,
                                           BsonValue l, BsonValue r) {
  if (is_comparison(op) && is_record_value(l) && is_record_value(r)) {
    // Two row constructors compare with SQL NULL semantics; a stored
    // composite on either side compares NULL fields as values.
    const bool nulls_as_values = !(is_row(e.lexpr) && is_row(e.rexpr));
    return record_compare(op, fields_of(l), fields_of(r), nulls_as_values);
  }
  return eval_binary(op, std::move(l), std::move(r));
}

[[gnu::noinline]] Result<BsonValue> prefix(std::string_view op, BsonValue r) {
  if (op == "+") return r;
  if (op == "-") return negate(std::move(r));
  return std::unexpected(Error::unsupported("unary " + std::string(op)));
}

[[gnu::noinline]] Result<BsonValue> routing_error(ErrorKind kind, std::string_view text) {
  return std::unexpected(Error(kind, std::string(text)));
}

}  // namespace

Result<BsonValue> fold_operator(const PgQuery__AExpr& e, Params params) {
  if (e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF) return nullif(e, params);
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP) {
    return routing_error(ErrorKind::Unsupported, "this operator form");
  }
  const char* name = e.n_name > 0 ? walk::string_of(e.name[0]) : nullptr;
  if (name == nullptr) return routing_error(ErrorKind::Unsupported, "an operator with no name");
  const std::string_view op = name;
  if (e.rexpr == nullptr) return routing_error(ErrorKind::Parse, "operator with no right operand");
  // The right operand folds first, so its error wins over the left's.
  auto r = const_value(e.rexpr, params);
  if (!r) return r;
  if (e.lexpr == nullptr) return prefix(op, std::move(*r));
  auto l = const_value(e.lexpr, params);
  if (!l) return l;
  return binary(e, op, std::move(*l), std::move(*r));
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
