/*
 * Flattens the WHERE of a subquery into a list of column predicates, and gives the output columns
 * of a join distinct keys. The walk descends through AND alone, so the finished list reads as a
 * conjunction. A leaf is a qualified column compared with a right side that folds to a constant,
 * or NOT of a qualified column. Anything else ends the walk with an error and drops the predicates
 * gathered so far.
 */
#include "morvalen_pgplan/join_plan.h"

#include <pg_query/pg_query.pb-c.h>

#include <map>
#include <utility>

#include "morvalen_pgplan/fold.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kThisWhere = "this subquery WHERE";
constexpr std::string_view kNoName = "an operator with no name";
constexpr std::string_view kNoRight = "no right operand";

Error unsupported(std::string_view m) { return Error::unsupported(std::string(m)); }

Result<void> collect(const PgQuery__Node* n, PlanParams params, std::vector<JoinPred>& out) {
  if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_BOOL_EXPR) {
    const PgQuery__BoolExpr& b = *n->bool_expr;
    if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR) {
      for (size_t i = 0; i < b.n_args; ++i) {
        auto r = collect(b.args[i], params, out);
        if (!r) return r;
      }
      return {};
    }
    // The entry for NOT carries a default value as filler, since there is no right side to fold.
    // OR, and NOT over anything but a qualified column, reach the error below.
    if (b.boolop == PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR && b.n_args > 0 && b.args[0] != nullptr) {
      if (auto q = qualified_col(*b.args[0])) {
        out.push_back({q->first, q->second, morvalen_core::BsonValue(), JoinPredOp::Not});
        return {};
      }
    }
    return std::unexpected(unsupported(kThisWhere));
  }
  if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_A_EXPR) {
    const PgQuery__AExpr& e = *n->a_expr;
    const PgQuery__Node* first = e.n_name > 0 ? e.name[0] : nullptr;
    if (first == nullptr || first->node_case != PG_QUERY__NODE__NODE_STRING)
      return std::unexpected(unsupported(kNoName));
    const std::string_view op = first->string->sval;
    JoinPredOp code;
    if (op == "=")
      code = JoinPredOp::Eq;
    else if (op == ">")
      code = JoinPredOp::Gt;
    else if (op == ">=")
      code = JoinPredOp::Gte;
    else if (op == "<")
      code = JoinPredOp::Lt;
    else if (op == "<=")
      code = JoinPredOp::Lte;
    else
      return std::unexpected(unsupported(kThisWhere));
    // The column must stand on the left: `5 < t.x` is rejected, not mirrored into `t.x > 5`.
    auto q = e.lexpr != nullptr ? qualified_col(*e.lexpr) : std::nullopt;
    if (!q) return std::unexpected(unsupported(kThisWhere));
    if (e.rexpr == nullptr) return std::unexpected(Error::parse(std::string(kNoRight)));
    auto v = const_value(e.rexpr, params);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back({q->first, q->second, std::move(*v), code});
    return {};
  }
  return std::unexpected(unsupported(kThisWhere));
}

}  // namespace

// A null `where` gives the unsupported error, not an empty list.
Result<std::vector<JoinPred>> join_where_preds(const PgQuery__Node* where, PlanParams params) {
  std::vector<JoinPred> out;
  auto r = collect(where, params, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::vector<std::string> join_output_keys(std::span<const std::string> names) {
  std::map<std::string, size_t, std::less<>> counts;
  std::vector<std::string> keys;
  for (const auto& n : names) {
    // A new name starts at 0 in the map, so its first use has k = 1 and stays bare. Names a, b, a
    // give "a", "b" and then "a", the byte 0x01 and "2".
    const size_t k = ++counts[n];
    keys.push_back(k == 1 ? n : n + '\x01' + std::to_string(k));
  }
  return keys;
}

}  // namespace morvalen_pgplan
