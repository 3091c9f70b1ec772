// WHERE filters checked by evaluation: the fixed table of
// data/oracle_where_rows.inc held as stored row documents, each recorded
// clause lowered and matched by the store's filter matcher, and the ids
// compared with those PostgreSQL 15 selected over the same rows.
#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_core/query.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/where.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;
using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kRows =
#include "../data/oracle_where_rows.inc"
    ;
constexpr std::string_view kClauses =
#include "../data/oracle_where.inc"
    ;

// The oracle's CREATE TABLE, as the catalog records it (char(4) is bpchar);
// the oracle and these casts both run in UTC.
TableDef oracle_table_def() {
  TableDef t;
  t.table = "t";
  const std::pair<const char*, const char*> columns[] = {
      {"id", "int4"},  {"a", "int4"},    {"b", "int4"},        {"n", "numeric"},
      {"s", "text"},   {"c", "bpchar"},  {"ts", "timestamp"},  {"arr", "int4[]"},
      {"f", "float8"}, {"flag", "bool"}, {"tz", "timestamptz"}};
  for (const auto& [name, type] : columns) {
    Column c;
    c.name = name;
    c.type = type;
    c.pk = c.name == "id";
    t.columns.push_back(std::move(c));
  }
  return t;
}

std::vector<BsonDocument> stored_rows(const TableDef& table) {
  std::vector<BsonDocument> out;
  const FieldOf field_of = [&](std::string_view c) { return table.field_of(c); };
  for (const auto& cells : oracle_table::rows(kRows, table.columns.size())) {
    std::vector<RowColumn> row;
    for (size_t i = 0; i < cells.size(); ++i) {
      row.push_back({table.columns[i].name, table.columns[i].type,
                     cells[i] == "NULL" ? BsonValue() : BsonValue(cells[i])});
    }
    auto doc = insert_row(row, field_of);
    EXPECT_TRUE(doc.has_value()) << cells[0] << ": " << doc.error().debug();
    if (doc) out.push_back(std::move(*doc));
  }
  return out;
}

TEST(WhereOracle, FiltersSelectThePostgresRows) {
  const TableDef table = oracle_table_def();
  const std::vector<BsonDocument> rows = stored_rows(table);
  ASSERT_EQ(rows.size(), 30u);
  // The rows carry both stored timestamp shapes.
  size_t with_companion = 0;
  for (const auto& r : rows) with_companion += r.contains("__us_ts") ? 1 : 0;
  EXPECT_GT(with_companion, 5u);

  const BsonDocument no_variables;
  size_t lowered = 0;
  for (const auto& c : oracle_table::rows(kClauses, 3)) {
    const std::string& clause = c[0];
    const std::string& postgres = c[1];
    const std::string& refusal = c[2];
    auto statement = parse_one("SELECT id FROM t WHERE " + clause);
    ASSERT_TRUE(statement.has_value()) << clause;
    auto filter = lower_where((*statement)->select_stmt->where_clause, table, {});
    if (!filter) {
      if (postgres.starts_with("ERROR ")) {
        // Both refuse: the SQLSTATEs agree.
        EXPECT_EQ(postgres.substr(6, 5), oracle_table::sqlstate(filter.error().kind()))
            << clause << ": " << filter.error().debug();
      }
      EXPECT_EQ(filter.error().display(), refusal) << clause;
      continue;
    }
    ++lowered;
    EXPECT_EQ(refusal, "-") << clause << " was lowered to " << debug_string(*filter);
    std::string ids;
    for (const auto& row : rows) {
      auto m = morvalen_core::query::matches(row, *filter, no_variables);
      ASSERT_TRUE(m.has_value()) << clause << ": " << debug_string(*filter);
      if (!*m) continue;
      if (!ids.empty()) ids += ',';
      ids += std::to_string(row.get("_id")->as_int32());
    }
    if (ids.empty()) ids = "none";
    EXPECT_EQ(ids, postgres) << clause << "\nfilter " << debug_string(*filter).substr(0, 400);
  }
  EXPECT_GT(lowered, 120u);
}

}  // namespace
}  // namespace morvalen_pgplan
