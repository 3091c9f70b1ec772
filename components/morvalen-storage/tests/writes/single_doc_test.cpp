/*
 * Exercises the store's writes of one document at a time and checks what each call leaves behind.
 * Shell-style text is turned into BSON, handed to a store opened in a temporary directory, and the
 * outcome is read back through lookups by id, collection scans and the oplog. Many cases therefore
 * check two things at once: the returned value or error, and the stored rows and log entries,
 * which must agree with it. The later tests cover point reads, rollback, the profile collection,
 * user records, collection metadata and value formatting. Store calls mostly return an expected
 * around a bool or optional, so a leading `*` separates "no error" from "found" or "changed".
 */
#include "morvalen_storage/single_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../index/index_fixture.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/user_records.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::doc;
using testing::val;

// Gives each test its own store and directory. Exact sequence numbers and entry counts can be
// asserted because no other test writes to the same oplog.
class SingleDocTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::open_store(dir_.path(), testing::test_options()); }

  Storage& store() { return *store_; }

  // Encodes the fields in the order the text gives them, which matters to the tests that compare
  // stored bytes with the caller's.
  std::string bytes(std::string_view shell) { return morvalen_core::encode_document(doc(shell)); }

  // For documents that must exist: both the error and the empty result are test failures here.
  // Tests of absent ids call find_by_id directly.
  BsonDocument stored(std::string_view coll, std::string_view id) {
    auto found = store().find_by_id("db", coll, val(id));
    EXPECT_TRUE(found) << found.error().debug();
    EXPECT_TRUE(*found);
    return *morvalen_core::decode_document(**found);
  }

  // Every visible oplog entry, decoded.
  std::vector<BsonDocument> oplog() {
    std::vector<BsonDocument> out;
    auto entries = store().read_oplog(1, 1000);
    EXPECT_TRUE(entries) << entries.error().debug();
    for (const auto& [seq, entry] : *entries) out.push_back(*morvalen_core::decode_document(entry));
    return out;
  }

  // A unique index "email_1" on {email: 1} of db.users.
  void unique_email_index() {
    // Writes the collection and index rows straight through a session. The tests call this before
    // their first insert, so the index is already there when documents arrive.
    auto s = store().conn().open_session();
    ASSERT_TRUE(s);
    testing::put_collection(*s, "db", "users");
    testing::put_index_row(*s, "db", "users", "email_1", "{email: 1}",
                           "{unique: true, entryFormat: 3}");
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // the store before the directory is removed.
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

// The generated id sits in two different places: first in the stored document, last in the logged
// one. Code reading either must look it up by name, not by position.
TEST_F(SingleDocTest, InsertWithoutIdGeneratesOneAtTheFrontAndLogsItLast) {
  auto key = store().insert_one("db", "c", bytes("{a: 1, b: 'x'}"));
  ASSERT_TRUE(key) << key.error().debug();
  auto docs = store().scan_collection("db", "c");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  BsonDocument d = *morvalen_core::decode_document(docs->front());
  ASSERT_EQ(d.at(0).first, "_id");
  ASSERT_TRUE(d.at(0).second.get_if<morvalen_core::ObjectId>());
  // The returned key is the encoded form of the generated id, so a caller can tell which document
  // was written.
  EXPECT_EQ(*key, *id_key(d.at(0).second));

  auto entries = oplog();
  ASSERT_EQ(entries.size(), 1u);
  const BsonDocument& o = entries[0].get("o")->as_document();
  EXPECT_EQ(o.at(0).first, "a");
  EXPECT_EQ(o.at(2).first, "_id");
  EXPECT_EQ(o.at(2).second, d.at(0).second);
  EXPECT_EQ(*entries[0].get("op"), val("'i'"));
  EXPECT_EQ(*entries[0].get("ns"), val("'db.c'"));
  // "o2" carries the id alone, and it must be the very id that was stored.
  EXPECT_EQ(entries[0].get("o2")->as_document(), BsonDocument({{"_id", d.at(0).second}}));

  // The same bytes again make another document.
  auto again = store().insert_one("db", "c", bytes("{a: 1, b: 'x'}"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *key);
}

// A document that starts with _id is stored byte for byte; one with _id further back is rewritten
// with it in front. {b: 2, _id: 2} is stored as {_id: 2, b: 2}.
TEST_F(SingleDocTest, StoredBytesKeepTheCallersFormOnlyWhenIdLeads) {
  std::string leading = bytes("{_id: 1, b: 2}");
  ASSERT_TRUE(store().insert_one("db", "c", leading));
  std::string trailing = bytes("{b: 2, _id: 2}");
  ASSERT_TRUE(store().insert_one("db", "c", trailing));
  auto docs = store().scan_collection("db", "c");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], leading);
  EXPECT_EQ((*docs)[1], bytes("{_id: 2, b: 2}"));
  // The entry's "o" keeps the caller's order.
  auto entries = oplog();
  EXPECT_EQ(entries[1].get("o")->as_document(), doc("{b: 2, _id: 2}"));
}

