// SELECT over one stored table, planned from SQL and run through the
// executor: the rows' order, cuts, DISTINCT, NULL placement, cells and
// descriptions, and the failures that end the statement.
#include "morvalen_pgserver/select_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/row_order.h"
#include "morvalen_pgserver/type_records.h"
#include "../wire/wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using testing::info_of;
using testing::split_fields;

using Cells = std::vector<std::optional<std::string>>;

// What a statement gives: its rows' text fields, or the SQLSTATE of the
// error that ended it (before or while its rows were pulled).
struct Outcome {
  std::vector<Cells> rows;
  std::string error;
};

class SelectRowsTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    morvalen_pgcatalog::TableDef t;
    t.table = "t";
    t.columns = {column("id", "int4", true), column("v", "int4"), column("s", "text")};
    put(kCatalogCollection, t.to_document());
    put(kCompositesCollection, testing::row_type_doc("t", 67004));
    // v: 30, missing, 10, stored null, 20.
    put("t", {{"_id", int32_t{1}}, {"v", int32_t{30}}, {"s", "a"}});
    put("t", {{"_id", int32_t{2}}, {"s", "b"}});
    put("t", {{"_id", int32_t{3}}, {"v", int32_t{10}}, {"s", "a"}});
    put("t", {{"_id", int32_t{4}}, {"v", BsonNull{}}, {"s", "c"}});
    put("t", {{"_id", int32_t{5}}, {"v", int32_t{20}}, {"s", "b"}});
  }

  static morvalen_pgcatalog::Column column(std::string name, std::string type, bool pk = false) {
    morvalen_pgcatalog::Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.pk = pk;
    c.nullable = !pk;
    return c;
  }

  morvalen_pgplan::Statement plan(std::string_view sql) {
    auto s = morvalen_pgplan::plan_with_params(
        sql, [&](std::string_view name) { return a_->lookup(name); }, {});
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
    return s ? std::move(*s) : morvalen_pgplan::Statement(morvalen_pgplan::Select{});
  }

  Outcome run(std::string_view sql, uint64_t row_limit = 0) {
    Outcome out;
    auto r = a_->execute(plan(sql), row_limit);
    if (!r) {
      out.error = info_of(r).code;
      return out;
    }
    auto* q_ = r->at(0).get<halvern::api::results::QueryResponse>();
    EXPECT_NE(q_, nullptr);
    if (q_ == nullptr) return out;
    auto& q = *q_;
    EXPECT_EQ(q.tag, "SELECT");
    EXPECT_TRUE(q.append_row_count);
    while (auto item = q.rows->next()) {
      if (!*item) {
        out.error = info_of(halvern::HalvernError((*item).error())).code;
        break;
      }
      out.rows.push_back(split_fields((*item)->values));
    }
    return out;
  }

  // The first column of every row.
  std::vector<std::string> firsts(std::string_view sql, uint64_t row_limit = 0) {
    Outcome o = run(sql, row_limit);
    EXPECT_EQ(o.error, "") << sql;
    std::vector<std::string> out;
    for (const Cells& r : o.rows) out.push_back(r.at(0).value_or("NULL"));
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST_F(SelectRowsTest, OrderingCutsAndDistinct) {
  struct Case {
    const char* sql;
    Ids ids;
  };
  const Case cases[] = {
      {"SELECT id FROM t", {"1", "2", "3", "4", "5"}},
      // A missing field and a stored null are one NULL, kept in input order.
      {"SELECT id FROM t ORDER BY v", {"3", "5", "1", "2", "4"}},
      {"SELECT id FROM t ORDER BY v NULLS FIRST", {"2", "4", "3", "5", "1"}},
      {"SELECT id FROM t ORDER BY v DESC", {"2", "4", "1", "5", "3"}},
      {"SELECT id FROM t ORDER BY v DESC NULLS LAST", {"1", "5", "3", "2", "4"}},
      {"SELECT id FROM t ORDER BY s, v DESC", {"1", "3", "2", "5", "4"}},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2 OFFSET 1", {"4", "3"}},
      {"SELECT id FROM t LIMIT 0", {}},
      {"SELECT id FROM t LIMIT NULL", {"1", "2", "3", "4", "5"}},
      {"SELECT id FROM t OFFSET 0", {"1", "2", "3", "4", "5"}},
      {"SELECT id FROM t OFFSET 5", {}},
      {"SELECT id FROM t OFFSET 4", {"5"}},
      {"SELECT id FROM t WHERE v > 10 ORDER BY v", {"5", "1"}},
      {"SELECT id FROM t WHERE v IS NULL", {"2", "4"}},
      {"SELECT id FROM t WHERE s = 'zz'", {}},
      // DISTINCT keeps first appearances, then ORDER BY sorts them.
      {"SELECT DISTINCT s FROM t", {"a", "b", "c"}},
      {"SELECT DISTINCT s FROM t ORDER BY s DESC", {"c", "b", "a"}},
      // A missing field and a stored null are one NULL.
      {"SELECT DISTINCT v FROM t", {"30", "NULL", "10", "20"}},
      {"SELECT DISTINCT ON (v) s FROM t ORDER BY v DESC", {"b", "a", "b", "a"}},
      // DISTINCT ON keeps the first row of each key in the sorted order.
      {"SELECT DISTINCT ON (s) id FROM t ORDER BY s, v DESC", {"1", "2", "4"}},
      {"SELECT DISTINCT ON (s) id FROM t ORDER BY s, v", {"3", "5", "4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(firsts(c.sql), c.ids) << c.sql;
}

TEST_F(SelectRowsTest, SeriesRows) {
  struct Case {
    const char* sql;
    Ids values;
  };
  const Case cases[] = {
      {"SELECT g FROM generate_series(1,10,4) g", {"1", "5", "9"}},
      {"SELECT g FROM generate_series(1,5) g ORDER BY g DESC LIMIT 2 OFFSET 1", {"4", "3"}},
      {"SELECT g FROM generate_series(5,1) g", {}},
      {"SELECT g FROM generate_series(10,1,-3) g", {"10", "7", "4", "1"}},
      {"SELECT g FROM generate_series(1,10) g WHERE g > 7", {"8", "9", "10"}},
      {"SELECT g FROM generate_series(1,10) g WHERE g <> 3 LIMIT 2 OFFSET 1", {"2", "4"}},
      {"SELECT g * 2 FROM generate_series(1,3) g", {"2", "4", "6"}},
      {"SELECT generate_series(1,3)", {"1", "2", "3"}},
      // Bounds past int4 give int8 values.
      {"SELECT g FROM generate_series(2147483647, 2147483649) g",
       {"2147483647", "2147483648", "2147483649"}},
      // A vast series under a LIMIT is never produced whole, in either order.
      {"SELECT g FROM generate_series(1, 9223372036854775807) g LIMIT 2 OFFSET 3", {"4", "5"}},
      {"SELECT g FROM generate_series(1, 9223372036854775807) g ORDER BY g DESC LIMIT 2",
       {"9223372036854775807", "9223372036854775806"}},
      {"SELECT g FROM generate_series(10,1,-3) g ORDER BY g", {"1", "4", "7", "10"}},
      {"SELECT g FROM generate_series(10,1,-3) g ORDER BY g DESC OFFSET 1", {"7", "4", "1"}},
      {"SELECT g FROM generate_series(-9223372036854775808, 9223372036854775807, "
       "9223372036854775807) g ORDER BY g DESC",
       {"9223372036854775806", "-1", "-9223372036854775808"}},
      {"SELECT g FROM generate_series(1,4) g WHERE g >= 2 ORDER BY g DESC LIMIT 2", {"4", "3"}},
      {"SELECT DISTINCT g FROM generate_series(1,3) g ORDER BY g DESC", {"3", "2", "1"}},
      // Up to each type's bounds, never past them.
      {"SELECT g FROM generate_series(2147483645, 2147483647) g",
       {"2147483645", "2147483646", "2147483647"}},
      {"SELECT g FROM generate_series(-2147483647, -2147483648, -1) g",
       {"-2147483647", "-2147483648"}},
      {"SELECT g FROM generate_series(9223372036854775806, 9223372036854775807) g ORDER BY g DESC",
       {"9223372036854775807", "9223372036854775806"}},
      {"SELECT g FROM generate_series(-9223372036854775807, -9223372036854775808, -5) g",
       {"-9223372036854775807"}},
      {"SELECT g FROM generate_series(1,5) g OFFSET 5", {}},
      {"SELECT g FROM generate_series(1,5) g LIMIT 0", {}},
      {"SELECT g FROM generate_series(5,1) g ORDER BY g DESC LIMIT 3", {}},
      {"SELECT g AS x FROM generate_series(3,1,-1) g ORDER BY x", {"1", "2", "3"}},
      {"SELECT t.g FROM generate_series(1,2) AS t(g)", {"1", "2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(firsts(c.sql), c.values) << c.sql;
  // The series column shown twice, once under another name.
  Outcome twice = run("SELECT g AS x, g FROM generate_series(7,9) g OFFSET 1");
  EXPECT_EQ(twice.error, "");
  EXPECT_EQ(twice.rows, (std::vector<Cells>{{"8", "8"}, {"9", "9"}}));
  auto named = a_->execute(plan("SELECT g AS x, g FROM generate_series(7,9) g"), 0);
  ASSERT_TRUE(named);
  const auto& fields = *named->at(0).get<halvern::api::results::QueryResponse>()->schema;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "x");
  EXPECT_EQ(fields[1].name, "g");
  EXPECT_EQ(fields[0].type.oid(), wire_type("int4").oid());
  // Beside a computed column it is still the series value.
  EXPECT_EQ(run("SELECT g, -g FROM generate_series(1,2) g").rows,
            (std::vector<Cells>{{"1", "-1"}, {"2", "-2"}}));
  EXPECT_EQ(firsts("SELECT g FROM generate_series(1, 9223372036854775807) g", 3),
            (Ids{"1", "2", "3"}));
  EXPECT_EQ(firsts("SELECT g FROM generate_series(1, 9) g OFFSET 2 LIMIT 5", 2), (Ids{"3", "4"}));
  EXPECT_EQ(run("SELECT g FROM generate_series(1, 9) g LIMIT -1").error, "2201W");
  // Rows of a nested query come out whole.
  auto nested = query_rows(*a_, plan("SELECT g FROM generate_series(3, 1, -1) g"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->size(), 3u);
  auto r = a_->execute(plan("SELECT g FROM generate_series(1, 3000000000, 1000000000) g"), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(0).get<halvern::api::results::QueryResponse>()->schema->at(0).type.oid(),
            wire_type("int8").oid());
}

// A series being sent stops at a cancel request.
TEST_F(SelectRowsTest, SeriesStopsWhenCanceled) {
  auto r = a_->execute(plan("SELECT g FROM generate_series(1, 100000) g"), 0);
  ASSERT_TRUE(r);
  auto& rows = *r->at(0).get<halvern::api::results::QueryResponse>()->rows;
  ASSERT_TRUE(rows.next().value());
  a_->backend()->cancel_requested = true;
  size_t sent = 1;
  std::string error;
  while (auto item = rows.next()) {
    if (!*item) {
      error = info_of(halvern::HalvernError((*item).error())).code;
      break;
    }
    ++sent;
  }
  EXPECT_EQ(error, "57014");
  EXPECT_LT(sent, 100000u);
  EXPECT_FALSE(rows.next());
  EXPECT_EQ(run("SELECT g FROM generate_series(1, 3) g").error, "57014");
  a_->backend()->cancel_requested = false;
}

// The row limit cuts after OFFSET and LIMIT; 0 never limits.
TEST_F(SelectRowsTest, RowLimitCutsAfterOffsetAndLimit) {
  EXPECT_EQ(firsts("SELECT id FROM t OFFSET 1", 2), (Ids{"2", "3"}));
  EXPECT_EQ(firsts("SELECT id FROM t LIMIT 1", 3), (Ids{"1"}));
  EXPECT_EQ(firsts("SELECT id FROM t", 0).size(), 5u);
}

// Negative counts are refused before any row is read, as PostgreSQL does.
TEST_F(SelectRowsTest, NegativeLimitOrOffsetFails) {
  EXPECT_EQ(run("SELECT id FROM t LIMIT -1").error, "2201W");
  EXPECT_EQ(run("SELECT id FROM t OFFSET -1").error, "2201X");
  EXPECT_EQ(run("SELECT id FROM t ORDER BY v LIMIT -2 OFFSET 1").error, "2201W");
  EXPECT_EQ(run("SELECT id FROM t LIMIT -1 OFFSET -1").error, "2201X");
}

TEST_F(SelectRowsTest, CellsAndNulls) {
  Outcome o = run("SELECT s, v, id FROM t ORDER BY id");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 5u);
  EXPECT_EQ(o.rows[0], (Cells{"a", "30", "1"}));
  EXPECT_EQ(o.rows[1], (Cells{"b", std::nullopt, "2"}));
  EXPECT_EQ(o.rows[3], (Cells{"c", std::nullopt, "4"}));
  // A computed column sees NULL for a missing field.
  o = run("SELECT v + 1, coalesce(v, -1) FROM t ORDER BY id LIMIT 2");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.rows, (std::vector<Cells>{{"31", "30"}, {std::nullopt, "-1"}}));
}

// An expression that fails ends the rows when it is pulled, after the rows
// before it.
TEST_F(SelectRowsTest, FailingCellEndsTheRows) {
  Outcome o = run("SELECT 60 / (v - 10) FROM t WHERE v IS NOT NULL ORDER BY v DESC");
  EXPECT_EQ(o.rows, (std::vector<Cells>{{"3"}, {"6"}}));
  EXPECT_EQ(o.error, "22012");
}

TEST_F(SelectRowsTest, DescribesColumns) {
  auto r = a_->execute(plan("SELECT id, s AS label, v * 2 AS twice FROM t"), 0);
  ASSERT_TRUE(r);
  const auto* q = r->at(0).get<halvern::api::results::QueryResponse>();
  ASSERT_NE(q, nullptr);
  const auto& fields = *q->schema;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "id");
  EXPECT_EQ(fields[0].type.oid(), wire_type("int4").oid());
  // Plain columns carry their origin; a computed one has none.
  EXPECT_EQ(fields[0].table_id, 67004);
  EXPECT_EQ(fields[0].column_id, 1);
  EXPECT_EQ(fields[1].column_id, 3);
  EXPECT_FALSE(fields[2].table_id);
  EXPECT_EQ(fields[1].name, "label");
  EXPECT_EQ(fields[1].type.oid(), wire_type("text").oid());
  EXPECT_EQ(fields[2].name, "twice");
  EXPECT_EQ(fields[2].type.oid(), wire_type("int4").oid());

  // A column that matches nothing in the source is varchar, modifier -1.
  morvalen_pgcatalog::TableDef def;
  def.columns = {column("id", "int4", true)};
  std::pair<std::string, std::string> cols[] = {{"id", "_id"}, {"x", "nowhere"}};
  auto d = row_schema(*a_, def.columns, cols, {});
  EXPECT_EQ(d[0].type.oid(), wire_type("int4").oid());
  EXPECT_EQ(d[1].type.oid(), wire_type("varchar").oid());
  EXPECT_EQ(d[1].type_modifier, -1);
}

// Plain columns are read from the stored bytes alone, a timestamp with its
// sub-millisecond companion, whatever lies beside them; an expression still
// sees every field.
TEST_F(SelectRowsTest, PlainColumnsReadOnlyTheirFields) {
  constexpr int64_t kMillis = 946684800000;  // 2000-01-01 00:00:00 UTC
  ASSERT_TRUE(
      a_->execute(plan("CREATE TABLE w (id int4 PRIMARY KEY, ts timestamp, a int4, b text)"), 0));
  BsonDocument row;
  row.append("_id", int32_t{1});
  row.append("a", int32_t{7});
  row.append("__us_ts", int32_t{5});
  row.append("ts", morvalen_core::BsonDateTime{kMillis + 3});
  row.append("b", "x");
  put("w", row);
  const struct {
    const char* sql;
    Cells cells;
  } cases[] = {
      {"SELECT ts FROM w WHERE id = 1", {"2000-01-01 00:00:00.003005"}},
      {"SELECT b, ts, a FROM w", {"x", "2000-01-01 00:00:00.003005", "7"}},
      {"SELECT a, a FROM w WHERE id = 1", {"7", "7"}},
      {"SELECT b FROM w WHERE a = 7", {"x"}},
      {"SELECT a + 1 FROM w WHERE id = 1", {"8"}},
      {"SELECT id FROM w WHERE id = 2", {}},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.sql);
    EXPECT_EQ(o.error, "") << c.sql;
    if (c.cells.empty()) {
      EXPECT_TRUE(o.rows.empty()) << c.sql;
      continue;
    }
    ASSERT_EQ(o.rows.size(), 1u) << c.sql;
    EXPECT_EQ(o.rows[0], c.cells) << c.sql;
  }
}

// The description of plain columns made for one statement is made again
// for another whenever what it says would differ: the source column's
// type or modifier, the output name, the session's result format.
TEST_F(SelectRowsTest, RepeatedDescriptionsFollowTheirColumns) {
  auto described = [&](std::span<const morvalen_pgcatalog::Column> source,
                       const std::pair<std::string, std::string>& col) {
    auto r = project_rows(*a_, std::vector<BsonDocument>{}, source,
                          std::span<const std::pair<std::string, std::string>>(&col, 1), {}, {});
    return (*r.schema)[0];
  };
  morvalen_pgcatalog::TableDef def;
  def.columns = {column("v", "int4")};
  const std::pair<std::string, std::string> v{"v", "v"};
  EXPECT_EQ(described(def.columns, v).type.oid(), wire_type("int4").oid());
  def.columns[0].type = "int8";
  EXPECT_EQ(described(def.columns, v).type.oid(), wire_type("int8").oid());
  def.columns[0].type = "varchar";
  def.columns[0].typmod = 14;
  EXPECT_EQ(described(def.columns, v).type_modifier, 14);
  EXPECT_EQ(described(def.columns, {"w", "v"}).name, "w");
  EXPECT_EQ(described(def.columns, v).format, halvern::api::results::FieldFormat::Text);
  def.columns[0].type = "int4";
  a_->binary_results = true;
  EXPECT_EQ(described(def.columns, v).format, halvern::api::results::FieldFormat::Binary);
  a_->binary_results = false;
  EXPECT_EQ(described(def.columns, v).format, halvern::api::results::FieldFormat::Text);
}

TEST_F(SelectRowsTest, MissingTableAndInterrupts) {
  morvalen_pgplan::Select missing;
  missing.table = "nope";
  auto r = select_docs(*a_, missing, 0);
  EXPECT_EQ(info_of(r).code, "42P01");
  EXPECT_EQ(info_of(r).message, "relation \"nope\" does not exist");

  morvalen_pgplan::Select all;
  all.table = "t";
  a_->backend()->cancel_requested = true;
  EXPECT_EQ(info_of(select_docs(*a_, all, 0)).code, "57014");
  a_->backend()->terminate_requested = true;
  EXPECT_EQ(info_of(select_docs(*a_, all, 0)).code, "57P01");
  a_->backend()->cancel_requested = false;
  a_->backend()->terminate_requested = false;
  EXPECT_EQ(select_docs(*a_, all, 0)->docs.size(), 5u);
}

TEST_F(SelectRowsTest, QueryRowsKinds) {
  auto rows = query_rows(*a_, plan("SELECT v, s FROM t WHERE id < 3 ORDER BY id"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (ResultRow{BsonValue(int32_t{30}), BsonValue("a")}));
  EXPECT_EQ((*rows)[1], (ResultRow{std::nullopt, BsonValue("b")}));

  morvalen_pgplan::Statement::ConstRows computed{{"a"}, {"int4"}, {{BsonValue(int32_t{7})}}};
  rows = query_rows(*a_, morvalen_pgplan::Statement(computed));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ResultRow>{{BsonValue(int32_t{7})}}));
  rows = query_rows(*a_, plan("SELECT count(*) FROM t"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ResultRow>{{BsonValue(int64_t{5})}}));

  auto described = rows_with_schema(*a_, morvalen_pgplan::Statement(computed));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->fields.at(0).name, "a");
  described = rows_with_schema(*a_, plan("SELECT s AS label, count(*) FROM t GROUP BY s"));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->fields.at(0).name, "label");
  EXPECT_EQ(described->fields.at(1).type.oid(), 20u);
  EXPECT_EQ(described->rows.size(), 3u);
}

