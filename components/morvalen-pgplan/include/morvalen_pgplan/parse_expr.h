// The expression of a constant `SELECT <expr>`, taken from the planner's
// parse layer (parse_one), with the tree that owns it.
#pragma once

#include <string_view>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/parse_cache.h"

namespace morvalen_pgplan {

struct ExprNode {
  StatementNode statement;  // keeps the tree alive
  const PgQuery__Node* node = nullptr;
};

// The single output expression of a text `SELECT <expr>` without FROM;
// Parse "not a single-expression SELECT" for any other statement.
Result<ExprNode> parse_select_expr(std::string_view text);

}  // namespace morvalen_pgplan
