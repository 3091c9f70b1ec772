// Foreign keys on sessions over a store in a temporary folder: key
// identity, exact-value lookups, deferral bookkeeping and the tables key
// actions reach.
#include "integrity/foreign_keys.h"

#include <gtest/gtest.h>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Statements run either on their own or inside an open transaction that the caller passes in,
// which the deferral tests need to look at the session between statements.
class ForeignKeys : public testing::CatalogFixture {
 protected:
  halvern::Result<std::vector<halvern::api::results::Response>> run(std::string_view sql,
                                                                    Open* open = nullptr) {
    // Starts out as an error because the callback returns nothing and hands its result over
    // through this variable; if it did not run, the caller would see a failure.
    halvern::Result<std::vector<halvern::api::results::Response>> out =
        std::unexpected(PgHandler::err(morvalen_pgplan::Error::internal("")));
    auto body = [&] {
      a_->install_user_types();
      auto plan = morvalen_pgplan::plan_with_session_types(
          sql, [&](std::string_view t) { return a_->lookup(t); }, {}, {}, a_->session_timezone());
      if (!plan) {
        out = std::unexpected(PgHandler::err(plan.error()));
        return;
      }
      out = a_->execute(std::move(*plan), 0);
    };
    if (open != nullptr)
      in(*open, body);
    else
      body();
    return out;
  }
  // With an open transaction the statement's effects stay uncommitted until the test ends that
  // transaction.
  void ok(std::string_view sql, Open* open = nullptr) {
    auto r = run(sql, open);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  }
};

// The 32-bit, 64-bit, double and decimal forms of 1 are one key, whereas the string "1" is
// another. A document such as {$gt: 0} is compared as plain data, so it does not equal 5 even
// though 5 is greater than 0.
TEST(KeyIdentity, NumbersCompareByValueAndEverythingElseExactly) {
  struct Case {
    BsonValue a, b;
    bool same;
  };
  const Case cases[] = {
      {int32_t{1}, int64_t{1}, true},
      {int32_t{1}, 1.0, true},
      {int64_t{1}, morvalen_core::Decimal128::from_string("1.00").value(), true},
      {int32_t{1}, 1.5, false},
      {int32_t{1}, BsonValue("1"), false},
      {BsonValue("a"), BsonValue("a"), true},
      {BsonDocument{{"$gt", int32_t{0}}}, BsonDocument{{"$gt", int32_t{0}}}, true},
      {BsonDocument{{"$gt", int32_t{0}}}, int32_t{5}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_key(c.a, c.b), c.same)
        << morvalen_core::debug_string(c.a) << " " << morvalen_core::debug_string(c.b);
}

TEST_F(ForeignKeys, AStoredOperatorLikeKeyMatchesOnlyItself) {
  // If the key document were read as a query operator, {$gt: 0} would match the stored 5 and miss
  // itself. The lookup must return just the document whose _id is that very value.
  put("k", BsonDocument{{"_id", int32_t{5}}});
  put("k", BsonDocument{{"_id", BsonDocument{{"$gt", int32_t{0}}}}});
  put("k", BsonDocument{{"_id", BsonDocument{{"$ne", BsonValue()}}}});
  auto found = store_->find_matching(std::string(testing::kCatalogDb), "k",
                                     key_filter("_id", BsonDocument{{"$gt", int32_t{0}}}));
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  auto doc = morvalen_core::decode_document(found->front());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->get("_id"), BsonValue(BsonDocument{{"$gt", int32_t{0}}}));
  // Numbers find their equal of another kind.
  found = store_->find_matching(std::string(testing::kCatalogDb), "k", key_filter("_id", 5.0));
  // The double 5.0 finds the key stored as the 32-bit integer 5.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

// Deferred work is recorded as a pair of table and constraint name, not per row, so ten inserts
// that all point at the missing parent 7 leave one entry.
TEST_F(ForeignKeys, TenInsertsOfOneTransactionRecordOneDeferredPair) {
  ok("CREATE TABLE p (id int primary key)");
  ok("CREATE TABLE t (id int primary key, pid int references p initially deferred)");
  auto open = begin(a_);
  for (int i = 0; i < 10; ++i) ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 7)", &open);
  {
    // The lock sits in its own block so that it is released before run_deferred_checks works on
    // the same list.
    std::lock_guard lock(a_->deferred_fks.mu);
    ASSERT_EQ(a_->deferred_fks.value.size(), 1u);
    EXPECT_EQ(a_->deferred_fks.value.front(),
              (std::pair<std::string, std::string>("t", "t_pid_fkey")));
  }
  halvern::Result<void> checked;
  // Runs inside the transaction, where the ten uncommitted rows are visible to the check.
  in(open, [&] { checked = run_deferred_checks(*a_); });
  ASSERT_FALSE(checked);
  EXPECT_EQ(testing::info_of(checked.error()).code, "23503");
  {
    std::lock_guard lock(a_->deferred_fks.mu);
    // The list is emptied even though the check failed, so the pair does not carry over.
    EXPECT_TRUE(a_->deferred_fks.value.empty());
  }
  end(open, false);
}

// Neither the table nor the constraint exists. The repeated call also shows that defer_fk itself
// drops duplicates.
TEST_F(ForeignKeys, ADeferredPairOfADroppedTableIsSkipped) {
  defer_fk(*a_, "gone", "gone_x_fkey");
  defer_fk(*a_, "gone", "gone_x_fkey");
  EXPECT_EQ(a_->deferred_fks.value.size(), 1u);
  EXPECT_TRUE(run_deferred_checks(*a_));
}

// From a, b is reached by its delete cascade and c through b by its update action, since either
// kind of action counts and the walk is transitive. d has no action and is left out, and e, which
// references itself, is not its own target.
TEST_F(ForeignKeys, CascadeTargetsFollowActingKeysOnly) {
  ok("CREATE TABLE a (id int primary key)");
  ok("CREATE TABLE b (id int primary key, aid int references a on delete cascade)");
  ok("CREATE TABLE c (id int primary key, bid int references b on update set null)");
  ok("CREATE TABLE d (id int primary key, aid int references a)");
  ok("CREATE TABLE e (id int primary key, eid int references e on delete cascade)");
  auto targets = cascade_targets(*a_, "a");
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"b", "c"}));
  targets = cascade_targets(*a_, "e");
  ASSERT_TRUE(targets);
  EXPECT_TRUE(targets->empty());
}

TEST_F(ForeignKeys, ADeepCascadeChainStopsWithStackDepthExceeded) {
  ok("CREATE TABLE chain (id int primary key, up int references chain on delete cascade)");
  // An index on the referencing column keeps each level's lookup short.
  auto indexed = store_->create_index(std::string(testing::kCatalogDb), "chain", "up_1",
                                      BsonDocument{{"up", int32_t{1}}}, BsonDocument());
  ASSERT_TRUE(indexed) << indexed.error().text();
  // Builds rows 0 to 1010, each pointing at the one before, so deleting row n cascades through
  // 1010 - n further levels.
  std::string values = "INSERT INTO chain VALUES (0, NULL)";
  for (int i = 1; i <= 1010; ++i)
    values += ", (" + std::to_string(i) + ", " + std::to_string(i - 1) + ")";
  ok(values);
  // Only five levels, 1006 to 1010, which must succeed. Deleting row 0 needs 1010 levels and must
  // end in the error 54001 rather than exhaust the real stack.
  auto r = run("DELETE FROM chain WHERE id = 1005");
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  r = run("DELETE FROM chain WHERE id = 0");
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::info_of(r.error()).code, "54001");
}

}  // namespace
}  // namespace morvalen_pgserver
