// INSERT rows and UPDATE set documents from known values.
#include "morvalen_pgplan/row_build.h"

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/stored_row.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Resolves the names once, so row() can run for many rows without going back to the table. An
// unknown name is no error yet: its field stays empty, and row() reports it on reaching that
// position.
InsertRowBuilder::InsertRowBuilder(const morvalen_pgcatalog::TableDef& table,
                                   std::span<const std::string> names, bool explicit_columns)
    : explicit_columns_(explicit_columns) {
  targets_.reserve(names.size());
  for (const std::string& name : names) {
    // One look-up gives the column's field (as field_of names it) and type.
    Target t{name, {}, std::nullopt};
    if (const morvalen_pgcatalog::Column* c = table.column(name)) {
      t.type = c->type;
      // The primary key goes under kPrimaryKeyField, whatever the column is called.
      t.field = c->pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : c->name;
    }
    t.kept = kept_kinds(t.type);
    // One companion-prefixed or repeated field turns plain appends off for the whole builder, and
    // row() then sends every value through append_row_field.
    if (t.field) {
      if (t.field->starts_with(kCompanionPrefix)) plain_appends_ = false;
      for (const Target& seen : targets_)
        if (seen.field == t.field) plain_appends_ = false;
    }
    targets_.push_back(std::move(t));
  }
}

Result<BsonDocument> InsertRowBuilder::row(std::vector<BsonValue> values) const {
  return row(std::span<BsonValue>(values));
}

// Moves out of the caller's values, so they must not be read afterwards, even when an error comes
// back.
Result<BsonDocument> InsertRowBuilder::row(std::span<BsonValue> values) const {
  if (values.size() > targets_.size())
    return std::unexpected(Error::parse(std::string(kMoreExpressions)));
  // A short row passes only without an explicit column list: two values for three targets fill the
  // first two fields and leave the third out of the document.
  if (values.size() < targets_.size() && explicit_columns_)
    return std::unexpected(Error::parse(std::string(kMoreTargetColumns)));
  BsonDocument row;
  // Room for a key the insert adds (a serial default) without a move.
  row.reserve(values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    const Target& t = targets_[i];
    // An unknown name is reported in its turn.
    if (!t.field) return std::unexpected(Error::undefined_column(std::string(t.column)));
    BsonValue& value = values[i];
    // An int32 or string that the column type keeps as it is skips the cast; other kinds, NULL
    // included, go through cast_value.
    const bool kept = value.is_int32() ? t.kept.int32 : value.is_string() && t.kept.string;
    BsonValue stored;
    if (kept) {
      stored = stored_column_value(t.type, std::move(value));
    } else {
      auto cast = cast_value(std::move(value), t.type);
      if (!cast) return std::unexpected(std::move(cast.error()));
      stored = stored_column_value(t.type, std::move(*cast));
    }
    // A value with a sub-millisecond part is a document the general path
    // splits into its field and companion.
    if (plain_appends_ && !stored.is_document())
      row.append(*t.field, std::move(stored));
    else
      append_row_field(row, *t.field, std::move(stored));
  }
  return row;
}

// Resolves the names again on each call, so several rows for the same columns are cheaper through
// one InsertRowBuilder.
Result<BsonDocument> insert_row(const morvalen_pgcatalog::TableDef& table,
                                std::span<const std::string> names, bool explicit_columns,
                                std::vector<BsonValue> values) {
  return InsertRowBuilder(table, names, explicit_columns).row(std::move(values));
}

Result<std::pair<BsonDocument, std::vector<std::string>>> update_row_sets(const Update& update,
                                                                          const BsonDocument& row) {
  // Works on copies, since the same update may be applied to further rows.
  BsonDocument set = update.set;
  std::vector<std::string> unset = update.unset;
  for (const RowSet& item : update.row_sets) {
    // Expressions read the row passed in, not the set document being built, so a = b, b = a swaps
    // the two values.
    Result<BsonValue> value = apply_row_expr(item.expr, row);
    if (!value) return std::unexpected(std::move(value.error()));
    auto cast = cast_value(std::move(*value), item.type);
    if (!cast) return std::unexpected(std::move(cast.error()));
    set_stored_value(set, unset, item.column, stored_column_value(item.type, std::move(*cast)));
  }
  return std::pair(std::move(set), std::move(unset));
}

}  // namespace morvalen_pgplan
