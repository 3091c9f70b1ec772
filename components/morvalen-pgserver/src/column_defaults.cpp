/*
 * Gives rows their column defaults: a field absent from a row gets the default, and one already
 * present is kept.
 */
#include "column_defaults.h"

namespace morvalen_pgserver {

void apply_column_defaults(const morvalen_pgcatalog::TableDef& def,
                           std::vector<morvalen_core::BsonDocument>& rows) {
  for (const auto& column : def.columns) {
    if (!column.default_) continue;
    // A primary key column is stored under kPrimaryKeyField, so both the test and the append must
    // use that field.
    const std::string field =
        column.pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : column.name;
    for (auto& row : rows)
      if (!row.contains(field)) row.append(field, *column.default_);
  }
}

}  // namespace morvalen_pgserver
