// Enum values order by label position: the comparison itself, and the
// WHERE filters that an ordering comparison with an enum column lowers to.
#include "morvalen_pgplan/enum_order.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/where.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

// BsonValue gets an explicit std::string here, so labels and non-labels reach the comparison as
// the same kind of text value.
BsonValue text(const char* s) { return BsonValue(std::string(s)); }

// Labels whose text order is the reverse of their declared order.
class EnumOrderTest : public ::testing::Test {
 protected:
  // Composite types share the list, without labels.
  void SetUp() override {
    // A label's place in this list is its rank: sad 0, ok 1, happy 2. The pair entry has no
    // labels, so the enum lookups have to turn it down although it is registered.
    set_user_types({{"mood", 65000, {"sad", "ok", "happy"}}, {"pair", 67000, {}}});
  }
  // The registered types outlive the fixture object, so without this a later test would still find
  // mood.
  void TearDown() override { clear_registries(); }

  // Parse errors and lowering errors come back through the same Result, so a caller can't tell
  // from failure alone which stage refused the clause.
  static Result<BsonDocument> lower(const std::string& clause) {
    morvalen_pgcatalog::TableDef t;
    t.table = "t";
    morvalen_pgcatalog::Column id;
    id.name = "id";
    id.type = "int4";
    id.pk = true;
    morvalen_pgcatalog::Column m;
    m.name = "m";
    m.type = "mood";
    t.columns = {id, m};
    auto statement = parse_one("SELECT * FROM t WHERE " + clause);
    if (!statement) return std::unexpected(statement.error());
    return lower_where((*statement)->select_stmt->where_clause, t, {});
  }
};

TEST_F(EnumOrderTest, ComparesByPosition) {
  auto labels = EnumOrder::of("mood");
  ASSERT_TRUE(labels);
  // Rank 0 against rank 2 gives Less, while plain text comparison would put "sad" after "happy".
  EXPECT_EQ(labels->compare(text("sad"), text("happy")), Ordering::Less);
  EXPECT_EQ(labels->compare(text("happy"), text("ok")), Ordering::Greater);
  EXPECT_EQ(labels->compare(text("ok"), text("ok")), Ordering::Equal);
  // A text that is no label falls back to the text order.
  EXPECT_EQ(labels->compare(text("a"), text("b")), Ordering::Less);
  // Unlike compare, required_position has no text fallback: a text that is no label is an error.
  EXPECT_FALSE(labels->required_position(text("angry")));
  // Type names are matched with their case. An array name such as mood[] resolves to the labels of
  // its element type.
  EXPECT_FALSE(EnumOrder::of("Mood"));
  EXPECT_FALSE(EnumOrder::of("text"));
  EXPECT_FALSE(EnumOrder::of("pair"));
  EXPECT_TRUE(EnumOrder::of("mood[]"));
  EXPECT_TRUE(EnumOrder::of_oid(65000));
  EXPECT_FALSE(EnumOrder::of_oid(65001));
  EXPECT_FALSE(EnumOrder::of_oid(67000));
  EXPECT_TRUE(EnumOrder::any());
  // Setting the types replaces the previous list, so mood is gone and the label-free pair alone
  // does not count as an enum.
  set_user_types({{"pair", 67000, {}}});
  EXPECT_FALSE(EnumOrder::any());
}

TEST_F(EnumOrderTest, ArraysCompareElementByElement) {
  auto labels = EnumOrder::of("mood[]");
  ASSERT_TRUE(labels);
  auto arr = [](std::vector<BsonValue> v) {
    return BsonValue(morvalen_core::BsonArray(std::move(v)));
  };
  // The first differing element decides, so sad before ok gives Less even though the left array is
  // longer.
  EXPECT_EQ(labels->compare(arr({text("sad"), text("happy")}), arr({text("ok")})), Ordering::Less);
  // When one array is a prefix of the other, the shorter one comes first.
  EXPECT_EQ(labels->compare(arr({text("ok")}), arr({text("ok"), text("sad")})), Ordering::Less);
  // A null element ranks after a label, here after happy.
  EXPECT_EQ(labels->compare(arr({text("sad"), BsonValue()}), arr({text("sad"), text("happy")})),
            Ordering::Greater);
  EXPECT_EQ(labels->compare(arr({text("happy")}), arr({text("happy")})), Ordering::Equal);
}

TEST_F(EnumOrderTest, RangeComparisonsBecomeLabelLists) {
  // A bound becomes the list of labels on its side, in declared order. With no label left, as
  // below sad, the filter is a $nor of the empty filter, which matches nothing. BETWEEN lowers
  // each bound separately and joins the two lists with $and.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m > 'sad'", R"({"m": {"$in": ["ok", "happy"]}})"},
      {"m >= 'ok'", R"({"m": {"$in": ["ok", "happy"]}})"},
      {"m < 'happy'", R"({"m": {"$in": ["sad", "ok"]}})"},
      {"m <= 'sad'", R"({"m": {"$in": ["sad"]}})"},
      {"m < 'sad'", R"({"$nor": [{}]})"},
      {"m > 'happy'", R"({"$nor": [{}]})"},
      {"m = 'ok'", R"({"m": "ok"})"},
      {"m BETWEEN 'sad' AND 'ok'",
       R"({"$and": [{"m": {"$in": ["sad", "ok", "happy"]}}, {"m": {"$in": ["sad", "ok"]}}]})"},
  };
  for (const auto& [clause, expected] : cases) {
    auto got = lower(clause);
    ASSERT_TRUE(got) << clause << ": " << got.error().message();
    EXPECT_EQ(debug_string(*got), expected) << clause;
  }
  // A bound that is no label fails the lowering; it does not fall back to text order as compare
  // does.
  auto bad = lower("m > 'angry'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidText);
}

}  // namespace
}  // namespace morvalen_pgplan
