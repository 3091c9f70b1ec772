/*
 * Tests how a unique index key is claimed, contested and released. The helpers write only the
 * index rows of a document given as shell text, in one transaction that commits on success and
 * rolls back on an error, and the tests then read back the stored claims and entries. A claim ties
 * an index and a key to the record id that holds it. The first tests need no store: they check the
 * duplicate-key message and how the colliding values are recovered from a document.
 */
#include "morvalen_storage/unique_claims.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index_fixture.h"
#include "morvalen_storage/index_entries.h"
#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::desc;
using testing::doc;
using testing::ekey;
using testing::stored_claims;
using testing::stored_entries;
using testing::StoredClaim;
using testing::val;

TEST(DupKeyMessage, Text) {
  EXPECT_EQ(format_dup_key_errmsg("db.coll", "a_1", doc("{a: 1}")),
            "E11000 duplicate key error collection: db.coll index: a_1 dup key: { a: 1 }");
  EXPECT_EQ(format_dup_key_errmsg("shop.items", "a_1_b_1", doc("{a: 1, b: 'x'}")),
            "E11000 duplicate key error collection: shop.items index: a_1_b_1 dup key: { a: 1, "
            "b: \"x\" }");
  EXPECT_EQ(format_dup_key_errmsg("db.coll", "x", BsonDocument{}),
            "E11000 duplicate key error collection: db.coll index: x dup key: { }");
  EXPECT_EQ(format_dup_key_errmsg("db.c", "a.b_1", doc("{'a.b': 2}")),
            "E11000 duplicate key error collection: db.c index: a.b_1 dup key: { a.b: 2 }");
}

