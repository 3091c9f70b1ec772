// Row building for INSERT and UPDATE: which field each SQL value goes to,
// in which order, and with which companion fields, on top of the stored
// row format (stored_row.h).
//
// Pure functions; the plan and the rows they read are not changed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {

inline constexpr std::string_view kMoreExpressions =
    "INSERT has more expressions than target columns";
inline constexpr std::string_view kMoreTargetColumns =
    "INSERT has more target columns than expressions";

// The stored document of one new row: the i-th value cast to the type of
// the column names[i] names. Without an explicit column list fewer values
// than names fill the first columns only.
Result<morvalen_core::BsonDocument> insert_row(const morvalen_pgcatalog::TableDef& table,
                                               std::span<const std::string> names,
                                               bool explicit_columns,
                                               std::vector<morvalen_core::BsonValue> values);

// insert_row for the many rows of one statement: each name's column type
// and field are looked up once, and a row whose fields cannot meet (no
// name twice, none a companion's) takes them by plain appends. The table
// and the names must outlive the builder.
class InsertRowBuilder {
 public:
  InsertRowBuilder(const morvalen_pgcatalog::TableDef& table, std::span<const std::string> names,
                   bool explicit_columns);

  // What insert_row(table, names, explicit_columns, values) gives.
  Result<morvalen_core::BsonDocument> row(std::vector<morvalen_core::BsonValue> values) const;
  // The same over values the caller holds, which are moved from: a caller
  // building many rows keeps one vector of values for all of them.
  Result<morvalen_core::BsonDocument> row(std::span<morvalen_core::BsonValue> values) const;

 private:
  struct Target {
    std::string_view column;
    std::string type;
    std::optional<std::string> field;
    // What a value of the column's kind needs no cast for.
    KeptKinds kept;
  };
  std::vector<Target> targets_;
  bool explicit_columns_;
  bool plain_appends_ = true;
};

// The set document and unset list an UPDATE applies to one stored row:
// the plan's constant part plus every per-row item evaluated against the
// row as it was before the update.
Result<std::pair<morvalen_core::BsonDocument, std::vector<std::string>>> update_row_sets(
    const Update& update, const morvalen_core::BsonDocument& row);

}  // namespace morvalen_pgplan