TEST_F(SingleDocTest, DocumentSizeLimit) {
  // {_id: 1, s: "..."}: 4 + (1+4+4) + (1+2+4+n+1) + 1 bytes.
  auto sized = [](size_t total, int id) {
    BsonDocument d;
    d.append("_id", id);
    // The fixed parts add up to 4 + 9 + 8 + 1 = 22 bytes, so a string of total - 22 characters
    // gives exactly the wanted size. For 16777216 bytes that is 16777194 characters.
    d.append("s", std::string(total - 22, 'x'));
    std::string out = morvalen_core::encode_document(d);
    EXPECT_EQ(out.size(), total);
    return out;
  };
  // The limit is inclusive: a document of exactly the maximum size is accepted, and one more byte
  // is refused.
  EXPECT_TRUE(store().insert_one("db", "big", sized(kMaxDocumentBytes, 1)));
  auto too_big = store().insert_one("db", "big", sized(kMaxDocumentBytes + 1, 2));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(),
            "object to insert too large. size in bytes: 16777217, max size: 16777216");
  // A replacement is held to the same limit, and the old document stays.
  auto replaced = store().replace_by_id("db", "big", val("1"), sized(kMaxDocumentBytes + 1, 9));
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is<StorageError::DocumentTooLarge>());
  // The string length identifies the first document: it is the one built at exactly the limit, so
  // the refused replacement left it alone.
  EXPECT_EQ(stored("big", "1").get("s")->as_string().size(), kMaxDocumentBytes - 22);
}

TEST_F(SingleDocTest, DuplicatesAndUnsupportedIds) {
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 1}")));
  auto dup = store().insert_one("db", "c", bytes("{_id: 1, x: 1}"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateId>());
  EXPECT_EQ(dup.error().text(), "duplicate _id");

  // Passed without bytes(), so the store receives plain text instead of an encoded document and
  // must answer with a Bson error.
  auto bad = store().insert_one("db", "c", "not bson");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());

  // Nothing of the failed inserts stays.
  EXPECT_EQ(store().scan_collection("db", "c")->size(), 1u);
  // One successful insert and two failed ones leave a single entry: a refused write must not
  // appear in the log either.
  EXPECT_EQ(oplog().size(), 1u);
}

TEST_F(SingleDocTest, UniqueIndexIsCheckedBeforeTheId) {
  unique_email_index();
  ASSERT_TRUE(store().insert_one("db", "users", bytes("{_id: 1, email: 'a@x'}")));
  // This document clashes on both _id and email. Getting DuplicateKey instead of DuplicateId shows
  // which check comes first, and callers see that difference in the error text.
  auto dup = store().insert_one("db", "users", bytes("{_id: 1, email: 'a@x'}"));
  ASSERT_FALSE(dup);
  ASSERT_TRUE(dup.error().is<StorageError::DuplicateKey>());
  EXPECT_EQ(dup.error().text(), "E11000 duplicate key error on index email_1");
  // The conflict carries the index pattern and the clashing value as documents, so a caller need
  // not parse the message.
  const UniqueConflict& conflict = *dup.error().get_if<StorageError::DuplicateKey>()->conflict;
  EXPECT_EQ(conflict.key_pattern, doc("{email: 1}"));
  EXPECT_EQ(conflict.key_value, doc("{email: 'a@x'}"));
}