// Numbers are one value when numerically equal, whatever their kind;
// other kinds stay apart, and absence is not a stored null.
TEST(GroupKeyIdent, NumbersByValue) {
  using morvalen_pgplan::numeric::numeric_bson;
  auto id = [](BsonValue v) { return group_key_ident(std::optional<BsonValue>(std::move(v))); };
  const BsonValue ones[] = {BsonValue(int32_t{1}), BsonValue(int64_t{1}), BsonValue(1.0),
                            numeric_bson("1.0"), numeric_bson("1.00")};
  for (const BsonValue& v : ones) EXPECT_EQ(id(v), id(BsonValue(int32_t{1})));
  EXPECT_EQ(id(BsonValue(0.1)), id(numeric_bson("0.1")));
  EXPECT_EQ(id(BsonValue(-0.0)), id(BsonValue(int32_t{0})));
  EXPECT_EQ(id(BsonValue(std::nan(""))), id(numeric_bson("NaN")));
  EXPECT_NE(id(numeric_bson("1.0")), id(numeric_bson("1.5")));
  EXPECT_NE(id(BsonValue(1.5)), id(BsonValue(int32_t{1})));
  EXPECT_NE(id(BsonValue("1")), id(BsonValue(int32_t{1})));
  EXPECT_NE(id(BsonValue(true)), id(BsonValue(int32_t{1})));
  EXPECT_EQ(id(BsonValue(morvalen_core::BsonArray{BsonValue(int64_t{2})})),
            id(BsonValue(morvalen_core::BsonArray{numeric_bson("2.0")})));
  EXPECT_FALSE(group_key_ident(std::nullopt));
  std::optional<BsonValue> null_row[] = {BsonValue()};
  std::optional<BsonValue> absent_row[] = {std::nullopt};
  EXPECT_FALSE(same_identity(null_row, absent_row));
  EXPECT_TRUE(same_identity(absent_row, absent_row));
}

