// Reads through the adapter: hints, sorts, collations and explain plans
// reach the store, and its errors come back in the commands' form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../morvalen-storage/tests/reads/reads_fixture.h"
#include "morvalen_core/collation.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace cs = morvalen_commands::storage;

// The three documents go in as _id 3, 1, 2, so insertion order differs from _id order and a result
// shows which one was used.
class AdapterReadsTest : public morvalen_storage::testing::ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    adapter_ = std::make_unique<StorageAdapter>(store_);
    // The index on a exists before the inserts; the explain test expects its name in the plan.
    add_index("c", "a_1", "{a: 1}");
    insert("c", "{_id: 3, a: 'B'}");
    insert("c", "{_id: 1, a: 'a'}");
    insert("c", "{_id: 2, a: 'b'}");
  }

  // A failed result gives an empty list and an undecodable document gives -1, so either one breaks
  // the caller's comparison with real ids instead of crashing.
  static std::vector<int32_t> ids(const cs::Result<std::vector<cs::RawDoc>>& docs) {
    std::vector<int32_t> out;
    if (!docs) return out;
    for (const auto& raw : *docs) {
      auto d = morvalen_core::decode_document(raw);
      out.push_back(d ? d->get("_id")->as_int32() : -1);
    }
    return out;
  }

  std::unique_ptr<StorageAdapter> adapter_;
};

TEST_F(AdapterReadsTest, FindHonoursHintAndSort) {
  const BsonDocument by_id{{"_id", 1}};
  const BsonValue id_index = "_id_";
  EXPECT_EQ(ids(adapter_->find(db_, "c", {}, &by_id, &id_index)), (std::vector<int32_t>{1, 2, 3}));
  const BsonDocument by_a_desc{{"a", -1}};
  // Plain string order puts 'B' before 'a' before 'b', so descending gives 2, 1, 3.
  EXPECT_EQ(ids(adapter_->find(db_, "c", {}, &by_a_desc, nullptr)),
            (std::vector<int32_t>{2, 1, 3}));
  const BsonValue natural_back = BsonDocument{{"$natural", -1}};
  // Insertion order 3, 1, 2 read backwards also gives 2, 1, 3.
  EXPECT_EQ(ids(adapter_->find(db_, "c", {}, nullptr, &natural_back)),
            (std::vector<int32_t>{2, 1, 3}));
}

TEST_F(AdapterReadsTest, BadHintIsAWriteErrorWithTheStoreText) {
  // The number 5 is neither a string nor a document. translate_hint still turns it into a name
  // instead of no hint, so the find is refused and doesn't quietly run unhinted.
  for (const BsonValue& hint : {BsonValue("foo"), BsonValue(5)}) {
    auto r = adapter_->find(db_, "c", {}, nullptr, &hint);
    ASSERT_FALSE(r);
    const auto* write_error = r.error().get_if<cs::WriteError>();
    ASSERT_NE(write_error, nullptr) << r.error().debug_string();
    EXPECT_EQ(write_error->code, 2);
  }
  const BsonValue foo = "foo";
  EXPECT_EQ(adapter_->find(db_, "c", {}, nullptr, &foo).error(),
            cs::StorageError::write_error(
                2, "hint \"foo\" does not correspond to an existing index"));
}

TEST_F(AdapterReadsTest, CountsWithAndWithoutCollation) {
  const BsonDocument filter{{"a", "b"}};
  // The fallback 99 can't equal the expected count, so a failed call fails the check too.
  EXPECT_EQ(adapter_->count_matching(db_, "c", filter).value_or(99), 1u);
  auto strength2 = morvalen_core::collation::parse(
      BsonDocument{{"locale", "en"}, {"strength", 2}});
  ASSERT_TRUE(strength2);
  // Strength 2 ignores case, so 'B' and 'b' both match where the plain count found one.
  EXPECT_EQ(adapter_->count_collated(db_, "c", filter, &*strength2).value_or(99), 2u);
  // With no sort the matches come in insertion order, 3 before 2.
  EXPECT_EQ(ids(adapter_->find_collated(db_, "c", filter, nullptr, nullptr, &*strength2, {})),
            (std::vector<int32_t>{3, 2}));
}

TEST_F(AdapterReadsTest, ExplainNamesThePlan) {
  auto ix = adapter_->explain_plan(db_, "c", BsonDocument{{"a", "b"}}, nullptr, nullptr);
  ASSERT_TRUE(ix);
  // The filter on a can use a_1, so the plan names the index, its key pattern and its direction.
  EXPECT_EQ(*ix, (BsonDocument{{"kind", "IXSCAN"},
                               {"sortedByIndex", false},
                               {"multikey", false},
                               {"indexName", "a_1"},
                               {"keyPattern", BsonDocument{{"a", 1}}},
                               {"direction", "forward"}}));
  // No index covers b, so the plan falls back to a collection scan and reports its kind alone.
  auto scan = adapter_->explain_plan(db_, "c", BsonDocument{{"b", 1}}, nullptr, nullptr);
  ASSERT_TRUE(scan);
  EXPECT_EQ(*scan, (BsonDocument{{"kind", "COLLSCAN"}}));
}

}  // namespace
}  // namespace morvalen_storage_adapter
