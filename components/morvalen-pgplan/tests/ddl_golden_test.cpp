// Plans of DDL and utility statements compared with their printed golden
// texts (or the error they end in) in data/ddl_golden.inc. A case is a
// line "> SQL" followed by the expected lines. Every planned table
// definition also makes the round trip through its catalog document, and
// its foreign keys to other tables are resolved against the lookup as the
// executor resolves them, one line each. With MORVALEN_GOLDEN_OUT set, the
// texts planned now are written there in the same form, for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ddl_tables.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kCases =
#include "data/ddl_golden.inc"
    ;

struct Case {
  std::string sql;
  std::string expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  size_t pos = 0;
  while (pos < kCases.size()) {
    size_t end = kCases.find('\n', pos);
    if (end == std::string_view::npos) end = kCases.size();
    const std::string_view line = kCases.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("> ")) {
      out.push_back({std::string(line.substr(2)), {}});
    } else if (!line.empty() && !out.empty()) {
      out.back().expected += std::string(line) + "\n";
    }
  }
  return out;
}

std::string error_text(const Error& e) {
  return "ERROR " + std::string(error_kind_name(e.kind())) + ": " + e.display() + "\n";
}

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

TEST(DdlGoldenTest, PlansPrintAsRecorded) {
  const std::vector<Case> all = cases();
  ASSERT_GT(all.size(), 60u);
  std::string recorded;
  for (const Case& c : all) {
    const std::string got = planned_text(c.sql);
    EXPECT_EQ(got, c.expected) << c.sql;
    recorded += "> " + c.sql + "\n" + got;
  }
  if (const char* out = std::getenv("MORVALEN_GOLDEN_OUT")) std::ofstream(out) << recorded;
}

}  // namespace
}  // namespace morvalen_pgplan
