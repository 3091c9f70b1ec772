// The row rules checked before a write: NOT NULL, then CHECK, reported as
// PostgreSQL reports them (SQLSTATE, message, "Failing row contains"
// detail, schema, table, column and constraint fields).
//
// Thread safety: pure over the row and the definition; CHECK expressions
// are planned and evaluated with the calling thread's planner context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgserver {

// The first violation of the row: 23502 for a NOT NULL column (other than
// the primary key) that is missing or null, else 23514 for a CHECK that
// yields false (NULL and non-boolean results pass). A CHECK expression
// that fails to plan or evaluate returns its own error (22012 ...).
// `zone`, the session's, shows a timestamptz of the failing row as the
// session reads it; without one it shows in UTC.
halvern::Result<void> check_row_constraints(const morvalen_pgcatalog::TableDef& def,
                                            const morvalen_core::BsonDocument& row,
                                            const morvalen_pgplan::TimeZoneSetting* zone = nullptr);

// The row's values fitted to their columns' declared modifiers, as storing
// into numeric(p,s), varchar(n), character(n), timestamp(p), time(p) and
// interval(p) does: a numeric rounds to s fraction digits and fails with
// 22003 when its integer part needs more than p - s digits (or it is
// infinite); a text longer than n characters fails with 22001 unless only
// blanks pass n, which are cut off; a timestamp, time or interval rounds to
// p fraction digits of a second. `row` may be an UPDATE's set document: a
// sub-millisecond companion that rounding drops from it is then added to
// `unset`, so the stored row loses its old one.
halvern::Result<void> fit_type_modifiers(const morvalen_pgcatalog::TableDef& def,
                                         morvalen_core::BsonDocument& row,
                                         std::vector<std::string>* unset = nullptr);

// "Failing row contains (v1, v2, ...)." over every column in declaration
// order: null for a missing or null field, else the value as text.
std::string failing_row_detail(const std::vector<morvalen_pgcatalog::Column>& columns,
                               const morvalen_core::BsonDocument& row,
                               const morvalen_pgplan::TimeZoneSetting* zone = nullptr);

// The ERROR of a row-rule violation with the table's schema ("pg_temp_1"
// for a temporary table, else "public") and table name.
halvern::HalvernError constraint_error(std::string_view code, std::string message,
                                       std::optional<std::string> detail,
                                       const morvalen_pgcatalog::TableDef& def,
                                       std::optional<std::string> constraint,
                                       std::optional<std::string> column);

}  // namespace morvalen_pgserver
