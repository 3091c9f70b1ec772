// INSERT rows as the finished documents a plan holds, UPDATE's per-row SET
// items applied to sample rows, and plan filters evaluated by the store's
// matcher.
#include "morvalen_pgplan/row_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_core/query.h"
#include "../plan/plan_tables.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Appends the pairs in the order listed, so an expected document here also spells out the order in
// which a row's fields are written. The vector is taken by value so that each value can be moved
// into the document.
BsonDocument doc(std::vector<std::pair<std::string, BsonValue>> fields) {
  BsonDocument d;
  for (auto& [k, v] : fields) d.append(k, std::move(v));
  return d;
}

// A failed plan is recorded with its error text, and an empty Insert comes back so that the caller
// still has something to read. EXPECT is used because ASSERT only works in a function returning
// void; callers therefore check rows.size() with ASSERT before they index into the rows.
Insert insert_of(const Result<Statement>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? r->as<Insert>() : Insert{};
}

// The third argument of insert_row says whether the statement spelled out its column list. That
// decides whether too few values are an error; too many are refused even without a list.
TEST(InsertRowTest, CountsAndNames) {
  const auto t = plan_tables::table("t");
  const std::vector<std::string> abc = {"a", "b", "c"};
  // One value against a, b and c without a written list fills only a. The other two are absent
  // from the document, not stored as NULL.
  auto one = insert_row(t, abc, false, {BsonValue(1)});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, doc({{"a", 1}}));
  auto explicit_short = insert_row(t, abc, true, {BsonValue(1)});
  ASSERT_FALSE(explicit_short.has_value());
  EXPECT_EQ(explicit_short.error(),
            Error::parse("INSERT has more target columns than expressions"));
  auto too_many = insert_row(t, abc, false, {BsonValue(1), 2, 3, 4});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), Error::parse("INSERT has more expressions than target columns"));
  // A name the table lacks, even alone; NULL stays NULL for any type.
  const std::vector<std::string> nope = {"nope"};
  EXPECT_EQ(insert_row(t, nope, true, {BsonValue(1)}).error(), Error::undefined_column("nope"));
  const std::vector<std::string> key_and_ts = {"id", "ts", "s"};
  // The column id is stored as _id. A NULL timestamp is written as a bare NULL, with no __us_ts
  // companion beside it.
  auto nulls = insert_row(t, key_and_ts, true, {BsonValue(7), BsonValue(), BsonValue()});
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, doc({{"_id", 7}, {"ts", BsonValue()}, {"s", BsonValue()}}));
  // A name given twice keeps its first place and takes the later value.
  const std::vector<std::string> twice = {"a", "b", "a"};
  auto dup = insert_row(t, twice, true, {BsonValue(1), 2, 3});
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(*dup, doc({{"a", 3}, {"b", 2}}));
}

// A timestamp arrives as a document of milliseconds (__subms_d) and leftover microseconds
// (__subms_u). insert_row splits it: the date goes under the column's own name and the 456 us into
// __us_ts, placed just before it.
TEST(InsertRowTest, SubMillisecondTimestampsCarryTheirCompanionFirst) {
  const auto t = plan_tables::table("t");
  const std::vector<std::string> names = {"ts", "a"};
  const BsonValue in_flight(doc({{"__subms_d", BsonDateTime{1700000000123}}, {"__subms_u", 456}}));
  auto row = insert_row(t, names, true, {in_flight, BsonValue(1)});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, doc({{"__us_ts", 456}, {"ts", BsonDateTime{1700000000123}}, {"a", 1}}));
  // With no leftover microseconds the companion is omitted, so the field is a plain date.
  const BsonValue whole(doc({{"__subms_d", BsonDateTime{1700000000123}}, {"__subms_u", 0}}));
  auto plain = insert_row(t, names, true, {whole, BsonValue(1)});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, doc({{"ts", BsonDateTime{1700000000123}}, {"a", 1}}));
}

