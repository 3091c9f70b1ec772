// The expression of a constant single-column SELECT.
#include "morvalen_pgplan/parse_expr.h"

#include <pg_query/pg_query.pb-c.h>

#include <string>

namespace morvalen_pgplan {

namespace {
// Parses one statement and hands back its sole target expression together with the statement, or a
// parse error for other shapes.
constexpr std::string_view kNotSingleExpr = "not a single-expression SELECT";
}  // namespace

Result<ExprNode> parse_select_expr(std::string_view text) {
  auto statement = parse_one(text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const PgQuery__Node* node = statement->node;
  if (node->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) {
    return std::unexpected(Error::parse(std::string(kNotSingleExpr)));
  }
  const PgQuery__SelectStmt& select = *node->select_stmt;
  // The count is tested first, so target_list[0] is read only when it exists; "SELECT 1, 2" fails
  // on the count.
  if (select.n_target_list != 1 || select.n_from_clause != 0 || select.target_list[0] == nullptr ||
      select.target_list[0]->node_case != PG_QUERY__NODE__NODE_RES_TARGET) {
    return std::unexpected(Error::parse(std::string(kNotSingleExpr)));
  }
  // Taken before the statement is moved from below.
  const PgQuery__Node* expr = select.target_list[0]->res_target->val;
  return ExprNode{std::move(*statement), expr};
}

}  // namespace morvalen_pgplan
