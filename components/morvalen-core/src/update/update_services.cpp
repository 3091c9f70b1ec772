// The services of the filter engine and the expression language that the
// update operators call, in one place. No collation reaches an update
// operator, and filter clauses here see no variables.
#include "morvalen_core/expressions.h"
#include "morvalen_core/query.h"
#include "update_internal.h"

namespace morvalen_core::update::detail {

Result<bool> clause_holds(const BsonDocument& doc, std::string_view key, const BsonValue& value) {
  static const BsonDocument kNoVariables;
  return query::match_clause(doc, key, value, kNoVariables, nullptr);
}

Result<bool> query_equal(const BsonValue& stored, const BsonValue& query) {
  return query::eq_scalar(stored, query, nullptr);
}

Result<bool> value_equal(const BsonValue& a, const BsonValue& b) {
  return expressions::py_eq(a, b);
}

std::string_view type_name(const BsonValue& v) { return query::bson_type_name(v); }

Result<std::optional<int64_t>> read_int64_argument(const BsonValue& v, std::string_view name) {
  return query::coerce_int64_argument(v, name);
}

}  // namespace morvalen_core::update::detail