TEST(DupKeyMessage, ValueTexts) {
  struct Case {
    BsonValue value;
    const char* want;
  };
  // A double keeps a decimal point, so 3.0 reads differently from the integer 3, and large ones
  // print the exact stored value: 1e23 has no exact double, hence 99999999999999991611392.0.
  // Quotes inside a string are not escaped. Values nested in an array or document switch to a
  // typed form, where 1 becomes Int32(1).
  const Case cases[] = {
      {3.0, "3.0"},
      {5.0, "5.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000.0"},
      {1e23, "99999999999999991611392.0"},
      {1e-7, "0.0000001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {"x \"y\"", "\"x \"y\"\""},
      {true, "true"},
      {false, "false"},
      {BsonValue(), "null"},
      {int32_t{-7}, "-7"},
      {int64_t{1} << 40, "1099511627776"},
      {val("ObjectId('0123456789abcdef01234567')"), "ObjectId('0123456789abcdef01234567')"},
      {val("NumberDecimal('1.50')"), "1.50"},
      {val("[1, 2]"), "Array([Int32(1), Int32(2)])"},
      {val("[1.5, 'a', null]"), "Array([Double(1.5), String(\"a\"), Null])"},
      {val("{b: 1L}"), "Document({\"b\": Int64(1)})"},
      {val("MinKey"), "MinKey"},
      {val("undefined"), "Undefined"},
      {val("Timestamp(1, 2)"), "Timestamp { time: 1, increment: 2 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dup_key_value_text(c.value), c.want) << morvalen_core::debug_string(c.value);
  }
}

TEST(ConflictKeyValue, ReconstructsTheCollidingValues) {
  auto key_of = [](const char* v) { return *morvalen_core::sortkey::encode_value(val(v)); };
  // An array field offers its elements and the whole array as candidates, so the key decides which
  // is reported: 7 gives {a: 7}, while the key of [4, 7] gives the array.
  EXPECT_EQ(conflict_key_value(doc("{a: [4, 7]}"), doc("{a: 1}"), key_of("7")), doc("{a: 7}"));
  EXPECT_EQ(conflict_key_value(doc("{a: [4, 7]}"), doc("{a: 1}"), key_of("[4, 7]")),
            doc("{a: [4, 7]}"));
  EXPECT_EQ(conflict_key_value(doc("{}"), doc("{a: 1}"), key_of("null")), doc("{a: null}"));
  // The b part is encoded descending because the pattern says b: -1. The search has to encode each
  // field in its own direction to meet this key at (2, 'y').
  const std::string compound =
      compound_join({key_of("2"), *morvalen_core::sortkey::encode_value_directed(val("'y'"), -1)});
  EXPECT_EQ(conflict_key_value(doc("{a: [1, 2], b: ['x', 'y']}"), doc("{a: 1, b: -1}"), compound),
            doc("{a: 2, b: 'y'}"));
  // No combination gives the key: the values at the paths, arrays whole.
  EXPECT_EQ(conflict_key_value(doc("{a: [1, 2], c: 0}"), doc("{a: 1, b: 1}"), "nope"),
            doc("{a: [1, 2], b: null}"));
}

// The index list is passed to each call and not read from the catalog, so a test chooses which
// indexes a write sees and in what order.
class UniqueClaimsTest : public testing::StoreTest {
 protected:
  // A statement's worth of writes in one transaction of `session`.
  template <typename Fn>
  auto in_txn(morvalen_wt::Session& session, Fn&& fn) {
    EXPECT_TRUE(session.begin_transaction());
    auto r = fn(session);
    // A refusal can come after rows were already written for another index or array element, so an
    // error has to roll back the whole transaction. The result is returned only once the
    // transaction has ended, so the caller's next read sees the settled state.
    if (r) {
      EXPECT_TRUE(session.commit_transaction());
    } else {
      EXPECT_TRUE(session.rollback_transaction());
    }
    return r;
  }

  // No document row is stored, so uniqueness is decided from index rows alone. The test must pick
  // a new rid for each document, or two of them would look like one holder.
  std::expected<void, StorageError> insert(const char* d, int64_t rid,
                                           const std::vector<IndexDesc>& indexes) {
    return in_txn(s(), [&](morvalen_wt::Session& session) {
      return write_index_entries(session, "db", "coll", doc(d), indexes, rid);
    });
  }

  // The index side of an in-place update: claims, then entries.
  std::expected<void, StorageError> update(morvalen_wt::Session& session, const char* before,
                                           const char* after, int64_t rid,
                                           const std::vector<IndexDesc>& indexes) {
    // Opens no transaction itself: the caller must already be in one and roll back on an error,
    // since earlier steps may have written.
    auto old_doc = doc(before);
    auto new_doc = doc(after);
    // Claims go first because a conflict shows up here, before any entry is changed.
    if (auto r = update_unique_claims(session, "db", "coll", old_doc, new_doc, indexes, rid); !r) {
      return r;
    }
    auto diff = index_entry_diff(old_doc, new_doc, indexes, rid);
    if (!diff) return std::unexpected(diff.error());
    if (auto r = insert_index_entries(session, "db", "coll", diff->additions); !r) return r;
    return remove_index_entries(session, "db", "coll", diff->removals);
  }

  const IndexDesc unique_a_ = desc("a_1", "{a: 1}", "{unique: true}");
};

TEST_F(UniqueClaimsTest, SecondHolderOfAKeyIsRefused) {
  ASSERT_TRUE(insert("{a: 1}", 1, {unique_a_}));
  // 1 and 1.0 are equal numbers and encode to the same key, so the second insert collides in spite
  // of the different type.
  auto dup = insert("{a: 1.0}", 2, {unique_a_});
  ASSERT_FALSE(dup);
  const auto* err = dup.error().get_if<StorageError::DuplicateKey>();
  ASSERT_NE(err, nullptr) << dup.error().debug();
  EXPECT_EQ(err->conflict->index, "a_1");
  EXPECT_EQ(err->conflict->key_pattern, doc("{a: 1}"));
  EXPECT_EQ(err->conflict->key_value, doc("{a: 1.0}"));
  // The printed 1.0 shows that the value comes from the refused document; the holder's would print
  // as 1.
  EXPECT_EQ(format_dup_key_errmsg("db.coll", err->conflict->index, err->conflict->key_value),
            "E11000 duplicate key error collection: db.coll index: a_1 dup key: { a: 1.0 }");
  EXPECT_EQ(dup.error().text(), "E11000 duplicate key error on index a_1");
  // The refused document left neither claim nor entry.
  EXPECT_EQ(stored_claims(s()), (std::vector<StoredClaim>{{"a_1", ekey("1"), 1}}));
  EXPECT_EQ(stored_entries(s(), "db", "coll").size(), 1u);
}

TEST_F(UniqueClaimsTest, WhichDocumentsTakePart) {
  // Missing fields share the key null, unless the index is sparse.
  ASSERT_TRUE(insert("{x: 1}", 1, {unique_a_}));
  auto dup = insert("{x: 2}", 2, {unique_a_});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().get_if<StorageError::DuplicateKey>()->conflict->key_value,
            doc("{a: null}"));

  const IndexDesc sparse = desc("b_1", "{b: 1}", "{unique: true, sparse: true}");
  ASSERT_TRUE(insert("{x: 1}", 3, {sparse}));
  ASSERT_TRUE(insert("{x: 2}", 4, {sparse}));

  // Outside the partial filter: no claim, no entry, no conflict.
  const IndexDesc partial =
      desc("c_1", "{c: 1}", "{unique: true, partialFilterExpression: {p: true}}");
  ASSERT_TRUE(insert("{c: 1, p: true}", 5, {partial}));
  ASSERT_TRUE(insert("{c: 1}", 6, {partial}));
  // Collides with record 5, the one inside the filter; record 6 has the same c but holds nothing.
  auto inside = insert("{c: 1, p: true}", 7, {partial});
  EXPECT_FALSE(inside);

  // _id_ never has claims, even when flagged unique.
  const IndexDesc id = desc("_id_", "{_id: 1}", "{unique: true}");
  // Both writes succeed with the same _id, so write_index_entries cannot be relied on to keep _id
  // unique.
  ASSERT_TRUE(insert("{_id: 1}", 8, {id}));
  ASSERT_TRUE(insert("{_id: 1}", 9, {id}));
  for (const auto& claim : stored_claims(s())) EXPECT_NE(claim.index, "_id_");
}

