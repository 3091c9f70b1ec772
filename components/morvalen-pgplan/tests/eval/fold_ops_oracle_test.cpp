// Operator and function-call folding against texts recorded from
// PostgreSQL 15 (data/oracle_fold_ops.inc; oracle_fold_ops.py re-checks the
// table against a live server and creates the same session types there).
// Each row's expression is folded and its value rendered as text, or its
// error's SQLSTATE compared.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/registry.h"
#include "../oracle_table.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonValue;

constexpr std::string_view kTable =
#include "../data/oracle_fold_ops.inc"
    ;

// The types oracle_fold_ops.py creates in the oracle.
void install_session_types() {
  set_user_base_types({{"hstore", 16430, true}});
  set_extension_types({"hstore"});
  set_user_composites({{"trio", 16450, {{"a", "int4"}, {"b", "text"}, {"c", "int4"}}}});
}

std::string folded_text(const std::string& expr) {
  auto parsed = parse_select_expr("SELECT " + expr);
  Result<BsonValue> v = parsed ? const_value(parsed->node, {}) : std::unexpected(parsed.error());
  if (!v) return "ERROR " + std::string(oracle_table::sqlstate(v.error().kind()));
  if (v->is_null()) return "NULL";
  if (auto record = record_value_text(*v)) return *record;
  auto text = cast_value(*v, "text");
  return text && text->is_string() ? text->as_string() : "<no text>";
}

TEST(FoldOpsOracle, ConstantSelectsMatchPostgres) {
  install_session_types();
  size_t rows = 0;
  for (const auto& row : oracle_table::rows(kTable, 4)) {
    const std::string &expr = row[0], &postgres = row[1], &note = row[2], &ours = row[3];
    const std::string& expected = note.empty() ? postgres : ours;
    // An error row compares by SQLSTATE only.
    const std::string comparable =
        expected.starts_with("ERROR ") ? expected.substr(0, 11) : expected;
    EXPECT_EQ(folded_text(expr), comparable) << expr << (note.empty() ? "" : " (" + note + ")");
    ++rows;
  }
  clear_registries();
  EXPECT_GE(rows, 120u);
}

}  // namespace
}  // namespace morvalen_pgplan