// A unique claim has to follow the document through a replacement: the old key is released, the
// new one taken, and a refused replacement does neither.
TEST_F(SingleDocTest, ReplaceMovesTheUniqueClaimsWithTheDocument) {
  unique_email_index();
  ASSERT_TRUE(store().insert_one("db", "users", bytes("{_id: 1, email: 'a@x'}")));
  ASSERT_TRUE(store().insert_one("db", "users", bytes("{_id: 2, email: 'b@x'}")));
  // Taking another document's key is refused and changes nothing.
  auto taken = store().replace_by_id("db", "users", val("1"), bytes("{email: 'b@x'}"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StorageError::DuplicateKey>());
  EXPECT_EQ(stored("users", "1"), doc("{_id: 1, email: 'a@x'}"));

  auto moved = store().replace_by_id("db", "users", val("1"), bytes("{email: 'c@x'}"));
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_TRUE(*moved);
  // The old key is free again, the new one is held.
  EXPECT_TRUE(store().insert_one("db", "users", bytes("{_id: 3, email: 'a@x'}")));
  auto held = store().insert_one("db", "users", bytes("{_id: 4, email: 'c@x'}"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is<StorageError::DuplicateKey>());
  // Looking up by the new email must give the replaced document once, with _id 1 supplied by the
  // store since the replacement had none.
  auto found = store().find_matching("db", "users", doc("{email: 'c@x'}"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(*morvalen_core::decode_document(found->front()), doc("{_id: 1, email: 'c@x'}"));
}

TEST_F(SingleDocTest, ReplaceSetsTheGivenIdInPlaceOrAddsIt) {
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 7, a: 1}")));
  // The id argument wins over the one in the replacement: _id 99 is overwritten with 7, so the
  // document stays reachable under its own id.
  ASSERT_TRUE(*store().replace_by_id("db", "c", val("7"), bytes("{b: 1, _id: 99}")));
  EXPECT_EQ(stored("c", "7"), doc("{_id: 7, b: 1}"));
  ASSERT_TRUE(*store().replace_by_id("db", "c", val("7"), bytes("{c: 1}")));
  EXPECT_EQ(stored("c", "7"), doc("{_id: 7, c: 1}"));
  auto entries = oplog();
  // One insert and two replacements make three entries, so index 2 is the second replacement. Its
  // "o" is the whole new document with the id filled in.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(*entries[2].get("op"), val("'u'"));
  EXPECT_EQ(entries[2].get("o")->as_document(), doc("{_id: 7, c: 1}"));
  // The record keeps its place.
  EXPECT_EQ(store().scan_collection("db", "c")->size(), 1u);
}

TEST_F(SingleDocTest, MissingIdsFindNothingAndLogNothing) {
  ASSERT_TRUE(store().create_collection("db", "c"));
  // Taken after the collection is created, so that anything the creation itself logs is not
  // counted against the calls below.
  size_t before = oplog().size();
  EXPECT_EQ(*store().find_by_id("db", "c", val("1")), std::nullopt);
  // The inner false means that no document had this id. A missing id is an ordinary answer, not an
  // error, and the same holds for a missing collection.
  EXPECT_FALSE(*store().replace_by_id("db", "c", val("1"), bytes("{a: 1}")));
  EXPECT_FALSE(*store().delete_by_id("db", "c", val("1")));
  EXPECT_EQ(*store().find_by_id("db", "nowhere", val("1")), std::nullopt);
  EXPECT_EQ(oplog().size(), before);
  EXPECT_TRUE(store().scan_collection("db", "nowhere")->empty());
}

TEST_F(SingleDocTest, DeleteRemovesEverythingAndRecordsPreImagesOnlyWhenEnabled) {
  struct Case {
    const char* options;
    bool image;
  };
  // The second case uses the number 1 where the first has true: pre-images are switched on by the
  // boolean, and a merely truthy value leaves them off.
  for (const Case& c : {Case{"{changeStreamPreAndPostImages: {enabled: true}}", true},
                        Case{"{changeStreamPreAndPostImages: {enabled: 1}}", false}}) {
    SCOPED_TRACE(c.options);
    ASSERT_TRUE(store().set_collection_options("db", "d", doc(c.options)));
    ASSERT_TRUE(store().insert_one("db", "d", bytes("{_id: 'k', v: 1}")));
    ASSERT_TRUE(*store().delete_by_id("db", "d", val("'k'")));
    EXPECT_EQ(*store().find_by_id("db", "d", val("'k'")), std::nullopt);
    auto entries = store().read_oplog(1, 1000);
    ASSERT_TRUE(entries);
    // The delete was the last write, so the newest entry is its own. The sequence number is kept
    // because the pre-image is looked up by it.
    const auto& [seq, entry] = entries->back();
    BsonDocument d = *morvalen_core::decode_document(entry);
    EXPECT_EQ(*d.get("op"), val("'d'"));
    EXPECT_EQ(d.get("o")->as_document(), doc("{_id: 'k'}"));
    auto image = store().read_preimage(seq);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->has_value(), c.image);
    if (c.image) {
      EXPECT_EQ(**image, bytes("{_id: 'k', v: 1}"));
    }
    // The natural-order row went too: the same _id inserts again.
    ASSERT_TRUE(store().insert_one("db", "d", bytes("{_id: 'k'}")));
    // Both cases share one collection, so the document is removed again to let the next round
    // insert 'k' afresh.
    ASSERT_TRUE(*store().delete_by_id("db", "d", val("'k'")));
  }
}

TEST_F(SingleDocTest, WithTheOplogOffNothingIsLoggedAndNoUuidMinted) {
  store().set_oplog_enabled(false);
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 1}")));
  ASSERT_TRUE(*store().replace_by_id("db", "c", val("1"), bytes("{a: 1}")));
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 2}")));
  // With this delete the test has covered insert, replace and delete while logging is off.
  ASSERT_TRUE(*store().delete_by_id("db", "c", val("2")));
  store().set_oplog_enabled(true);
  EXPECT_TRUE(oplog().empty());
  // The tail is still 0 after logging is back on, so the unlogged writes used up no sequence
  // numbers.
  EXPECT_EQ(store().oplog_tail_seq(), 0);
  EXPECT_FALSE(store().get_collection_options("db", "c")->contains("uuid"));
  EXPECT_EQ(stored("c", "1"), doc("{_id: 1, a: 1}"));
}

