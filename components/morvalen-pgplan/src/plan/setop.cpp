// Set operations: both arms planned whole, the combined ORDER BY resolved
// against the leftmost arm's names.
#include "morvalen_pgplan/setop.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "eval/expr_depth.h"
#include "morvalen_pgplan/const_select.h"
#include "morvalen_pgplan/select_plan.h"

namespace morvalen_pgplan {

namespace {

constexpr std::string_view kWithoutBothSides = "a set operation without both sides";
constexpr std::array<std::string_view, 3> kKindNames = {"Union", "Intersect", "Except"};

Error unsupported(std::string_view what) { return Error::unsupported(std::string(what)); }

// The number of output columns of a plan where it is known here.
std::optional<size_t> width(const Statement& plan) {
  if (plan.is<SetOpSelect>()) return width(*plan.as<SetOpSelect>().left);
  if (plan.is<Select>()) return plan.as<Select>().columns.size();
  if (plan.is<ConstSelect>()) return plan.as<ConstSelect>().columns.size();
  if (plan.is<Statement::ConstRows>()) return plan.as<Statement::ConstRows>().names.size();
  if (plan.is<Aggregate>()) return plan.as<Aggregate>().outputs.size();
  return std::nullopt;
}

std::string_view sql_name(PgQuery__SetOperation op) {
  return op == PG_QUERY__SET_OPERATION__SETOP_INTERSECT ? "INTERSECT"
         : op == PG_QUERY__SET_OPERATION__SETOP_EXCEPT  ? "EXCEPT"
                                                        : "UNION";
}

// One ORDER BY item over the output `names` (none for an arm whose names
// are not known here, where position 1 still stands).
Result<SetOpOrder> setop_order(const PgQuery__Node* item, std::span<const std::string> names) {
  if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_SORT_BY)
    return std::unexpected(unsupported(clause_text::kThisOrderByItem));
  const PgQuery__SortBy& sort = *item->sort_by;
  const PgQuery__Node* e = sort.node;
  SetOpOrder key;
  if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_A_CONST && !e->a_const->isnull &&
      e->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL) {
    const int64_t k = e->a_const->ival->ival;
    if (k < 1 || static_cast<uint64_t>(k) > std::max<size_t>(1, names.size()))
      return std::unexpected(Error::invalid_column_reference(
          "ORDER BY position " + std::to_string(k) + " is not in select list"));
    key.column = static_cast<size_t>(k - 1);
  } else if (e != nullptr && e->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    const PgQuery__ColumnRef& ref = *e->column_ref;
    const PgQuery__Node* last = ref.n_fields > 0 ? ref.fields[ref.n_fields - 1] : nullptr;
    if (last == nullptr || last->node_case != PG_QUERY__NODE__NODE_STRING)
      return std::unexpected(unsupported(clause_text::kThisOrderByExpression));
    const std::string name = last->string->sval != nullptr ? last->string->sval : "";
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) return std::unexpected(Error::undefined_column(name));
    key.column = static_cast<size_t>(at - names.begin());
  } else {
    return std::unexpected(unsupported(clause_text::kOrderByExpression));
  }
  auto dir = sort_direction(sort);
  if (!dir) return std::unexpected(std::move(dir.error()));
  key.ascending = dir->ascending;
  key.nulls_last = dir->nulls_last;
  return key;
}

// Whether target `i` of the arm is a string literal written without a type.
bool untyped_string_target(const PgQuery__SelectStmt& stmt, size_t i) {
  const PgQuery__Node* target = stmt.target_list[i];
  if (target == nullptr || target->node_case != PG_QUERY__NODE__NODE_RES_TARGET) return false;
  const PgQuery__Node* value = target->res_target->val;
  if (value == nullptr || value->node_case != PG_QUERY__NODE__NODE_A_CONST) return false;
  const PgQuery__AConst& c = *value->a_const;
  return !c.isnull && c.val_case == PG_QUERY__A__CONST__VAL_SVAL;
}

