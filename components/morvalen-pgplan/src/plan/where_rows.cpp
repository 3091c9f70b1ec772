// A WHERE clause split between the store's filter and a per-row filter:
// the conjuncts the store's order would answer wrongly (it orders held
// texts by their bytes) are evaluated for each row it returns, through the
// value comparison of the constant folder.
#include <pg_query/pg_query.pb-c.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/targets.h"
#include "morvalen_pgplan/where.h"
#include "where_internal.h"

namespace morvalen_pgplan {

namespace where_detail {
thread_local bool MISORDERED_BY_STORE = false;
}  // namespace where_detail

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_pgcatalog::TableDef;
using namespace where_detail;

namespace {

// The arguments of nested ANDs, in written order.
void collect_conjuncts(const PgQuery__Node* node, std::vector<const PgQuery__Node*>& out) {
  if (node != nullptr && node->node_case == PG_QUERY__NODE__NODE_BOOL_EXPR &&
      node->bool_expr->boolop == PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR) {
    for (size_t i = 0; i < node->bool_expr->n_args; ++i)
      collect_conjuncts(node->bool_expr->args[i], out);
    return;
  }
  out.push_back(node);
}

// The per-row form of a conjunct. The row evaluator folds comparisons,
// AND, OR, NOT and ANY/ALL but has no BETWEEN and no IN list, so those
// become the comparisons they stand for (x BETWEEN a AND b is x >= a AND
// x <= b, NULLs included). The nodes built here live as long as this
// object; the nodes of the parse tree are shared, never changed.
class RowForm {
 public:
  PgQuery__Node* of(PgQuery__Node* node) {
    if (node == nullptr) return node;
    if (node->node_case == PG_QUERY__NODE__NODE_BOOL_EXPR) {
      const PgQuery__BoolExpr& b = *node->bool_expr;
      std::vector<PgQuery__Node*> args;
      for (size_t i = 0; i < b.n_args; ++i) args.push_back(of(b.args[i]));
      return boolean(b.boolop, std::move(args), b.location);
    }
    if (node->node_case != PG_QUERY__NODE__NODE_A_EXPR) return node;
    const PgQuery__AExpr& e = *node->a_expr;
    const PgQuery__Node* r = e.rexpr;
    if (r == nullptr || r->node_case != PG_QUERY__NODE__NODE_LIST) return node;
    const PgQuery__List& list = *r->list;
    switch (e.kind) {
      case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
      case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN: {
        if (list.n_items != 2) return node;
        const bool inside = e.kind == PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN;
        return boolean(
            inside ? PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR : PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR,
            {compare(inside ? ">=" : "<", e.lexpr, list.items[0], e.location),
             compare(inside ? "<=" : ">", e.lexpr, list.items[1], e.location)},
            e.location);
      }
      case PG_QUERY__A__EXPR__KIND__AEXPR_IN: {
        auto op = operator_name(e);
        if (!op || list.n_items == 0) return node;
        const bool in = *op == "=";
        std::vector<PgQuery__Node*> args;
        for (size_t i = 0; i < list.n_items; ++i)
          args.push_back(compare(in ? "=" : "<>", e.lexpr, list.items[i], e.location));
        if (args.size() == 1) return args.front();
        return boolean(in ? PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR : PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR,
                       std::move(args), e.location);
      }
      default:
        return node;
    }
  }

  PgQuery__Node* boolean(PgQuery__BoolExprType op, std::vector<PgQuery__Node*> args,
                         int32_t location) {
    std::vector<PgQuery__Node*>& kept = lists_.emplace_back(std::move(args));
    PgQuery__BoolExpr& b = bools_.emplace_back(PgQuery__BoolExpr PG_QUERY__BOOL_EXPR__INIT);
    b.boolop = op;
    b.n_args = kept.size();
    b.args = kept.data();
    b.location = location;
    PgQuery__Node& n = nodes_.emplace_back(PgQuery__Node PG_QUERY__NODE__INIT);
    n.node_case = PG_QUERY__NODE__NODE_BOOL_EXPR;
    n.bool_expr = &b;
    return &n;
  }

 private:
  PgQuery__Node* compare(const char* op, PgQuery__Node* left, PgQuery__Node* right,
                         int32_t location) {
    PgQuery__String& s = strings_.emplace_back(PgQuery__String PG_QUERY__STRING__INIT);
    s.sval = const_cast<char*>(op);
    PgQuery__Node& name = nodes_.emplace_back(PgQuery__Node PG_QUERY__NODE__INIT);
    name.node_case = PG_QUERY__NODE__NODE_STRING;
    name.string = &s;
    std::vector<PgQuery__Node*>& names = lists_.emplace_back(std::vector<PgQuery__Node*>{&name});
    PgQuery__AExpr& e = exprs_.emplace_back(PgQuery__AExpr PG_QUERY__A__EXPR__INIT);
    e.kind = PG_QUERY__A__EXPR__KIND__AEXPR_OP;
    e.n_name = 1;
    e.name = names.data();
    e.lexpr = left;
    e.rexpr = right;
    e.location = location;
    PgQuery__Node& n = nodes_.emplace_back(PgQuery__Node PG_QUERY__NODE__INIT);
    n.node_case = PG_QUERY__NODE__NODE_A_EXPR;
    n.a_expr = &e;
    return &n;
  }

  std::deque<PgQuery__Node> nodes_;
  std::deque<PgQuery__AExpr> exprs_;
  std::deque<PgQuery__BoolExpr> bools_;
  std::deque<PgQuery__String> strings_;
  std::deque<std::vector<PgQuery__Node*>> lists_;
};

}  // namespace

Result<RowWhere> lower_where_rows(const PgQuery__Node* clause, const TableDef& table,
                                  WhereParams params) {
  RowWhere out;
  MISORDERED_BY_STORE = false;
  auto whole = lower_where(clause, table, params);
  if (whole) {
    out.filter = std::move(*whole);
    return out;
  }
  if (!MISORDERED_BY_STORE) return std::unexpected(std::move(whole.error()));

  std::vector<const PgQuery__Node*> conjuncts;
  collect_conjuncts(clause, conjuncts);
  BsonArray parts;
  std::vector<PgQuery__Node*> per_row;
  RowForm form;
  for (const PgQuery__Node* conjunct : conjuncts) {
    MISORDERED_BY_STORE = false;
    auto filter = lower_where(conjunct, table, params);
    if (filter) {
      parts.emplace_back(std::move(*filter));
    } else if (MISORDERED_BY_STORE) {
      per_row.push_back(form.of(const_cast<PgQuery__Node*>(conjunct)));
    } else {
      return std::unexpected(std::move(filter.error()));
    }
  }
  MISORDERED_BY_STORE = false;
  if (!parts.empty()) out.filter = combine(kAnd, std::move(parts));
  PgQuery__Node* node = per_row.size() == 1
                            ? per_row.front()
                            : form.boolean(PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR, per_row, -1);
  const BsonDocument sample = sample_row(table);
  auto expr = row_column_expr(*node, table_bindings(table), params, sample);
  if (!expr) return std::unexpected(std::move(expr.error()));
  // What the row evaluator does not know fails every row alike: refused
  // here, so that an empty table does not hide it.
  if (auto dry = apply_row_expr(*expr, sample);
      !dry && dry.error().kind() == ErrorKind::Unsupported)
    return std::unexpected(std::move(dry.error()));
  out.row_filter = std::move(*expr);
  return out;
}

}  // namespace morvalen_pgplan