// Grouping, HAVING and output expressions over the table: v is 30,
// missing, 10, a stored null and 20; s is a, b, a, c, b.
TEST_F(SelectRowsTest, GroupsHavingAndExpressions) {
  struct Case {
    const char* sql;
    std::vector<Cells> rows;
  };
  const std::optional<std::string> null;
  const Case cases[] = {
      {"SELECT count(*), count(v), sum(v), min(v), max(v) FROM t", {{"5", "3", "60", "10", "30"}}},
      {"SELECT s, count(*), sum(v) FROM t GROUP BY s ORDER BY s DESC",
       {{"c", "1", null}, {"b", "2", "20"}, {"a", "2", "40"}}},
      {"SELECT s, avg(v) FROM t GROUP BY s ORDER BY s",
       {{"a", "20.0000000000000000"}, {"b", "20.0000000000000000"}, {"c", null}}},
      {"SELECT s FROM t GROUP BY s HAVING count(*) > 1 ORDER BY s", {{"a"}, {"b"}}},
      {"SELECT s FROM t GROUP BY s HAVING max(v) IS NULL", {{"c"}}},
      // NOT over an unknown comparison stays unknown: group c is not kept.
      {"SELECT s FROM t GROUP BY s HAVING NOT (max(v) > 25) ORDER BY s", {{"b"}}},
      {"SELECT s, sum(v) * 2 FROM t GROUP BY s ORDER BY s",
       {{"a", "80"}, {"b", "40"}, {"c", null}}},
      {"SELECT count(*), sum(v) FROM t WHERE id > 9", {{"0", null}}},
      {"SELECT count(*) FROM t WHERE id > 9 GROUP BY s", {}},
      {"SELECT count(*) FROM t WHERE id > 9 HAVING NOT (count(*) > 1)", {{"0"}}},
      {"SELECT count(*) FROM t HAVING count(*) > 9", {}},
      {"SELECT v, count(*) FROM t GROUP BY v ORDER BY v NULLS FIRST",
       {{null, "2"}, {"10", "1"}, {"20", "1"}, {"30", "1"}}},
      {"SELECT DISTINCT count(*) FROM t GROUP BY s", {{"2"}, {"1"}}},
      {"SELECT s FROM t GROUP BY s ORDER BY s LIMIT 1 OFFSET 1", {{"b"}}},
      {"SELECT string_agg(s, ',' ORDER BY s DESC), string_agg(DISTINCT s, ',') FROM t",
       {{"c,b,b,a,a", "a,b,c"}}},
      {"SELECT array_agg(v ORDER BY id), array_agg(DISTINCT v) FROM t",
       {{"{30,NULL,10,NULL,20}", "{10,20,30,NULL}"}}},
      {"SELECT count(*) FILTER (WHERE v > 15), count(DISTINCT s) FROM t", {{"2", "3"}}},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.sql);
    EXPECT_EQ(o.error, "") << c.sql;
    EXPECT_EQ(o.rows, c.rows) << c.sql;
  }
  EXPECT_EQ(run("SELECT s FROM t GROUP BY s LIMIT -1").error, "2201W");
  EXPECT_EQ(run("SELECT s, count(*) FROM t GROUP BY s", 2).rows.size(), 2u);
}

