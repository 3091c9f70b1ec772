// Inserts and deletes through the adapter, and the insert and delete
// commands over the real store: the store's write-error documents reach
// the reply unchanged, and its errors come back in the commands' form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../morvalen-core/tests/query/query_test_literal.h"
#include "../../morvalen-storage/tests/storage_support.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_core/collation.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

namespace cs = morvalen_commands::storage;
using morvalen_core::BsonDocument;
using morvalen_core::debug_string;
using morvalen_core::testlit::doc;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;

// Opens a new store in a temporary directory for each test and puts one adapter over it. The
// command context holds that same adapter, so dispatched commands and direct adapter calls work on
// the same data. Tests write by either route, then compare counts, error documents and the _ids
// left in the collection.
class WritesAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path(), test_options());
    // A fatal failure here ends SetUp and skips the test body, so no adapter is built on a null
    // store.
    ASSERT_NE(store_, nullptr);
    adapter_ = std::make_shared<StorageAdapter>(store_);
    // The same database name that ids() and the direct calls pass, so they see what the commands
    // wrote.
    ctx_.db = "db";
    ctx_.storage = adapter_;
    ctx_.cursors = std::make_shared<morvalen_commands::cursors::CursorRegistry>();
  }

  static std::vector<cs::RawDoc> raw(const std::vector<std::string_view>& texts) {
    std::vector<cs::RawDoc> out;
    for (auto t : texts) out.push_back(morvalen_core::encode_document(doc(t)));
    return out;
  }

  std::vector<int32_t> ids(std::string_view coll) {
    std::vector<int32_t> out;
    auto found = adapter_->find("db", coll, {}, nullptr, nullptr);
    // ASSERT macros need a void function, so a failed find is recorded here and the helper returns
    // an empty list.
    EXPECT_TRUE(found);
    if (!found) return out;
    for (const auto& bytes : *found) {
      out.push_back(morvalen_core::decode_document(bytes)->get("_id")->as_int32());
    }
    return out;
  }

  // Declared first so that it is destroyed last, after the context, the adapter and the store have
  // let go of the files in it.
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<StorageAdapter> adapter_;
  morvalen_commands::CommandContext ctx_;
};

// index 1 is the position in the batch: both tests that use this text repeat _id 1 as the second
// document.
const char* const kDupOne =
    "{index: 1, code: 11000, errmsg: 'E11000 duplicate key error collection: db.coll index: _id_ "
    "dup key: { _id: 1 }', keyPattern: {_id: 1}, keyValue: {_id: 1}}";

TEST_F(WritesAdapterTest, InsertForwardsCountAndWriteErrors) {
  // An ordered insert stops at the first error: the second document fails and _id 2 is never
  // tried, which leaves a count of 1.
  auto ordered = adapter_->insert("db", "coll", raw({"{_id: 1}", "{_id: 1}", "{_id: 2}"}), true);
  ASSERT_TRUE(ordered) << ordered.error().debug_string();
  EXPECT_EQ(ordered->first, 1u);
  ASSERT_EQ(ordered->second.size(), 1u);
  EXPECT_EQ(debug_string(ordered->second[0]), debug_string(doc(kDupOne)));
  // Unordered goes on past the duplicate, so 3 and 2 are both stored. The find below returns them
  // in insertion order, not by _id.
  auto unordered = adapter_->insert("db", "coll", raw({"{_id: 3}", "{_id: 1}", "{_id: 2}"}), false);
  ASSERT_TRUE(unordered);
  EXPECT_EQ(unordered->first, 2u);
  EXPECT_EQ(ids("coll"), (std::vector<int32_t>{1, 3, 2}));

  // A document that is not BSON ends the call with the store's error.
  auto bad = adapter_->insert("db", "coll", {std::string("\x05\x00\x00\x00\x01", 5)}, true);
  ASSERT_FALSE(bad);
  // Unlike a duplicate key, which is reported per document in a successful result, this fails the
  // whole call, and with an error that is not a WriteError.
  EXPECT_EQ(bad.error().get_if<cs::WriteError>(), nullptr);
}