TEST_F(UniqueClaimsTest, ArrayElementsAreClaimedOneByOne) {
  ASSERT_TRUE(insert("{a: [1, 2, 2]}", 1, {unique_a_}));
  EXPECT_EQ(stored_claims(s()).size(), 3u);  // 1, 2 and [1, 2, 2]
  // Only the element 2 is shared, so 2 alone is reported; 5 and the whole array [5, 2] are free.
  auto dup = insert("{a: [5, 2]}", 2, {unique_a_});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().get_if<StorageError::DuplicateKey>()->conflict->key_value, doc("{a: 2}"));
}

TEST_F(UniqueClaimsTest, FirstViolatedIndexInListOrderIsReported) {
  const IndexDesc unique_b = desc("b_1", "{b: 1}", "{unique: true}");
  const IndexDesc plain_c = desc("c_1", "{c: 1}");
  ASSERT_TRUE(insert("{a: 1, b: 1, c: 1}", 1, {unique_a_, unique_b, plain_c}));
  // Both unique keys are taken, and this list puts b_1 first, unlike the list of the first insert,
  // so the answer must follow the order given to the failing call.
  auto dup = insert("{a: 1, b: 1, c: 1}", 2, {unique_b, unique_a_, plain_c});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().get_if<StorageError::DuplicateKey>()->conflict->index, "b_1");
  for (const auto& e : stored_entries(s(), "db", "coll")) EXPECT_EQ(e.record_id, 1);
}

