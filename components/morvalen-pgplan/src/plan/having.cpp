// HAVING: comparisons of one group value with a constant, under AND, OR
// and NOT, and NULL tests of one group value.
#include <fmt/core.h>
#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "morvalen_pgplan/agg_plan.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_errors.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kEmptyHaving = "an empty HAVING";
constexpr std::string_view kNotWithoutOperand = "NOT without an operand";
constexpr std::string_view kConnective = "this HAVING connective";
constexpr std::string_view kNoOperatorName = "an operator with no name";
constexpr std::string_view kHavingOperator = "HAVING operator {}";
constexpr std::string_view kWithoutOperand = "HAVING without an operand";
constexpr std::string_view kInHaving = "{} in HAVING";
constexpr std::string_view kTermWithoutOperand = "a HAVING term without an operand";
constexpr std::string_view kThisTerm = "this HAVING term";
constexpr std::string_view kMustAppear =
    "column \"{}\" must appear in the GROUP BY clause or be used in an aggregate function";
// Both spellings of "not equal" are let in here; plan_having stores "!=" as "<>", so a finished
// comparison holds one spelling only.
constexpr std::array<std::string_view, 7> kOperators{"=", "<", ">", "<>", "!=", "<=", ">="};

Error unsupported(std::string_view m) { return Error::unsupported(std::string(m)); }

// Gives the operator that keeps a comparison's meaning once its sides are swapped: `5 < count(*)`
// becomes `count(*) > 5`. Equality and both spellings of inequality read the same from either side
// and come back unchanged.
std::string mirrored(const std::string& op) {
  if (op == "<") return ">";
  if (op == ">") return "<";
  if (op == "<=") return ">=";
  if (op == ">=") return "<=";
  return op;
}

}  // namespace

// Resolves one operand to a position: Subject{false, i} points into keys, Subject{true, i} into
// items. An aggregate not yet in items is appended, so the position holds only while the caller
// keeps the order of both lists. The append is the last step before success, so a failed call
// leaves items as they were.
Result<Having::Subject> having_subject(const PgQuery__Node* node,
                                       const morvalen_pgcatalog::TableDef& source,
                                       const std::vector<GroupKey>& keys,
                                       std::vector<AggItem>& items, PlanParams params) {
  if (node == nullptr) return std::unexpected(Error::parse(std::string(kTermWithoutOperand)));
  if (node->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    const PgQuery__ColumnRef& ref = *node->column_ref;
    const PgQuery__Node* last = ref.n_fields > 0 ? ref.fields[ref.n_fields - 1] : nullptr;
    if (last == nullptr || last->node_case != PG_QUERY__NODE__NODE_STRING)
      return std::unexpected(unsupported(kThisTerm));
    const std::string_view name = last->string->sval;
    // Only the last field of the reference is compared, so `t.a` and `a` both find the key `a`. A
    // key computed from an expression is passed over even when its name matches, because the
    // column itself is not what was grouped.
    for (size_t i = 0; i < keys.size(); ++i)
      if (!keys[i].expr && keys[i].name == name) return Having::Subject{false, i};
    return std::unexpected(Error::grouping(fmt::format(fmt::runtime(kMustAppear), name)));
  }
  if (node->node_case == PG_QUERY__NODE__NODE_FUNC_CALL && is_aggregate_call(*node->func_call)) {
    auto item = plan_bare_aggregate(*node->func_call, source, items.size(), params,
                                    agg_services(source, params));
    if (!item) return std::unexpected(std::move(item.error()));
    // An aggregate the query already computes is reused: with count(*) at position 0, `HAVING
    // count(*) > 5` yields {true, 0} and items does not grow. A new one goes to the end, so
    // positions handed out earlier stay valid.
    for (size_t i = 0; i < items.size(); ++i)
      if (same_aggregate(items[i], *item)) return Having::Subject{true, i};
    items.push_back(std::move(*item));
    return Having::Subject{true, items.size() - 1};
  }
  return std::unexpected(unsupported(kThisTerm));
}

