// Filling the columns a new row leaves out: serial columns from their
// sequences, then constant column defaults. Both work on rows in the stored
// form (the primary-key column is `_id`) and never replace a value the
// statement gave, NULL included.
#pragma once

#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_pgserver {

class PgHandler;

// Appends each column's constant default to the rows that lack its field,
// after the fields the rows already have. Cannot fail.
void apply_column_defaults(const morvalen_pgcatalog::TableDef& def,
                           std::vector<morvalen_core::BsonDocument>& rows);

}  // namespace morvalen_pgserver
