// The services of the filter engine and the expression language that the
// update operators call, in one place.
//
// Where a service is not available in this build the call gives the bare
// fall-back signal, so the operator that needs it declines the update
// instead of guessing an answer.
#include "morvalen_core/expressions.h"
#include "update_internal.h"

namespace morvalen_core::update::detail {

Result<bool> clause_holds(const BsonDocument&, std::string_view, const BsonValue&) {
  return bare();
}

Result<bool> query_equal(const BsonValue&, const BsonValue&) { return bare(); }

Result<bool> value_equal(const BsonValue& a, const BsonValue& b) {
  return expressions::py_eq(a, b);
}

const char* type_name(const BsonValue& v) { return bson_type_label(v.type()); }

Result<std::optional<int64_t>> read_int64_argument(const BsonValue& v, std::string_view) {
  if (v.is_int32()) return std::optional<int64_t>(v.as_int32());
  if (v.is_int64()) return std::optional<int64_t>(v.as_int64());
  if (!v.is_number()) return std::optional<int64_t>();
  return bare();
}

}  // namespace morvalen_core::update::detail