TEST_F(SingleDocTest, TimeseriesIdsRepeatAndAreNotFoundById) {
  ASSERT_TRUE(store().set_collection_options("db", "ts", doc("{timeseries: {timeField: 't'}}")));
  auto first = store().insert_one("db", "ts", bytes("{_id: 1}"));
  auto second = store().insert_one("db", "ts", bytes("{_id: 1}"));
  ASSERT_TRUE(first && second);
  // The key of a time-series document is the id key plus a fixed-length suffix. That suffix lets
  // two documents with _id 1 live side by side under different keys.
  EXPECT_EQ(first->size(), id_key(val("1"))->size() + kTimeseriesSuffixBytes);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(store().scan_collection("db", "ts")->size(), 2u);
  // Both rows show up in the scan, yet lookup and delete by id report nothing found instead of
  // picking one of them.
  EXPECT_EQ(*store().find_by_id("db", "ts", val("1")), std::nullopt);
  EXPECT_FALSE(*store().delete_by_id("db", "ts", val("1")));
}

// A read of one `_id` by point searches answers exactly what the general
// read does, and declines every filter or namespace of another kind.
TEST_F(SingleDocTest, PointReadByIdAgreesWithTheGeneralRead) {
  for (const char* d :
       {"{_id: 1, a: 1}", "{_id: 2.0, a: 2}", "{_id: 'x', a: 3}", "{_id: {k: 1}, a: 4}"}) {
    ASSERT_TRUE(store().insert_one("db", "c", bytes(d)));
  }
  ASSERT_TRUE(store().set_collection_options("db", "ts", doc("{timeseries: {timeField: 't'}}")));
  ASSERT_TRUE(store().insert_one("db", "ts", bytes("{_id: 1}")));
  struct Case {
    const char* coll;
    const char* filter;
    bool served;
  };
  const Case cases[] = {
      {"c", "{_id: 1}", true},
      {"c", "{_id: 1.0}", true},
      {"c", "{_id: 2}", true},
      {"c", "{_id: {$eq: 'x'}}", true},
      {"c", "{_id: {$in: [1]}}", true},
      {"c", "{_id: 9}", true},
      {"nowhere", "{_id: 1}", true},
      {"c", "{_id: {k: 1}}", false},
      {"c", "{_id: {$in: [1, 2]}}", false},
      {"c", "{_id: {$gt: 0}}", false},
      {"c", "{_id: 1, a: 1}", false},
      {"c", "{a: 1}", false},
      {"c", "{}", false},
      {"ts", "{_id: 1}", false},
  };
  const BsonDocument no_vars;
  for (const Case& c : cases) {
    const BsonDocument filter = doc(c.filter);
    // The result has three outcomes: an error, an empty optional when the filter is declined, and
    // a list of documents when it is served. The list may be empty, as for {_id: 9} or the
    // collection that does not exist.
    auto got = find_by_id_point(store(), "db", c.coll, filter, no_vars);
    ASSERT_TRUE(got) << c.filter << ": " << got.error().debug();
    ASSERT_EQ(got->has_value(), c.served) << c.coll << " " << c.filter;
    // A declined filter carries no answer to compare; the caller is expected to use the general
    // read.
    if (!c.served) continue;
    // The general read takes the point path for these filters itself: the
    // natural scan is the answer to compare with.
    auto general =
        store().find_matching_with("db", c.coll, filter, std::nullopt,
                                   Hint::by_pattern(doc("{$natural: 1}")), nullptr, no_vars);
    ASSERT_TRUE(general) << general.error().debug();
    EXPECT_EQ(**got, *general) << c.coll << " " << c.filter;
  }
  if (store().oplog_enabled()) {
    // The oplog namespace is declined even for a plain _id filter that an ordinary collection
    // would serve.
    auto oplog = find_by_id_point(store(), "local", "oplog.rs", doc("{_id: 1}"), no_vars);
    ASSERT_TRUE(oplog);
    EXPECT_FALSE(oplog->has_value());
  }
}

