/*
 * Goes column by column, then row by row, so a default is converted to its stored form once and
 * copied into the rows lacking that field; columns without a default are skipped.
 */
#include "column_defaults.h"

#include "morvalen_pgplan/stored_row.h"

namespace morvalen_pgserver {

void apply_column_defaults(const morvalen_pgcatalog::TableDef& def,
                           std::vector<morvalen_core::BsonDocument>& rows) {
  for (const auto& column : def.columns) {
    if (!column.default_) continue;
    const std::string field =
        column.pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : column.name;
    const morvalen_core::BsonValue value =
        morvalen_pgplan::stored_column_value(column.type, *column.default_);
    for (auto& row : rows)
      if (!row.contains(field)) row.append(field, value);
  }
}

}  // namespace morvalen_pgserver
