// Joins over documents handed in for both sides: key identity across
// kinds (regclass against its OID, int4 against int8 and float8), NULL
// and missing keys, column resolution before any row is matched, output
// keys of repeated names and the ordering key's NULL placement.
#include "morvalen_pgserver/join_rows.h"

#include <gtest/gtest.h>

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