// Builds the condition tree by recursion, with NULL tests and comparisons as its leaves. All
// leaves share items, so an aggregate named in several terms is held once. After an error items
// may still contain aggregates added by earlier terms.
Result<Having> plan_having(const PgQuery__Node* node, const morvalen_pgcatalog::TableDef& source,
                           const std::vector<GroupKey>& keys, std::vector<AggItem>& items,
                           PlanParams params) {
  if (node == nullptr || node->node_case == PG_QUERY__NODE__NODE__NOT_SET)
    return std::unexpected(Error::parse(std::string(kEmptyHaving)));
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR: {
      const PgQuery__BoolExpr& b = *node->bool_expr;
      Having h;
      // Operands are planned before the connective is looked at, so an error inside an operand is
      // the one reported.
      for (size_t i = 0; i < b.n_args; ++i) {
        auto a = plan_having(b.args[i], source, keys, items, params);
        if (!a) return std::unexpected(std::move(a.error()));
        h.args.push_back(std::move(*a));
      }
      switch (b.boolop) {
        case PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR:
          h.kind = Having::Kind::And;
          return h;
        case PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR:
          h.kind = Having::Kind::Or;
          return h;
        case PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR:
          if (h.args.empty()) return std::unexpected(Error::parse(std::string(kNotWithoutOperand)));
          h.kind = Having::Kind::Not;
          // NOT has a single operand. The check for an empty list must come first, since resizing
          // an empty vector to one would invent a default condition.
          h.args.resize(1);
          return h;
        default:
          return std::unexpected(unsupported(kConnective));
      }
    }
    case PG_QUERY__NODE__NODE_NULL_TEST: {
      auto subject = having_subject(node->null_test->arg, source, keys, items, params);
      if (!subject) return std::unexpected(std::move(subject.error()));
      Having h;
      h.kind = Having::Kind::IsNull;
      h.subject = *subject;
      h.not_null = node->null_test->nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NOT_NULL;
      return h;
    }
    case PG_QUERY__NODE__NODE_A_EXPR: {
      const PgQuery__AExpr& e = *node->a_expr;
      const PgQuery__Node* first = e.n_name > 0 ? e.name[0] : nullptr;
      if (first == nullptr || first->node_case != PG_QUERY__NODE__NODE_STRING)
        return std::unexpected(unsupported(kNoOperatorName));
      std::string op = first->string->sval;
      // The name is tested before the kind of expression, so an operator outside the list is
      // reported by its own name.
      if (std::find(kOperators.begin(), kOperators.end(), op) == kOperators.end())
        return std::unexpected(Error::unsupported(fmt::format(fmt::runtime(kHavingOperator), op)));
      // IS DISTINCT FROM, = ANY (...) and NULLIF are named "=" too; taken
      // for the plain comparison they would keep the wrong groups.
      if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP)
        return std::unexpected(unsupported(kThisTerm));
      const PgQuery__Node* value_side = e.rexpr;
      // The left side is tried as the group value first, and the right side only if that fails.
      // For `5 < sum(x)` the constant on the left is refused, sum(x) becomes the subject, 5 the
      // value and the operator turns into ">". When neither side fits, the error of the right side
      // is returned.
      auto subject = having_subject(e.lexpr, source, keys, items, params);
      if (!subject) {
        subject = having_subject(e.rexpr, source, keys, items, params);
        if (!subject) return std::unexpected(std::move(subject.error()));
        value_side = e.lexpr;
        op = mirrored(op);
      }
      // A missing left operand also gets this far: the right side then supplies the subject and
      // value_side is null.
      if (value_side == nullptr) return std::unexpected(Error::parse(std::string(kWithoutOperand)));
      auto value = const_value(value_side, params);
      if (!value) return std::unexpected(std::move(value.error()));
      Having h;
      h.kind = Having::Kind::Compare;
      h.subject = *subject;
      // Mirroring leaves "!=" alone, so one replacement here covers both operand orders.
      h.op = op == "!=" ? "<>" : op;
      h.value = std::move(*value);
      return h;
    }
    default: {
      const std::string d = disc(*node);
      return std::unexpected(Error::unsupported(fmt::format(fmt::runtime(kInHaving), d)));
    }
  }
}

}  // namespace morvalen_pgplan