// Values with no order between them count as equal and keep their order
// unless a later key separates them.
TEST(SortRows, IncomparableValuesKeepInputOrder) {
  std::vector<BsonDocument> rows = {
      {{"k", "x"}, {"n", int32_t{2}}}, {{"k", int32_t{5}}, {"n", int32_t{1}}}, {{"n", int32_t{0}}}};
  morvalen_pgplan::OrderKey by_k{"k", true, true};
  sort_rows(rows, std::span(&by_k, 1));
  EXPECT_EQ(*rows[0].get("n"), BsonValue(int32_t{2}));
  EXPECT_EQ(*rows[1].get("n"), BsonValue(int32_t{1}));
  EXPECT_EQ(*rows[2].get("n"), BsonValue(int32_t{0}));
  morvalen_pgplan::OrderKey keys[] = {by_k, {"n", true, true}};
  sort_rows(rows, keys);
  EXPECT_EQ(*rows[0].get("n"), BsonValue(int32_t{1}));
}

// Dates in every stored form sort alike read from encoded rows and from
// decoded ones, in either direction, with NULLs placed and ties kept in
// row order; enough rows that the sort takes its byte passes, and few
// enough that it compares.
TEST(SortRows, DatesInEveryFormOrderAsTheirValue) {
  // In value order; a repeated text is one value.
  const std::vector<std::string> ordered = {
      "-infinity",  "4713-01-01 BC", "0044-03-15 BC", "0001-12-31 BC", "0001-01-01",
      "0001-01-02", "0099-12-31",    "1899-12-31",    "1900-01-01",    "1969-12-31",
      "1970-01-01", "1999-12-31",    "2000-01-01",    "2000-02-29",    "2000-03-01",
      "2023-12-31", "2024-01-01",    "2024-02-29",    "9999-12-31",    "10000-01-01",
      "20000-06-15", "infinity"};
  const auto orders = KeyEnumOrders{morvalen_pgplan::EnumOrder::for_type("date")};
  for (size_t count : {size_t{40}, size_t{3000}}) {
    // Row i holds value (i * 7) % size, or NULL at every eleventh row.
    std::vector<BsonDocument> docs;
    for (size_t i = 0; i < count; ++i) {
      BsonDocument d;
      d.append("n", static_cast<int32_t>(i));
      if (i % 11 != 5) d.append("d", ordered[(i * 7) % ordered.size()]);
      docs.push_back(std::move(d));
    }
    std::vector<std::string> encoded;
    for (const BsonDocument& d : docs) encoded.push_back(morvalen_core::encode_document(d));
    const std::vector<std::string_view> views(encoded.begin(), encoded.end());
    for (bool ascending : {true, false}) {
      for (bool nulls_last : {true, false}) {
        const morvalen_pgplan::OrderKey key{"d", ascending, nulls_last};
        // The order wanted: by position in `ordered`, ties by row number.
        std::vector<uint32_t> want(count);
        for (size_t i = 0; i < count; ++i) want[i] = static_cast<uint32_t>(i);
        const auto rank = [&](uint32_t i) -> long {
          if (i % 11 == 5) return nulls_last ? 1000 : -1000;
          const long r = static_cast<long>((i * 7) % ordered.size());
          return ascending ? r : -r;
        };
        std::stable_sort(want.begin(), want.end(),
                         [&](uint32_t a, uint32_t b) { return rank(a) < rank(b); });
        const std::string label = std::to_string(count) + (ascending ? " ASC" : " DESC") +
                                  (nulls_last ? " NULLS LAST" : " NULLS FIRST");
        EXPECT_EQ(sort_encoded_rows(views, std::span(&key, 1), orders), want) << label;
        std::vector<BsonDocument> rows = docs;
        sort_rows(rows, std::span(&key, 1), orders);
        std::vector<uint32_t> got;
        for (const BsonDocument& r : rows) got.push_back(static_cast<uint32_t>(r.get("n")->as_int32()));
        EXPECT_EQ(got, want) << label << " decoded";
      }
    }
  }
}

}  // namespace
}  // namespace morvalen_pgserver