TEST_F(UniqueClaimsTest, ConflictScanOverEntries) {
  const IndexDesc compound = desc("a_1_b_1", "{a: 1, b: 1}", "{unique: true}");
  const std::vector<IndexDesc> indexes{unique_a_, compound};
  ASSERT_TRUE(insert("{a: 1, b: 1}", 1, indexes));
  // Separates two outcomes: a failed scan fails the test, while an empty optional means no
  // conflict. With exclude_own set, entries held by rid are passed over.
  auto scan = [&](const char* d, bool exclude_own, int64_t rid) {
    auto r = unique_conflict(s(), "db", "coll", doc(d), indexes, exclude_own, rid);
    EXPECT_TRUE(r) << d;
    return r ? *r : std::nullopt;
  };
  // The compound key (1, 2) is free beside the stored (1, 1); the hit comes from a alone.
  auto hit = scan("{a: 1, b: 2}", false, 2);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->index, "a_1");
  EXPECT_EQ(hit->key_value, doc("{a: 1}"));
  // An update that keeps its keys finds only its own entries.
  EXPECT_FALSE(scan("{a: 1, b: 1}", true, 1));
  // Record 9 owns none of the entries, so excluding its own hides nothing and those of record 1
  // are found.
  EXPECT_TRUE(scan("{a: 1, b: 1}", true, 9));
  EXPECT_FALSE(scan("{a: 2, b: 1}", false, 2));
  // A key that merely begins with an existing one is no conflict.
  EXPECT_FALSE(scan("{a: [], b: 1}", false, 2));
  // A document whose array repeats a value does not conflict with itself.
  EXPECT_FALSE(scan("{a: [7, 7]}", false, 3));
  // Neighbouring namespaces are not looked at.
  EXPECT_FALSE(*unique_conflict(s(), "db", "coll2", doc("{a: 1}"), indexes, false, 2));
}

TEST_F(UniqueClaimsTest, DeleteReleasesOnlyItsOwnClaims) {
  const IndexDesc partial =
      desc("c_1", "{c: 1}", "{unique: true, partialFilterExpression: {p: true}}");
  ASSERT_TRUE(insert("{c: 1, p: true}", 1, {partial}));
  ASSERT_TRUE(insert("{c: 1}", 2, {partial}));
  // Deleting the document outside the filter leaves the other's claim.
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    // The key computed from this document equals the one record 1 has claimed, so removing by key
    // alone would free a key still in use.
    return delete_index_entries(session, "db", "coll", doc("{c: 1}"), {partial}, 2);
  }));
  EXPECT_EQ(stored_claims(s()), (std::vector<StoredClaim>{{"c_1", ekey("1"), 1}}));
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return delete_index_entries(session, "db", "coll", doc("{c: 1, p: true}"), {partial}, 1);
  }));
  EXPECT_TRUE(stored_claims(s()).empty());
  EXPECT_TRUE(stored_entries(s(), "db", "coll").empty());
  // Deleting again (entries and claims already gone) succeeds.
  EXPECT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return delete_index_entries(session, "db", "coll", doc("{c: 1, p: true}"), {partial}, 1);
  }));
}

// An update that changes a unique key releases the old claim and takes the
// new one: no stale claim is left to give a false duplicate-key error.
TEST_F(UniqueClaimsTest, UpdateMovesTheClaim) {
  ASSERT_TRUE(insert("{a: 1}", 1, {unique_a_}));
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return update(session, "{a: 1}", "{a: 2}", 1, {unique_a_});
  }));
  EXPECT_EQ(stored_claims(s()), (std::vector<StoredClaim>{{"a_1", ekey("2"), 1}}));
  ASSERT_TRUE(insert("{a: 1}", 2, {unique_a_}));
  auto dup = insert("{a: 2}", 3, {unique_a_});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateKey>());

  // Updating onto a key another document holds is refused.
  auto onto = in_txn(s(), [&](morvalen_wt::Session& session) {
    return update(session, "{a: 2}", "{a: 1}", 1, {unique_a_});
  });
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().get_if<StorageError::DuplicateKey>()->conflict->key_value, doc("{a: 1}"));
  // The refused update rolled back: both claims as before.
  EXPECT_EQ(stored_claims(s()),
            (std::vector<StoredClaim>{{"a_1", ekey("1"), 2}, {"a_1", ekey("2"), 1}}));
}

