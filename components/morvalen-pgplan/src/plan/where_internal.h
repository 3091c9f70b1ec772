// Pieces the WHERE lowering shares between the core forms and the
// BETWEEN/IN/ANY/ALL forms.
#pragma once

#include <span>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan::where_detail {

// The column stored under document field `field`, or null.
const morvalen_pgcatalog::Column* column_of_field(
    std::span<const morvalen_pgcatalog::Column> columns, std::string_view field);

// The column of a bare column operand (column_field's rule).
Result<const morvalen_pgcatalog::Column*> column_operand(const PgQuery__Node* operand,
                                                         const morvalen_pgcatalog::TableDef& table);

// A folded constant made ready to compare with the column's stored values:
// an untyped text (a quoted literal or an undeclared parameter) cast to
// the column's type, trailing blanks of a bpchar text dropped, and a
// regtype/regclass marker unwrapped to its OID.
// A typed constant of another type family than the column's (text
// against an integer column) fails 42883 naming the operator `op`.
Result<morvalen_core::BsonValue> column_constant(const PgQuery__Node* node,
                                                 morvalen_core::BsonValue value,
                                                 const morvalen_pgcatalog::Column& column,
                                                 std::string_view op = "=");

// A text value of SQL type `type` (a bound timestamp parameter, a date)
// read as that type where the column stores another form; other values
// unchanged.
Result<morvalen_core::BsonValue> read_typed_text(morvalen_core::BsonValue value,
                                                 std::string_view type,
                                                 const morvalen_pgcatalog::Column& column);

// Set when column_constant refused a comparison because the store's order
// is not the value's order; lower_where_rows clears and reads it around
// each conjunct, to evaluate that conjunct per row instead.
extern thread_local bool MISORDERED_BY_STORE;

// Whether a list form must build one scalar_filter per value instead of
// "$in", "$nin" or one range document: numeric constants, timestamps
// whose rows may carry a sub-millisecond companion, the infinities, and
// dates and jsonb, whose filters take held texts and number scales.
bool per_value_filter(std::span<const morvalen_pgcatalog::Column> columns, std::string_view field,
                      const morvalen_core::BsonValue& value);

// { field: { "$ne": null } }. An array column also keeps arrays that hold
// a NULL element, which that test alone would drop.
morvalen_core::BsonDocument not_null(std::span<const morvalen_pgcatalog::Column> columns,
                                     std::string_view field);

// { field: null }; for an array column, not an array holding a NULL.
morvalen_core::BsonDocument is_null(std::span<const morvalen_pgcatalog::Column> columns,
                                    std::string_view field);

// { op: [ parts... ] }.
morvalen_core::BsonDocument combine(std::string_view op, morvalen_core::BsonArray parts);

// The first name of an operator expression when it is a String node.
std::optional<std::string_view> operator_name(const PgQuery__AExpr& expr);

inline constexpr std::string_view kNoOperatorName = "an operator with no name";

inline constexpr std::string_view kAnd = "$and";
inline constexpr std::string_view kOr = "$or";
inline constexpr std::string_view kNor = "$nor";
inline constexpr std::string_view kEq = "$eq";
inline constexpr std::string_view kNe = "$ne";
inline constexpr std::string_view kLt = "$lt";
inline constexpr std::string_view kLte = "$lte";
inline constexpr std::string_view kGt = "$gt";
inline constexpr std::string_view kGte = "$gte";
inline constexpr std::string_view kIn = "$in";
inline constexpr std::string_view kNin = "$nin";
inline constexpr std::string_view kType = "$type";
inline constexpr std::string_view kNot = "$not";
inline constexpr std::string_view kElemMatch = "$elemMatch";
inline constexpr std::string_view kArrayType = "array";

}  // namespace morvalen_pgplan::where_detail
