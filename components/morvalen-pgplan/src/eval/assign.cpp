// Assignment checks: the value's static type against the column's.
#include "morvalen_pgplan/assign.h"

#include <pg_query/pg_query.pb-c.h>

#include <optional>
#include <string>

#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/pgtypes.h"

namespace morvalen_pgplan {
namespace {

// The type a value node states without being folded; nothing when it
// states none (and then the check passes).
std::optional<std::string> stated_type(const PgQuery__Node* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->node_case) {
    case PG_QUERY__NODE__NODE_PARAM_REF:
      // Parameter numbers are signed in the parse tree, so a negative one is mapped to 0 before
      // the cast, which would otherwise turn it into a huge unsigned number.
      return declared_param_type(
          value->param_ref->number < 0 ? 0 : static_cast<uint64_t>(value->param_ref->number));
    case PG_QUERY__NODE__NODE_TYPE_CAST: {
      const PgQuery__TypeName* t = value->type_cast->type_name;
      if (t == nullptr) return std::nullopt;
      // Only the outermost cast counts, since it fixes the type of the whole expression. Array
      // bounds collapse to one "[]", the same rule type_text follows.
      std::string name = type_name({t->names, t->n_names});
      if (t->n_array_bounds > 0) name += "[]";
      return name;
    }
    case PG_QUERY__NODE__NODE_A_CONST:
      // Among constants only a non-null boolean states a type. Numbers, quoted strings and NULL
      // state none, so they pass this check whatever the column is.
      if (!value->a_const->isnull && value->a_const->val_case == PG_QUERY__A__CONST__VAL_BOOLVAL)
        return "bool";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool is_boolean_type(std::string_view name) { return name == "bool" || name == "boolean"; }

}  // namespace

Result<void> check_assignment_type(const morvalen_pgcatalog::Column& column,
                                   const PgQuery__Node* value) {
  const std::optional<std::string> type = stated_type(value);
  if (!type) return {};
  const std::string shown = display_type(*type);
  const std::string column_shown = display_type(column.type);
  // Compares display names, so two spellings of one type that display alike count as equal.
  if (shown == column_shown) return {};
  if (*type == "unknown" || is_string_type(column.type)) return {};
  // Past the exits above, the column is not a string type. Refused are then a string expression, a
  // boolean into an integer column and an integer into a boolean column; every other mismatch
  // passes here.
  const bool refused = is_string_type(*type) ||
                       (is_boolean_type(*type) && is_integer_type(column.type)) ||
                       (is_integer_type(*type) && is_boolean_type(column.type));
  if (!refused) return {};
  return std::unexpected(Error::datatype_mismatch("column \"" + column.name + "\" is of type " +
                                                  column_shown + " but expression is of type " +
                                                  shown));
}

}  // namespace morvalen_pgplan