TEST(InsertPlanTest, ValuesRowsAreFinishedDocuments) {
  const Insert two =
      insert_of(plan_tables::plan("INSERT INTO t (id, s) VALUES (1, 'a'), (2, 'b')"));
  ASSERT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(two.rows[0], doc({{"_id", 1}, {"s", "a"}}));
  EXPECT_EQ(two.rows[1], doc({{"_id", 2}, {"s", "b"}}));
  EXPECT_TRUE(two.explicit_columns);

  // A bound parameter is cast to its column's type.
  const std::vector<BsonValue> params = {BsonValue("42")};
  // The text "42" is stored as the integer 42 because it lands in id. With no column list, a
  // single value for the six columns is accepted and only the first is filled.
  const Insert p = insert_of(plan_tables::plan("INSERT INTO t VALUES ($1)", params));
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0], doc({{"_id", 42}}));
  EXPECT_FALSE(p.explicit_columns);
  // The plan keeps the SQL names here, so the key is id and not the stored _id, and the list may
  // be longer than the row.
  EXPECT_EQ(p.columns, (std::vector<std::string>{"id", "a", "b", "c", "s", "ts"}));

  // 123.456 ms past the second: 123 ms in the field, 456 us beside it.
  const Insert ts = insert_of(
      plan_tables::plan("INSERT INTO t (id, ts) VALUES (1, '2024-01-02 03:04:05.123456')"));
  ASSERT_EQ(ts.rows.size(), 1u);
  EXPECT_EQ(ts.rows[0], doc({{"_id", 1}, {"__us_ts", 456}, {"ts", BsonDateTime{1704164645123}}}));

  // The rows of a SELECT are not known when planning, so rows stays empty and source holds the
  // planned query instead.
  const Insert select = insert_of(plan_tables::plan("INSERT INTO t (a) SELECT x FROM u"));
  EXPECT_TRUE(select.rows.empty());
  ASSERT_TRUE(select.source.has_value());
  EXPECT_TRUE((*select.source)->is<Select>());
}

// Swapping two columns shows that each item is computed from the original row. From a = 1 and b =
// 2 the result is a = 2 and b = 1; if the second item saw the first one's result, b would stay 2.
TEST(UpdateRowSetsTest, ItemsReadTheRowAsItWas) {
  auto r = plan_tables::plan("UPDATE t SET a = b, b = a");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const Update& u = r->as<Update>();
  // Both items read a column, so neither can be settled at plan time and the constant set document
  // stays empty.
  EXPECT_EQ(u.set.size(), 0u);
  ASSERT_EQ(u.row_sets.size(), 2u);
  auto applied = update_row_sets(u, doc({{"_id", 1}, {"a", 1}, {"b", 2}}));
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(applied->first, doc({{"a", 2}, {"b", 1}}));
  // A value written without leftover microseconds lists its companion for removal, whatever the
  // column's type, so that an old companion cannot remain beside a new value.
  EXPECT_EQ(applied->second, (std::vector<std::string>{"__us_a", "__us_b"}));
  // The plan's own set document and unset list are left alone.
  EXPECT_EQ(u.set.size(), 0u);
  EXPECT_TRUE(u.unset.empty());
}