TEST_F(WritesAdapterTest, InsertCommandRepliesWithTheStoreWriteErrors) {
  BsonDocument reply = morvalen_commands::dispatch(
      doc("{insert: 'coll', documents: [{_id: 1}, {_id: 1}, {_id: 2}], ordered: true}"), ctx_);
  EXPECT_EQ(debug_string(reply),
            debug_string(doc(std::string("{n: 1, ok: 1.0, writeErrors: [") + kDupOne + "]}")))
      << debug_string(reply);
  // Uses another collection, since coll already holds _id 1 from the ordered insert.
  BsonDocument unordered = morvalen_commands::dispatch(
      doc("{insert: 'coll2', documents: [{_id: 1}, {_id: 1}, {_id: 2}], ordered: false}"), ctx_);
  EXPECT_EQ(unordered.get("n")->as_int32(), 2);
  EXPECT_EQ(ids("coll2"), (std::vector<int32_t>{1, 2}));
}

TEST_F(WritesAdapterTest, DeletesForwardLimitVariablesAndCollation) {
  ASSERT_TRUE(adapter_->insert(
      "db", "c", raw({"{_id: 1, s: 'A', a: 1}", "{_id: 2, s: 'a', a: 2}", "{_id: 3, s: 'b'}"}),
      true));
  // Limit 0 removes every match. Without a collation 'a' does not equal 'A', so only _id 2 goes.
  // The 99 turns an error into a count that no check expects.
  EXPECT_EQ(adapter_->delete_matching("db", "c", doc("{s: 'a'}"), 0).value_or(99), 1u);
  // Strength 2 ignores case, so the next delete for 'a' finds the remaining 'A' of _id 1.
  auto ci = morvalen_core::collation::parse(doc("{locale: 'en', strength: 2}"));
  ASSERT_TRUE(ci);
  EXPECT_EQ(
      adapter_->delete_matching_with_let("db", "c", doc("{s: 'a'}"), 1, {}, &*ci).value_or(99), 1u);
  // Only _id 3 is left, and it matches only if v reaches the filter as 'b'.
  EXPECT_EQ(adapter_
                ->delete_matching_with_let("db", "c", doc("{$expr: {$eq: ['$s', '$$v']}}"), 0,
                                           doc("{v: 'b'}"), nullptr)
                .value_or(99),
            1u);
  EXPECT_TRUE(ids("c").empty());

  ASSERT_TRUE(adapter_->insert("db", "c", raw({"{_id: 4, a: 1}"}), true));
  auto unsupported = adapter_->delete_matching("db", "c", doc("{a: {$frobnicate: 1}}"), 0);
  ASSERT_FALSE(unsupported);
  EXPECT_NE(unsupported.error().get_if<cs::WriteError>(), nullptr)
      << unsupported.error().debug_string();
}

TEST_F(WritesAdapterTest, DeleteCommandOverTheStore) {
  ASSERT_TRUE(
      adapter_->insert("db", "c", raw({"{_id: 1, a: 1}", "{_id: 2, a: 1}", "{_id: 3}"}), true));
  // The first delete matches two documents but its limit takes one, and the second takes _id 3, so
  // n is 1 + 1 = 2 and _id 2 stays.
  BsonDocument reply = morvalen_commands::dispatch(
      doc("{delete: 'c', deletes: [{q: {a: 1}, limit: 1}, {q: {_id: 3}, limit: 0}]}"), ctx_);
  EXPECT_EQ(debug_string(reply), debug_string(doc("{n: 2, ok: 1.0}"))) << debug_string(reply);
  EXPECT_EQ(ids("c"), (std::vector<int32_t>{2}));
}

}  // namespace
}  // namespace morvalen_storage_adapter