TEST_F(SingleDocTest, UserTransactionRollbackUndoesTheWrites) {
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 1}")));
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  // Store calls made inside the callback join this transaction, so the insert, the lookup and the
  // delete below are undone together.
  auto r = store().with_user_transaction(*txn, [&]() -> std::expected<bool, StorageError> {
    if (auto k = store().insert_one("db", "c", bytes("{_id: 2}")); !k) {
      return std::unexpected(k.error());
    }
    // The transaction sees its own insert.
    auto found = store().find_by_id("db", "c", val("2"));
    // Checks the error first and the optional second: a lookup that succeeds but finds nothing
    // must fail the callback as well.
    if (!found || !*found) return std::unexpected(StorageError::internal("not visible"));
    return store().delete_by_id("db", "c", val("1"));
  });
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(store().rollback_user_transaction(*txn));
  EXPECT_TRUE(*store().find_by_id("db", "c", val("1")));
  EXPECT_EQ(*store().find_by_id("db", "c", val("2")), std::nullopt);
}

TEST_F(SingleDocTest, ProfileCollectionIsCreatedCappedOnce) {
  auto options = [&] {
    BsonDocument o = *store().get_collection_options("db", "system.profile");
    // The uuid is minted by the store, so it is taken out before comparing with fixed text.
    o.remove("uuid");
    return o;
  };
  ASSERT_TRUE(store().ensure_profile_collection("db", 10485760));
  EXPECT_EQ(options(), doc("{capped: true, size: NumberLong(10485760)}"));
  // A second call with another size succeeds but changes nothing: the size stays at 10485760, not
  // 5.
  ASSERT_TRUE(store().ensure_profile_collection("db", 5));
  EXPECT_EQ(options(), doc("{capped: true, size: NumberLong(10485760)}"));
  // An existing uncapped one is left as it is.
  ASSERT_TRUE(store().create_collection("other", "system.profile"));
  ASSERT_TRUE(store().ensure_profile_collection("other", 1));
  EXPECT_FALSE(*store().collection_is_capped("other", "system.profile"));
}

