/*
 * Checks that let variables are resolved in order on top of a built-in NOW, and that a collation
 * is read only when it is a document.
 */
#include <gtest/gtest.h>

#include "morvalen_commands/util.h"

namespace morvalen_commands::util {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

TEST(LetVarsTest, LaterVariablesSeeEarlierOnes) {
  // 1 is less than 2, so a becomes 3 and b copies it. The third entry is NOW.
  BsonValue let(BsonDocument{
      {"a", BsonDocument{{"$cond", BsonArray{BsonDocument{{"$lt", BsonArray{1, 2}}}, 3, 4}}}},
      {"b", "$$a"}});
  BsonDocument vars = resolve_let_vars(&let);
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars.at(0).first, "NOW");
  EXPECT_EQ(vars.at(0).second.type(), morvalen_core::BsonType::kDateTime);
  EXPECT_EQ(*vars.get("a"), BsonValue(3));
  EXPECT_EQ(*vars.get("b"), BsonValue(3));
}

TEST(LetVarsTest, NowCanBeReplacedAndBadValuesKept) {
  BsonValue let(BsonDocument{{"NOW", 1}, {"x", "$$undefinedVariable"}});
  BsonDocument vars = resolve_let_vars(&let);
  // The caller's NOW takes the place of the default, and a value that cannot be resolved stays as
  // written.
  EXPECT_EQ(vars, (BsonDocument{{"NOW", 1}, {"x", "$$undefinedVariable"}}));
  BsonValue not_a_doc(5);
  // Input that is null or not a document adds nothing, leaving NOW alone.
  EXPECT_EQ(resolve_let_vars(&not_a_doc).size(), 1u);
  EXPECT_EQ(resolve_let_vars(nullptr).size(), 1u);
}

TEST(CollationOfTest, OnlyDocumentsParse) {
  EXPECT_FALSE(collation_of(BsonDocument{}));
  EXPECT_FALSE(collation_of(BsonDocument{{"collation", "en"}}));
  auto c =
      collation_of(BsonDocument{{"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->strength, 2);
}

}  // namespace
}  // namespace morvalen_commands::util
