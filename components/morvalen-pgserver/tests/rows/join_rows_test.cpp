// Joins over documents handed in for both sides: key identity across
// kinds (regclass against its OID, int4 against int8 and float8), NULL
// and missing keys, column resolution before any row is matched, output
// keys of repeated names and the ordering key's NULL placement.
#include "morvalen_pgserver/join_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::JoinSelect;
using testing::info_of;

class JoinRowsTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // l(c0, c1) and r(c0, c1), both int4.
    put(kCatalogCollection, testing::table_named("l").to_document());
    put(kCatalogCollection, testing::table_named("r").to_document());
  }

  static JoinSelect join(bool left_join = false) {
    JoinSelect j;
    j.left_table = "l";
    j.left_alias = "a";
    j.right_table = "r";
    j.right_alias = "b";
    j.on = morvalen_pgplan::JoinOn{"a", "c0", "b", "c0"};
    j.outputs = {{"c1", "a", "c1"}, {"c1", "b", "c1"}};
    j.output_exprs.resize(2);
    j.left_join = left_join;
    return j;
  }

  static BsonDocument row(BsonValue c0, BsonValue c1) { return {{"c0", c0}, {"c1", c1}}; }

  // Each output row's cells as debug text, "|"-joined.
  std::vector<std::string> run(const JoinSelect& j, const std::vector<BsonDocument>& left,
                               const std::vector<BsonDocument>& right) {
    auto rows = join_docs_with(*a_, j, &left, &right);
    EXPECT_TRUE(rows) << (rows ? "" : info_of(rows).message);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const BsonDocument& r : *rows) {
      std::string line;
      for (const auto& [key, value] : r) {
        if (!line.empty()) line += "|";
        line += key + "=" + morvalen_core::debug_string(value);
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(JoinRowsTest, KeysMatchByValueAcrossKinds) {
  const BsonDocument regclass{{"__regclass_oid", BsonValue(int64_t{7})}};
  const std::vector<BsonDocument> left = {row(BsonValue(int32_t{1}), "one"),
                                          row(BsonValue(regclass), "seven"),
                                          row(BsonValue(), "null"), BsonDocument{{"c1", "none"}}};
  const std::vector<BsonDocument> right = {
      row(BsonValue(int64_t{1}), "int8"), row(BsonValue(1.0), "float8"),
      row(BsonValue(int32_t{7}), "oid"), row(BsonValue(), "rnull")};
  EXPECT_EQ(run(join(), left, right), (std::vector<std::string>{"c1=\"one\"|c1\x01"
                                                                "2=\"int8\"",
                                                                "c1=\"one\"|c1\x01"
                                                                "2=\"float8\"",
                                                                "c1=\"seven\"|c1\x01"
                                                                "2=\"oid\""}));
  // Unmatched left rows, NULL and missing keys included, keep NULLs on
  // the right.
  EXPECT_EQ(run(join(true), left, right).size(), 5u);
  EXPECT_EQ(run(join(true), left, right).back(),
            "c1=\"none\"|c1\x01"
            "2=null");
}

TEST_F(JoinRowsTest, OrderingKeyPutsNullFirstWhenDescending) {
  JoinSelect j = join(true);
  j.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  const std::vector<BsonDocument> left = {row(BsonValue(int32_t{1}), "x"),
                                          row(BsonValue(int32_t{2}), "y"),
                                          row(BsonValue(int32_t{3}), "z")};
  const std::vector<BsonDocument> right = {row(BsonValue(int32_t{1}), "p"),
                                           row(BsonValue(int32_t{3}), "q")};
  EXPECT_EQ(run(j, left, right), (std::vector<std::string>{"c1=\"y\"|c1\x01"
                                                           "2=null",
                                                           "c1=\"z\"|c1\x01"
                                                           "2=\"q\"",
                                                           "c1=\"x\"|c1\x01"
                                                           "2=\"p\""}));
  j.order_key->ascending = true;
  EXPECT_EQ(run(j, left, right).back(),
            "c1=\"y\"|c1\x01"
            "2=null");
}

TEST_F(JoinRowsTest, UnknownColumnsFail) {
  const std::vector<BsonDocument> none;
  JoinSelect j = join();
  j.on->right_column = "nope";
  // The ON columns are resolved before any row is matched.
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &none, &none)).code, "42703");
  j = join();
  j.outputs[1].column = "nope";
  // An output column only when a row is produced.
  EXPECT_TRUE(join_docs_with(*a_, j, &none, &none));
  const std::vector<BsonDocument> one = {row(BsonValue(int32_t{1}), "x")};
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &one, &one)).code, "42703");
}

