/*
 * Tests one row document against its table's not-null columns and then its check constraints,
 * stopping at the first failure. A violation becomes a user error that carries an SQLSTATE, the
 * table, the column or constraint at fault, and a detail line printing the row. The tests for null
 * and the detail line read values through the same lookup, so they agree on where a column's value
 * lives.
 */
#include "row_checks.h"

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kNotNullState = "23502";
constexpr std::string_view kCheckState = "23514";
constexpr std::string_view kFailingRowPrefix = "Failing row contains (";
constexpr std::string_view kFailingRowSuffix = ").";
constexpr std::string_view kPublicSchema = "public";
constexpr std::string_view kTempSchema = "pg_temp_1";

// A primary key is read from its fixed storage field, not from its column name. The result is a
// null pointer when the row lacks the field, which callers treat like a stored null.
const BsonValue* field_value(const BsonDocument& row, const morvalen_pgcatalog::Column& c) {
  return row.get(c.pk ? morvalen_pgcatalog::kPrimaryKeyField : std::string_view(c.name));
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// A not-null failure fills in the column and leaves the constraint empty; a check failure does the
// reverse.
halvern::HalvernError constraint_error(std::string_view code, std::string message,
                                       std::optional<std::string> detail,
                                       const morvalen_pgcatalog::TableDef& def,
                                       std::optional<std::string> constraint,
                                       std::optional<std::string> column) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), std::string(code),
                                 std::move(message));
  info.detail = std::move(detail);
  info.schema = std::string(def.temp ? kTempSchema : kPublicSchema);
  info.table = def.table;
  info.column = std::move(column);
  info.constraint = std::move(constraint);
  return halvern::HalvernError::user_error(std::move(info));
}

// Values follow the order of the columns, not of the row's fields: an id of 7 and a missing name
// give "Failing row contains (7, null)."
std::string failing_row_detail(const std::vector<morvalen_pgcatalog::Column>& columns,
                               const BsonDocument& row) {
  std::string out(kFailingRowPrefix);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    const BsonValue* v = field_value(row, columns[i]);
    if (v == nullptr || v->is_null()) {
      out += "null";
      continue;
    }
    auto text = morvalen_pgplan::cast_value(*v, "text");
    // A value that does not cast to text leaves its place empty, and the separators still match
    // the columns.
    if (text && text->is_string()) out += text->as_string();
  }
  out += kFailingRowSuffix;
  return out;
}

halvern::Result<void> check_row_constraints(const morvalen_pgcatalog::TableDef& def,
                                            const BsonDocument& row) {
  for (const auto& c : def.columns) {
    // A primary key must have a value even if its column is marked nullable.
    if (c.nullable && !c.pk) continue;
    const BsonValue* v = field_value(row, c);
    if (v != nullptr && !v->is_null()) continue;
    return std::unexpected(
        constraint_error(kNotNullState,
                         "null value in column " + quoted(c.name) + " of relation " +
                             quoted(def.table) + " violates not-null constraint",
                         failing_row_detail(def.columns, row), def, std::nullopt, c.name));
  }
  for (const auto& check : def.check_constraints) {
    auto expr = morvalen_pgplan::plan_check_expression(check.expression, def);
    // A check that cannot be planned or evaluated rejects the row with that error, not with the
    // check violation code.
    if (!expr) return std::unexpected(PgHandler::err(expr.error()));
    auto result = morvalen_pgplan::apply_row_expr(*expr, row);
    if (!result) return std::unexpected(PgHandler::err(result.error()));
    // Only false violates a check. A null result passes, as SQL requires, so a comparison that
    // yields null does not reject the row.
    if (!result->is_bool() || result->as_bool()) continue;
    return std::unexpected(constraint_error(kCheckState,
                                            "new row for relation " + quoted(def.table) +
                                                " violates check constraint " + quoted(check.name),
                                            failing_row_detail(def.columns, row), def, check.name,
                                            std::nullopt));
  }
  return {};
}

}  // namespace morvalen_pgserver
