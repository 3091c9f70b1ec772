// DDL plans against PostgreSQL 15 (tables recorded by oracle_ddl.py): the
// column types, type modifiers, NOT NULL marks, serial sequences and
// generated constraint names of CREATE TABLE plans, and the SQLSTATEs of
// failing DDL statements. Foreign keys to other tables are resolved against
// the lookup as the executor resolves them when it creates the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ddl_tables.h"
#include "morvalen_pgplan/constraints.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kTables =
#include "../data/oracle_ddl_tables.inc"
    ;
constexpr std::string_view kErrors =
#include "../data/oracle_ddl_errors.inc"
    ;

// What PostgreSQL's catalogs say of the table, in oracle_ddl.py's form.
std::string summary(const morvalen_pgcatalog::TableDef& def) {
  std::string out;
  for (const morvalen_pgcatalog::Column& c : def.columns) {
    if (!out.empty()) out += ",";
    out += c.name + ":" + c.type + ":" + std::to_string(c.typmod) + ":" +
           (c.nullable ? "null" : "nn") + ":" + c.sequence.value_or("-");
  }
  std::vector<std::pair<std::string, char>> constraints;
  for (const auto& c : def.check_constraints) constraints.emplace_back(c.name, 'c');
  for (const auto& f : def.foreign_keys) constraints.emplace_back(f.name, 'f');
  for (const auto& u : def.unique_constraints) constraints.emplace_back(u.name, 'u');
  std::sort(constraints.begin(), constraints.end());
  out += " | ";
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (i > 0) out += ",";
    out += std::string(1, constraints[i].second) + ":" + constraints[i].first;
  }
  return out;
}

// The plan, with the executor's resolution of keys to other tables.
Result<Statement> plan_and_resolve(std::string_view sql) {
  auto r = ddl_tables::plan(sql);
  if (!r || !r->is<Statement::CreateTable>()) return r;
  const morvalen_pgcatalog::TableDef& def = r->as<Statement::CreateTable>().table;
  for (morvalen_pgcatalog::ForeignKey key : def.foreign_keys) {
    if (key.ref_table == def.table) continue;
    auto referenced = ddl_tables::table(key.ref_table);
    if (!referenced) return std::unexpected(Error::undefined_table(key.ref_table));
    if (auto ok = resolve_fk_target(key, *referenced); !ok) return std::unexpected(ok.error());
  }
  return r;
}

TEST(DdlOracleTest, TablesMatchPostgresCatalogs) {
  const auto rows = oracle_table::rows(kTables, 2);
  ASSERT_GE(rows.size(), 25u);
  for (const auto& row : rows) {
    auto r = plan_and_resolve(row[0]);
    ASSERT_TRUE(r) << row[0] << ": " << r.error().display();
    EXPECT_EQ(summary(r->as<Statement::CreateTable>().table), row[1]) << row[0];
  }
}

TEST(DdlOracleTest, FailuresMatchPostgresStates) {
  const auto rows = oracle_table::rows(kErrors, 4);
  ASSERT_GE(rows.size(), 20u);
  for (const auto& row : rows) {
    if (row[3] == "diff") continue;
    auto r = plan_and_resolve(row[0]);
    ASSERT_FALSE(r) << row[0] << " planned";
    EXPECT_EQ(oracle_table::sqlstate(r.error().kind()), row[1]) << row[0];
    if (row[3] == "message") {
      EXPECT_EQ(r.error().display(), row[2]) << row[0];
    }
  }
}

}  // namespace
}  // namespace morvalen_pgplan