// A string literal written without a type in an arm, with FROM or
// without, is of no type yet: its column is marked "unknown", so that the
// combined column takes the other arm's type and the literal is read as a
// value of it, as SELECT 1 UNION SELECT '2' expects.
void mark_untyped_literals(Statement& arm, const PgQuery__SelectStmt& stmt) {
  if (stmt.op != PG_QUERY__SET_OPERATION__SETOP_NONE) return;
  if (auto* select = std::get_if<ConstSelect>(&arm.value)) {
    if (stmt.n_from_clause > 0 || select->source || select->columns.size() != stmt.n_target_list)
      return;
    for (size_t i = 0; i < stmt.n_target_list; ++i) {
      ConstColumn& column = select->columns[i];
      if (untyped_string_target(stmt, i) && column.type == "text" &&
          column.col.kind == ConstCol::Kind::Value && column.col.value.is_string())
        column.type = std::string(kUntypedLiteralType);
    }
    return;
  }
  auto* select = std::get_if<Select>(&arm.value);
  if (select == nullptr || select->columns.size() != stmt.n_target_list ||
      select->column_exprs.size() != stmt.n_target_list)
    return;
  for (size_t i = 0; i < stmt.n_target_list; ++i) {
    if (!select->column_exprs[i] || !untyped_string_target(stmt, i)) continue;
    auto* literal = std::get_if<ColumnExpr::Const>(&select->column_exprs[i]->value);
    if (literal != nullptr && literal->type == "text" && literal->value.is_string())
      literal->type = std::string(kUntypedLiteralType);
  }
}

}  // namespace

std::string_view set_op_kind_name(SetOpKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::vector<std::string> SetOpSelect::output_names() const {
  const Statement* arm = &*left;
  while (arm->is<SetOpSelect>()) arm = &*arm->as<SetOpSelect>().left;
  std::vector<std::string> names;
  if (arm->is<Select>()) {
    for (const auto& [name, field] : arm->as<Select>().columns) names.push_back(name);
  } else if (arm->is<ConstSelect>()) {
    for (const ConstColumn& c : arm->as<ConstSelect>().columns) names.push_back(c.name);
  } else if (arm->is<Statement::ConstRows>()) {
    names = arm->as<Statement::ConstRows>().names;
  } else if (arm->is<Aggregate>()) {
    for (const auto& [name, col] : arm->as<Aggregate>().outputs) names.push_back(name);
  }
  return names;
}

Result<Statement> plan_set_operation(const PgQuery__SelectStmt& s, const TableLookup& lookup,
                                     PlanParams params) {
  if (s.larg == nullptr || s.rarg == nullptr)
    return std::unexpected(Error::parse(std::string(kWithoutBothSides)));
  // A chain of set operations nests one level per arm, with no parentheses
  // to show it.
  expr_depth::Level level;
  if (!level.ok()) return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  auto left = plan_select(*s.larg, lookup, params);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = plan_select(*s.rarg, lookup, params);
  if (!right) return std::unexpected(std::move(right.error()));
  mark_untyped_literals(*left, *s.larg);
  mark_untyped_literals(*right, *s.rarg);
  // Arms of different widths have no combined row to give.
  const auto lw = width(*left);
  const auto rw = width(*right);
  if (lw && rw && *lw != *rw)
    return std::unexpected(Error::parse("each " + std::string(sql_name(s.op)) +
                                        " query must have the same number of columns"));
  SetOpSelect plan{StatementBox(std::move(*left)), StatementBox(std::move(*right))};
  const std::vector<std::string> names = plan.output_names();
  for (size_t i = 0; i < s.n_sort_clause; ++i) {
    auto key = setop_order(s.sort_clause[i], names);
    if (!key) return std::unexpected(std::move(key.error()));
    plan.order.push_back(*key);
  }
  // Cutting at the LIMIT would drop the rows that tie with the last one.
  if (s.limit_option == PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_WITH_TIES)
    return std::unexpected(unsupported(clause_text::kWithTies));
  auto limit = fold_row_count(s.limit_count, params, clause_text::kThisLimit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto offset = fold_row_count(s.limit_offset, params, clause_text::kThisOffset);
  if (!offset) return std::unexpected(std::move(offset.error()));
  switch (s.op) {
    case PG_QUERY__SET_OPERATION__SETOP_INTERSECT:
      plan.op = SetOpKind::Intersect;
      break;
    case PG_QUERY__SET_OPERATION__SETOP_EXCEPT:
      plan.op = SetOpKind::Except;
      break;
    default:
      plan.op = SetOpKind::Union;
      break;
  }
  plan.all = s.all;
  plan.limit = *limit;
  plan.offset = offset->value_or(0);
  return Statement(std::move(plan));
}

}  // namespace morvalen_pgplan