// The claim of an updated key is taken in the update's own transaction, so
// a concurrent transaction cannot store the same key meanwhile; and the old
// key stays claimed until the update commits.
TEST_F(UniqueClaimsTest, UpdateClaimsInItsOwnTransaction) {
  ASSERT_TRUE(insert("{a: 1}", 1, {unique_a_}));
  // A WiredTiger session runs one transaction at a time, so the rival writer needs a session of
  // its own.
  auto other = conn_->open_session();
  ASSERT_TRUE(other);

  // Begun by hand and left open, as in_txn would end it before the rival had its turn.
  ASSERT_TRUE(s().begin_transaction());
  ASSERT_TRUE(update(s(), "{a: 1}", "{a: 5}", 1, {unique_a_}));

  ASSERT_TRUE(other->begin_transaction());
  // The claim on 5 is not committed, so there is no settled holder to report: the rival gets a
  // write conflict and not a duplicate key.
  auto racing = write_index_entries(*other, "db", "coll", doc("{a: 5}"), {unique_a_}, 2);
  ASSERT_FALSE(racing);
  EXPECT_TRUE(racing.error().is<StorageError::WriteConflict>()) << racing.error().debug();
  // After a write conflict WiredTiger requires a rollback before the session can start another
  // transaction.
  ASSERT_TRUE(other->rollback_transaction());

  // Rolled back, the update leaves the old claim in place.
  ASSERT_TRUE(s().rollback_transaction());
  EXPECT_EQ(stored_claims(s()), (std::vector<StoredClaim>{{"a_1", ekey("1"), 1}}));

  // Committed, the new key is claimed for good and the old one is free.
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return update(session, "{a: 1}", "{a: 5}", 1, {unique_a_});
  }));
  // This transaction begins after the commit, so it sees the claim on 5 and the same write now
  // ends as a duplicate key.
  ASSERT_TRUE(other->begin_transaction());
  auto later = write_index_entries(*other, "db", "coll", doc("{a: 5}"), {unique_a_}, 2);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<StorageError::DuplicateKey>());
  ASSERT_TRUE(other->rollback_transaction());
  ASSERT_TRUE(insert("{a: 1}", 3, {unique_a_}));
}

TEST_F(UniqueClaimsTest, UpdateAcrossPartialFilterAndArrays) {
  const IndexDesc partial =
      desc("c_1", "{c: 1}", "{unique: true, partialFilterExpression: {p: true}}");
  ASSERT_TRUE(insert("{c: 1}", 1, {partial}));
  EXPECT_TRUE(stored_claims(s()).empty());
  // Moving into the filter takes the claim...
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    // c stays 1 in both updates, so comparing key values alone would show no change; whether each
    // document state passes the filter has to be compared too.
    return update(session, "{c: 1}", "{c: 1, p: true}", 1, {partial});
  }));
  EXPECT_EQ(stored_claims(s()), (std::vector<StoredClaim>{{"c_1", ekey("1"), 1}}));
  // ... moving out releases it.
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return update(session, "{c: 1, p: true}", "{c: 1}", 1, {partial});
  }));
  EXPECT_TRUE(stored_claims(s()).empty());

  // Starts with claims on 1, 2 and [1, 2]. The update keeps 2, drops 1 and [1, 2], and adds 3 and
  // [2, 3], because the whole array is a key of its own.
  ASSERT_TRUE(insert("{a: [1, 2]}", 2, {unique_a_}));
  ASSERT_TRUE(in_txn(s(), [&](morvalen_wt::Session& session) {
    return update(session, "{a: [1, 2]}", "{a: [2, 3]}", 2, {unique_a_});
  }));
  EXPECT_EQ(stored_claims(s()),
            (std::vector<StoredClaim>{
                {"a_1", ekey("2"), 2}, {"a_1", ekey("3"), 2}, {"a_1", ekey("[2, 3]"), 2}}));
}

}  // namespace
}  // namespace morvalen_storage