TEST_F(SingleDocTest, RecordListingsAreCappedAtAThousand) {
  // Creates 1005 users, u0000 to u1004, five more than a listing may return.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(*store().add_user("db", fmt::format("u{:04}", i), bytes("{x: 1}"), false));
  }
  // Adding a name that is already taken returns false and keeps the first record, as the next line
  // confirms.
  EXPECT_FALSE(*store().add_user("db", "u0000", bytes("{x: 2}"), false));
  EXPECT_EQ(**store().get_user("db", "u0000"), bytes("{x: 1}"));
  // A limit of 0 means no limit of the caller's own, and 5000 is above the cap; both are cut to
  // 1000.
  for (uint64_t limit : {0, 5000})
    EXPECT_EQ(store().list_users(std::nullopt, 0, limit)->size(), 1000u);
  // Skipping 1000 of 1005 leaves 5, so records past the cap can still be reached by paging.
  EXPECT_EQ(store().list_users("db", 1000, 100)->size(), 5u);
  EXPECT_TRUE(store().list_roles(std::nullopt, 0, 100)->empty());
  EXPECT_TRUE(*store().drop_user("db", "u0000"));
  EXPECT_FALSE(*store().drop_user("db", "u0000"));
}

TEST_F(SingleDocTest, OplogTailAndExplain) {
  EXPECT_EQ(store().oplog_tail_seq(), 0);
  ASSERT_TRUE(store().insert_one("db", "c", bytes("{_id: 1}")));
  // The first logged write gets sequence 1, and creating the collection along the way takes no
  // number of its own.
  EXPECT_EQ(store().oplog_tail_seq(), 1);
  auto plan = store().explain_plan("db", "c", doc("{a: 1}"));
  ASSERT_TRUE(plan);
  // With no index on the field there is no plan to report, which is an empty optional and not an
  // error.
  EXPECT_EQ(*plan, std::nullopt);
}

TEST(CollMeta, ReadsUuidTimeseriesAndImages) {
  morvalen_wt::testing::TempDir dir;
  auto store = testing::open_store(dir.path(), testing::test_options());
  auto s = store->conn().open_session();
  ASSERT_TRUE(s);
  // An unknown collection gives metadata with everything unset, so callers need no separate
  // existence check.
  auto missing = coll_meta(*s, "db", "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->uuid || missing->timeseries || missing->pre_post_images);

  ASSERT_TRUE(store->set_collection_options(
      "db", "c", doc("{timeseries: null, changeStreamPreAndPostImages: {enabled: true}}")));
  auto meta = coll_meta(*s, "db", "c");
  ASSERT_TRUE(meta);
  // The option was set to null, yet the collection counts as time-series: it is the presence of
  // the field that decides, not its value.
  EXPECT_TRUE(meta->timeseries);
  EXPECT_TRUE(meta->pre_post_images);
  // Setting options mints no uuid; that is left to meta_uuid below.
  EXPECT_FALSE(meta->uuid);
  // Minted once, then read back.
  auto uuid = meta_uuid(*s, "db", "c", meta->uuid);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(coll_meta(*s, "db", "c")->uuid, *uuid);
  Uuid known{};
  // A uuid the caller already holds is handed back unchanged.
  EXPECT_EQ(*meta_uuid(*s, "db", "c", known), known);
}

TEST(ShellValue, Forms) {
  struct Case {
    BsonValue value;
    const char* text;
  };
  // A whole double keeps ".0", so 5.0 cannot be mistaken for an integer. Large and tiny doubles
  // are written out without an exponent, 64-bit integers get no wrapper, and a quote inside a
  // string is not escaped: a"b becomes "a"b". The text is for display and cannot always be parsed
  // back.
  const Case cases[] = {
      {BsonValue(5.0), "5.0"},
      {BsonValue(1e21), "1000000000000000000000.0"},
      {BsonValue(2.5), "2.5"},
      {BsonValue(1.5e-7), "0.00000015"},
      {BsonValue(std::nan("")), "NaN"},
      {BsonValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {BsonValue("a\"b"), "\"a\"b\""},
      {BsonValue(true), "true"},
      {BsonValue(morvalen_core::BsonNull{}), "null"},
      {BsonValue(int32_t{-7}), "-7"},
      {BsonValue(int64_t{1} << 40), "1099511627776"},
      {val("ObjectId('0123456789abcdef01234567')"), "ObjectId('0123456789abcdef01234567')"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_value(c.value), c.text);
}

}  // namespace
}  // namespace morvalen_storage
