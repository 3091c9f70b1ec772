// INSERT rows and UPDATE set documents from known values.
#include "morvalen_pgplan/row_build.h"

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/stored_row.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

Result<BsonDocument> insert_row(const morvalen_pgcatalog::TableDef& table,
                                std::span<const std::string> names, bool explicit_columns,
                                std::vector<BsonValue> values) {
  if (values.size() > names.size())
    return std::unexpected(Error::parse(std::string(kMoreExpressions)));
  if (values.size() < names.size() && explicit_columns)
    return std::unexpected(Error::parse(std::string(kMoreTargetColumns)));
  std::vector<RowColumn> columns;
  columns.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    std::string type;
    for (const morvalen_pgcatalog::Column& c : table.columns) {
      if (c.name == names[i]) {
        type = c.type;
        break;
      }
    }
    // An unknown name keeps its place: the row writer reports it in turn.
    columns.push_back({names[i], std::move(type), std::move(values[i])});
  }
  return insert_row(std::span<RowColumn>(columns),
                    [&](std::string_view column) { return table.field_of(column); });
}

Result<std::pair<BsonDocument, std::vector<std::string>>> update_row_sets(const Update& update,
                                                                          const BsonDocument& row) {
  BsonDocument set = update.set;
  std::vector<std::string> unset = update.unset;
  for (const RowSet& item : update.row_sets) {
    Result<BsonValue> value = apply_row_expr(item.expr, row);
    if (!value) return std::unexpected(std::move(value.error()));
    auto cast = cast_value(std::move(*value), item.type);
    if (!cast) return std::unexpected(std::move(cast.error()));
    set_stored_value(set, unset, item.column, stored_column_value(item.type, std::move(*cast)));
  }
  return std::pair(std::move(set), std::move(unset));
}

}  // namespace morvalen_pgplan