// Only c = 5 is independent of the row, so it goes into the set document at plan time together
// with its unset name. The items for a and s wait for a row.
TEST(UpdateRowSetsTest, ConstantAndPerRowItemsTogether) {
  auto r = plan_tables::plan("UPDATE t SET c = 5, a = a + b, s = s || '!'");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const Update& u = r->as<Update>();
  EXPECT_EQ(u.set, doc({{"c", 5}}));
  EXPECT_EQ(u.unset, (std::vector<std::string>{"__us_c"}));
  // The result starts from the plan's constant part and then adds the per-row items in statement
  // order: c = 5, then a = 1 + 2 = 3, then s = "hi!".
  auto applied = update_row_sets(u, doc({{"_id", 1}, {"a", 1}, {"b", 2}, {"s", "hi"}}));
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(applied->first, doc({{"c", 5}, {"a", 3}, {"s", "hi!"}}));
  EXPECT_EQ(applied->second, (std::vector<std::string>{"__us_c", "__us_a", "__us_s"}));
  // A missing field reads as NULL; NULL + 2 is NULL.
  auto missing = update_row_sets(u, doc({{"_id", 1}, {"b", 2}}));
  ASSERT_TRUE(missing.has_value());
  // The NULL must be written as a field of its own, otherwise the old value of a column would
  // survive the update.
  EXPECT_EQ(*missing->first.get("a"), BsonValue());
  // A value the column's type cannot hold ends the update of that row.
  auto overflow = update_row_sets(u, doc({{"_id", 1}, {"a", 2147483647}, {"b", 1}}));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().display().find("integer out of range"), std::string::npos)
      << overflow.error().debug();
}

// Once parameters are filled in, a = $1 is the constant 9 and moves to the set document, while b =
// a + $2 still needs the row and stays in row_sets.
TEST(UpdatePlanTest, ParametersFoldIntoTheSetDocument) {
  const std::vector<BsonValue> params = {BsonValue(9), BsonValue(2)};
  auto r = plan_tables::plan("UPDATE t SET a = $1, b = a + $2 WHERE id = $2", params);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const Update& u = r->as<Update>();
  EXPECT_EQ(u.set, doc({{"a", 9}}));
  ASSERT_EQ(u.row_sets.size(), 1u);
  // b is 40 + 2 = 42 because it reads the row's own a, not the 9 that the same statement assigns
  // to a.
  auto applied = update_row_sets(u, doc({{"_id", 2}, {"a", 40}}));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied->first.get("b"), BsonValue(42));
}

// The filters of UPDATE and DELETE, run by the store's matcher over rows.
TEST(DmlFilterTest, FiltersSelectTheRowsTheWhereClauseNames) {
  const std::vector<BsonDocument> rows = {
      doc({{"_id", 1}, {"a", 1}, {"b", 5}}),
      doc({{"_id", 2}, {"a", 2}, {"b", BsonValue()}}),
      doc({{"_id", 3}, {"a", 3}}),
  };
  // ids lists the _id values the filter should match, in the order of the sample rows.
  struct Case {
    std::string sql;
    std::vector<int> ids;
  };
  // Row 2 holds b as an explicit NULL and row 3 has no b at all. IS NULL must match both and IS
  // NOT NULL neither, which is why the second case selects all three rows and the third only row
  // 1. A statement without WHERE matches everything.
  const Case cases[] = {
      {"DELETE FROM t", {1, 2, 3}},
      {"DELETE FROM t WHERE a = 1 OR b IS NULL", {1, 2, 3}},
      {"DELETE FROM t WHERE b IS NOT NULL", {1}},
      {"UPDATE t SET c = 1 WHERE id = 2", {2}},
      {"UPDATE t SET c = c + 1 WHERE a > 1 AND id <> 3", {2}},
  };
  for (const Case& c : cases) {
    auto r = plan_tables::plan(c.sql);
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().display();
    // The filter is a reference into the plan held by r, so r has to outlive the loop over the
    // rows.
    const BsonDocument& filter =
        r->is<Update>() ? r->as<Update>().filter : r->as<Statement::Delete>().filter;
    std::vector<int> got;
    for (const BsonDocument& row : rows) {
      auto m = morvalen_core::query::matches(row, filter, {});
      ASSERT_TRUE(m.has_value()) << c.sql;
      if (*m) got.push_back(row.get("_id")->as_int32());
    }
    // Comparing whole lists catches a row matched wrongly as well as one left out.
    EXPECT_EQ(got, c.ids) << c.sql;
  }
}

}  // namespace
}  // namespace morvalen_pgplan
