// Updates through the adapter: the three update operations reach the
// store with their arguments, the post-image comes back only when asked
// for, and store errors arrive in the commands' form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../morvalen-storage/tests/reads/reads_fixture.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;
using morvalen_core::testlit::doc;
namespace cs = morvalen_commands::storage;

// Runs the adapter's three update calls against a store that the base fixture opens and that the
// adapter shares. The starting documents go in, and the results come back, through the fixture's
// own insert and find, so a mistake in the adapter's updates cannot hide behind its own reads.
// Whole documents are compared as debug text.
class AdapterUpdatesTest : public morvalen_storage::testing::ReadsTest {
 protected:
  // The base SetUp must run first, because the adapter is built from the store_ it leaves behind.
  void SetUp() override {
    ReadsTest::SetUp();
    adapter_ = std::make_unique<StorageAdapter>(store_);
    insert("c", "{_id: 1, a: 1, xs: [1, 5, 9]}");
    insert("c", "{_id: 2, a: 1}");
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& bytes : find("c", "{}")) {
      out.push_back(debug_string(*morvalen_core::decode_document(bytes)));
    }
    return out;
  }

  // The debug text of a document written as shell text.
  static std::string canon(const char* text) { return debug_string(doc(text)); }

  std::unique_ptr<StorageAdapter> adapter_;
};

TEST_F(AdapterUpdatesTest, PlainUpdateAndUpsert) {
  // The last two arguments are multi and upsert. Both documents have a: 1, so a lost multi flag
  // would show as one match instead of two.
  auto r = adapter_->update_matching(db_, "c", doc("{a: 1}"), doc("{$inc: {a: 1}}"), true, false);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(r->matched, 2u);
  EXPECT_EQ(r->modified, 2u);
  EXPECT_FALSE(r->post_image);

  // No document has _id 3, so the upsert inserts one. The update has no operators, so it is the
  // new document's body and the _id comes from the filter: {_id: 3, b: 1}.
  auto up = adapter_->update_matching(db_, "c", doc("{_id: 3}"), doc("{b: 1}"), false, true);
  ASSERT_TRUE(up) << up.error().debug_string();
  ASSERT_TRUE(up->upserted_id);
  EXPECT_EQ(*up->upserted_id, BsonValue(3));
  EXPECT_EQ(texts(), (std::vector<std::string>{canon("{_id: 1, a: 2, xs: [1, 5, 9]}"),
                                               canon("{_id: 2, a: 2}"), canon("{_id: 3, b: 1}")}));
}

TEST_F(AdapterUpdatesTest, ArrayFiltersLetAndPostImage) {
  // Selects the elements above 4, so each pass raises 5 and 9 and leaves 1 alone. After two passes
  // xs goes from [1, 5, 9] to [1, 7, 11].
  const std::vector<BsonDocument> filters = {doc("{x: {$gt: 4}}")};
  const BsonDocument let{{"v", 0}};
  for (bool return_new : {false, true}) {
    auto r = adapter_->update_matching_array_filters(
        db_, "c", doc("{$expr: {$eq: ['$_id', 1]}}"), doc("{$inc: {'xs.$[x]': 1}}"), false, false,
        filters, let, nullptr, nullptr, false, return_new);
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(r->modified, 1u);
    // The update itself is the same in both passes; only the last argument decides whether the
    // document comes back.
    EXPECT_EQ(r->post_image.has_value(), return_new);
  }
  EXPECT_EQ(texts().front(), canon("{_id: 1, a: 1, xs: [1, 7, 11]}"));
}

TEST_F(AdapterUpdatesTest, PipelineUpdate) {
  // $$v resolves from the let document below, so b becomes 8.
  const std::vector<BsonValue> stages = {morvalen_core::testlit::val("{$set: {b: '$$v'}}")};
  const BsonDocument let{{"v", 8}};
  auto r = adapter_->update_matching_pipeline(db_, "c", doc("{_id: 2}"), stages, false, false, let,
                                              nullptr, nullptr, false, true);
  ASSERT_TRUE(r) << r.error().debug_string();
  ASSERT_TRUE(r->post_image);
  EXPECT_EQ(debug_string(*r->post_image), canon("{_id: 2, a: 1, b: 8}"));
}

TEST_F(AdapterUpdatesTest, ErrorsArriveInTheCommandsForm) {
  auto immutable =
      adapter_->update_matching(db_, "c", doc("{_id: 1}"), doc("{$set: {_id: 5}}"), false, false);
  ASSERT_FALSE(immutable);
  // get_if gives null when the error holds another kind, so the pointer is checked before the code
  // is read.
  const auto* e = immutable.error().get_if<cs::WriteError>();
  ASSERT_NE(e, nullptr) << immutable.error().debug_string();
  EXPECT_EQ(e->code, 66);

  // The update sets a to 3, which fails a < 1, so the write is refused. The validator is passed by
  // pointer and has to live through the call.
  const BsonDocument validator = doc("{a: {$lt: 1}}");
  auto invalid = adapter_->update_matching_array_filters(db_, "c", doc("{_id: 1}"),
                                                         doc("{$set: {a: 3}}"), false, false, {},
                                                         {}, nullptr, &validator, false, false);
  ASSERT_FALSE(invalid);
  const auto* v = invalid.error().get_if<cs::WriteError>();
  ASSERT_NE(v, nullptr) << invalid.error().debug_string();
  EXPECT_EQ(v->code, 121);
}

}  // namespace
}  // namespace morvalen_storage_adapter