// A row count that is enough stops the pairs being formed, for a cross
// join, a keyed join and the unmatched rows of a left join alike, in the
// order of the whole output; a join with its own order needs every row.
TEST_F(JoinRowsTest, EnoughRowsStopTheJoinUnlessItSorts) {
  std::vector<BsonDocument> left;
  std::vector<BsonDocument> right;
  for (int32_t i = 0; i < 300; ++i) {
    left.push_back(row(BsonValue(i % 3), BsonValue(i)));
    right.push_back(row(BsonValue(i % 3 + 1), BsonValue(i)));
  }
  auto count = [&](const JoinSelect& j, std::optional<uint64_t> enough) -> size_t {
    auto rows = join_docs_with(*a_, j, &left, &right, enough);
    EXPECT_TRUE(rows) << (rows ? "" : info_of(rows).message);
    return rows ? rows->size() : 0;
  };
  JoinSelect cross = join();
  cross.on.reset();
  JoinSelect left_join = join(true);
  struct Case {
    const char* name;
    const JoinSelect* j;
    size_t all;
  };
  // Keys 1 and 2 meet 100 right rows each; key 0 meets none.
  const Case cases[] = {{"cross", &cross, 90000}, {"keyed", &left_join, 20100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t all = count(*c.j, std::nullopt);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(count(*c.j, 5), 5u);
    EXPECT_EQ(count(*c.j, 0), 0u);
    EXPECT_EQ(count(*c.j, all + 10), all);
    // The first rows are those of the whole output.
    auto whole = join_docs_with(*a_, *c.j, &left, &right);
    auto first = join_docs_with(*a_, *c.j, &left, &right, 150);
    ASSERT_TRUE(whole && first);
    ASSERT_EQ(first->size(), 150u);
    for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i], (*whole)[i]);
  }
  JoinSelect sorted = cross;
  sorted.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  EXPECT_EQ(count(sorted, 5), 90000u);
}

// The streamed join gives the rows join_docs_with gives, in its order,
// for a cross join, a keyed join and a left join, and stops wherever the
// caller stops pulling.
TEST_F(JoinRowsTest, StreamedRowsAreTheJoinsRows) {
  for (int32_t i = 0; i < 40; ++i)
    put("l", {{"_id", BsonValue(i)}, {"c0", BsonValue(i % 4)}, {"c1", BsonValue(i)}});
  for (int32_t i = 0; i < 30; ++i)
    put("r", {{"_id", BsonValue(i)}, {"c0", BsonValue(i % 4 + 1)}, {"c1", BsonValue(i)}});
  JoinSelect cross = join();
  cross.on.reset();
  struct Case {
    const char* name;
    JoinSelect j;
    size_t all;
  };
  // Keys 1, 2 and 3 of the 40 left rows (10 each) meet 8, 8 and 7 right
  // rows; the 10 left rows of key 0 meet none.
  const Case cases[] = {{"cross", cross, 1200}, {"keyed", join(), 230}, {"left", join(true), 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = join_docs_with(*a_, c.j, nullptr, nullptr);
    ASSERT_TRUE(whole) << info_of(whole).message;
    EXPECT_EQ(whole->size(), c.all);
    auto stream = join_rows_stream(*a_, c.j);
    ASSERT_TRUE(stream) << info_of(stream).message;
    std::vector<BsonDocument> pulled;
    while (auto r = (*stream)()) {
      ASSERT_TRUE(*r) << info_of(*r).message;
      pulled.push_back(std::move(**r));
    }
    EXPECT_EQ(pulled, *whole);
    // Pulling stops nothing: a second stream's first rows are the same.
    auto again = join_rows_stream(*a_, c.j);
    ASSERT_TRUE(again);
    for (size_t i = 0; i < 3; ++i) {
      auto r = (*again)();
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, (*whole)[i]);
    }
  }
  // A bad output column fails when the first row is pulled, not before.
  JoinSelect bad = join();
  bad.outputs[0].column = "nope";
  auto stream = join_rows_stream(*a_, bad);
  ASSERT_TRUE(stream);
  auto first = (*stream)();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(info_of(*first).code, "42703");
  EXPECT_FALSE((*stream)());
}

// A join whose rows must be held whole (it has its own order) fails with
// 53200 once they pass the statement memory limit, naming what grew.
TEST_F(JoinRowsTest, HeldRowsStayWithinTheMemoryLimit) {
  std::vector<BsonDocument> side;
  for (int32_t i = 0; i < 200; ++i) side.push_back(row(BsonValue(i), BsonValue(i)));
  JoinSelect sorted = join();
  sorted.on.reset();
  sorted.order_key = morvalen_pgplan::JoinOrderKey{"b", "c1", false};
  a_->store_setting("morvalen.statement_memory_limit", "1MB");
  auto info = info_of(join_docs_with(*a_, sorted, &side, &side));
  EXPECT_EQ(info.code, "53200");
  EXPECT_EQ(info.message, "out of memory");
  EXPECT_EQ(info.detail, "The rows of a join held whole grew past "
                         "morvalen.statement_memory_limit (1MB).");
  a_->store_setting("morvalen.statement_memory_limit", "64MB");
  auto rows = join_docs_with(*a_, sorted, &side, &side);
  ASSERT_TRUE(rows) << info_of(rows).message;
  EXPECT_EQ(rows->size(), 40000u);
}

// A side read from the store whose table has gone since the join was
// planned (dropped by another session) is an undefined table, not a table
// without columns.
TEST_F(JoinRowsTest, ATableGoneSincePlanningIsUndefined) {
  const std::vector<BsonDocument> none;
  JoinSelect j = join();
  j.right_table = "dropped";
  EXPECT_EQ(info_of(join_docs_with(*a_, j, &none, nullptr)).code, "42P01");
}

}  // namespace
}  // namespace morvalen_pgserver
