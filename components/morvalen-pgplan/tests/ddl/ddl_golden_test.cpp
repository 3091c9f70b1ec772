// Plans of DDL and utility statements compared with their printed golden
// texts (or the error they end in) in data/ddl_golden.inc. A case is a
// line "> SQL" followed by the expected lines. Every planned table
// definition also makes the round trip through its catalog document, and
// its foreign keys to other tables are resolved against the lookup as the
// executor resolves them, one line each. With MORVALEN_GOLDEN_OUT set, the
// texts planned now are written there in the same form, for review.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ddl_tables.h"
#include "../golden_cases.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "../data/ddl_golden.inc"
    ;

using golden::error_text;

// The executor's resolution of the keys that reference other tables.
std::string resolved_keys(const morvalen_pgcatalog::TableDef& def) {
  std::string out;
  for (morvalen_pgcatalog::ForeignKey key : def.foreign_keys) {
    if (key.ref_table == def.table) continue;
    out += "resolve " + key.name + ": ";
    auto referenced = ddl_tables::table(key.ref_table);
    if (!referenced) {
      out += "no table " + key.ref_table + "\n";
      continue;
    }
    auto r = resolve_fk_target(key, *referenced);
    if (!r) {
      out += error_text(r.error());
      continue;
    }
    out += key.ref_table + "(";
    for (size_t i = 0; i < key.ref_columns.size(); ++i)
      out += (i > 0 ? ", " : "") + key.ref_columns[i];
    out += ")\n";
  }
  return out;
}

std::string planned_text(const std::string& sql) {
  auto r = ddl_tables::plan(sql);
  if (!r) return error_text(r.error());
  std::string out = statement_print(*r);
  if (r->is<Statement::CreateTable>()) {
    const morvalen_pgcatalog::TableDef& def = r->as<Statement::CreateTable>().table;
    auto back = morvalen_pgcatalog::TableDef::from_document(def.to_document());
    EXPECT_TRUE(back && *back == def) << "round trip of " << sql;
    out += resolved_keys(def);
  }
  return out;
}

TEST(DdlGoldenTest, PlansPrintAsRecorded) { golden::check_golden(kCases, 60u, planned_text); }

}  // namespace
}  // namespace morvalen_pgplan
