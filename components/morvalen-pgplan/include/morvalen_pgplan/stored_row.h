// The stored row format: how a SQL row becomes a document of its table's
// collection. Every writer of rows (INSERT, UPDATE, COPY) goes through
// these functions, so a row always has one shape:
//
// - a column is the field of the same name, except the primary-key column,
//   which is `_id` (the table definition's field_of gives the mapping);
// - a NULL is a present BSON null;
// - a timestamp with a sub-millisecond part is stored as the DateTime of
//   its whole milliseconds (rounded down) and the companion field
//   "__us_" + field name holding the Int32 remainder 1..999, placed
//   immediately before the column's field; a whole-millisecond value has no
//   companion;
// - the other values are the stored forms the casts produce (numeric,
//   interval, box, record, regtype and regclass marker documents).
//
// Pure functions on the documents they are given; any thread may call.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan {

inline constexpr std::string_view kCompanionPrefix = "__us_";

// "__us_" + field.
std::string companion_name(std::string_view field);

// Unwraps an in-flight {__subms_d, __subms_u} timestamp for storage under
// `field` of `target`: sets (or, for a zero part, removes) the companion
// and returns the DateTime. Any other value comes back unchanged and the
// companion is removed. Under the primary key's `_id` the in-flight
// document itself is stored: the store's unique `_id` then tells apart
// keys that differ only in their microseconds, which a companion beside a
// millisecond date could not. Whole-millisecond keys stay plain dates.
morvalen_core::BsonValue carry_subms(morvalen_core::BsonDocument& target, std::string_view field,
                                     morvalen_core::BsonValue value);

// Writes one column of an UPDATE into its set document: the companion
// first when there is one, else the companion's name goes to `unset` so
// that a companion left by an earlier value is removed with it.
void set_stored_value(morvalen_core::BsonDocument& set, std::vector<std::string>& unset,
                      std::string column, morvalen_core::BsonValue value);

// Appends one already cast value to a row under its stored field name,
// companion first.
void append_row_field(morvalen_core::BsonDocument& row, std::string_view field,
                      morvalen_core::BsonValue value);

// One supplied column of an INSERT: its name, its type name and its value.
struct RowColumn {
  std::string column;
  std::string type;
  morvalen_core::BsonValue value;
};

// A value already cast to a column's type in the form the row keeps: the
// trailing blanks of a character(n) text are dropped, since they carry no
// meaning, so that equal texts compare, group and index alike (output pads
// them back).
morvalen_core::BsonValue stored_column_value(std::string_view type, morvalen_core::BsonValue value);

// The in-flight timestamp (a document of "__subms_d" and "__subms_u") that
// `value`, read from `field` of a stored row, stands for when the row
// carries sub-millisecond digits for that field; nothing otherwise.
std::optional<morvalen_core::BsonValue> with_companion(const morvalen_core::BsonDocument& row,
                                                       std::string_view field,
                                                       const morvalen_core::BsonValue& value);

// `value` as with_companion gives it when the row has a companion for
// `field`, else `value` itself.
morvalen_core::BsonValue whole_value(const morvalen_core::BsonDocument& row, std::string_view field,
                                     const morvalen_core::BsonValue& value);

// with_companion for a value and its companion's value (null when the row
// has none).
std::optional<morvalen_core::BsonValue> with_companion_value(
    const morvalen_core::BsonValue& value, const morvalen_core::BsonValue* companion);

// The stored field of a column ("_id" for the primary key), or nothing for
// a name that is not a column; the table definition's field_of.
using FieldOf = std::function<std::optional<std::string>(std::string_view column)>;

// The row document of an INSERT: each value cast to its column's type and
// written under its field, in the order given. UndefinedColumn for a name
// field_of does not know; cast errors pass unchanged.
Result<morvalen_core::BsonDocument> insert_row(std::span<RowColumn> columns,
                                               const FieldOf& field_of);

// The microseconds of a timestamp column read back from a row: the field's
// DateTime and its companion (an Int32 or Int64 of 1..999; anything else
// counts as 0), or a key's in-flight document. Nothing for another value.
std::optional<int64_t> stored_timestamp_micros(const morvalen_core::BsonDocument& row,
                                               std::string_view field);

}  // namespace morvalen_pgplan
