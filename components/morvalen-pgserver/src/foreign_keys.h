// Foreign keys: the reference checks of written rows, the actions on
// referencing rows when referenced rows go or change, and the checks a
// transaction defers to its COMMIT.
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

}  // namespace morvalen_pgserver
