// Foreign keys: the reference checks of written rows, the actions on
// referencing rows when referenced rows go or change, and the checks a
// transaction defers to its COMMIT.
//
// The store knows nothing of foreign keys; everything here reads and writes
// through the session's store calls, inside the statement's transaction.
// Key values are always looked up as exact values ({field: {$eq: v}}), so
// a stored value never acts as a query operator, and numbers compare by
// value (int4 1, int8 1, 1.0 and numeric 1.00 are one key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_pgserver {

class PgHandler;

// Before rows are inserted into `def`'s table (INSERT, COPY): every
// immediate reference of each row must find its referenced row (23503),
// among the stored rows or `rows` themselves; deferred references are
// recorded for COMMIT instead.
halvern::Result<void> check_inserted_references(
    PgHandler& session, const morvalen_pgcatalog::TableDef& def,
    const std::vector<morvalen_core::BsonDocument>& rows);

// The deferred reference checks of the open transaction, run inside it
// just before COMMIT; the first violation fails the commit with 23503.
halvern::Result<void> run_deferred_checks(PgHandler& session);

// Every table a write to `table` may change through ON DELETE or ON UPDATE
// actions (CASCADE, SET NULL, SET DEFAULT), reached transitively; `table`
// itself is not listed.
halvern::Result<std::vector<std::string>> cascade_targets(PgHandler& session,
                                                          std::string_view table);

// One key's references from `rows` (rows of `def`'s table) to the rows of
// the referenced table: 23503 for the first value that has no referenced
// row; null values reference nothing. For a key of the table onto itself
// `rows` count as referenced rows too. 42P01 when the referenced table is
// gone.
halvern::Result<void> check_fk_child_side(PgHandler& session,
                                          const morvalen_pgcatalog::TableDef& def,
                                          const morvalen_pgcatalog::ForeignKey& key,
                                          const std::vector<morvalen_core::BsonDocument>& rows);

// Records (table, constraint) for the check at COMMIT, once per pair.
void defer_fk(PgHandler& session, std::string_view table, std::string_view constraint);

// Before the rows of `def`'s table that `filter` selects are deleted: the
// rows of every table that still reference them are refused (23503),
// deleted (CASCADE, transitively), set to null (SET NULL) or left for
// COMMIT (initially deferred keys inside a transaction).
halvern::Result<void> check_referencing_rows(PgHandler& session,
                                             const morvalen_pgcatalog::TableDef& def,
                                             const morvalen_core::BsonDocument& filter);

// A referenced key value an UPDATE changes: the row's stored `_id`, and
// the value it takes.
struct KeyChange {
  morvalen_core::BsonValue from;
  morvalen_core::BsonValue to;
};

// Before an UPDATE of `def`'s table changes the primary key of some rows:
// the rows that reference the old values are refused (23503), given the
// new value (ON UPDATE CASCADE), set to null (ON UPDATE SET NULL) or left
// for COMMIT. `updated` are the new images of every row the statement
// updates, whose own references onto the table are judged by these
// images rather than by what is stored.
halvern::Result<void> check_changed_keys(PgHandler& session,
                                         const morvalen_pgcatalog::TableDef& def,
                                         const std::vector<KeyChange>& changes,
                                         const std::vector<morvalen_core::BsonDocument>& updated,
                                         const std::vector<morvalen_core::BsonValue>& updated_ids);

// Whether two key values are one key: numbers by value, everything else
// as equal BSON values.
bool same_key(const morvalen_core::BsonValue& a, const morvalen_core::BsonValue& b);

// The filter that selects the rows whose `field` holds `value` exactly
// (numbers by value), never reading `value` as an operator.
morvalen_core::BsonDocument key_filter(std::string_view field,
                                       const morvalen_core::BsonValue& value);

}  // namespace morvalen_pgserver
