/*
 * Checks how collection options are read, merged and logged, and how they drive capped eviction.
 * The first tests cover number conversion, the time-series flag, the options made up for the oplog
 * collection, and collMod with its oplog entry. The CappedTest part then writes documents and
 * calls enforce_capped_bounds in the same transaction, handing over the new documents' keys so
 * that they are spared, and commits or rolls back by the result. Its delete entries and images
 * pile up in the fixture across calls, so the counts in a test include earlier inserts.
 */
#include "morvalen_storage/coll_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../catalog_support.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/tables.h"
#include "morvalen_storage/unique_claims.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::CatalogTest;

// The names come in document order, which lets the tests tell a field replaced in place from one
// appended at the end.
std::vector<std::string> field_names(const BsonDocument& doc) {
  std::vector<std::string> names;
  for (const auto& [name, value] : doc) names.push_back(name);
  return names;
}

TEST(CappedBound, ReadsNumbersAsSigned64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    BsonValue value;
    std::optional<int64_t> bound;
  };
  // Doubles are cut toward zero, so -100.9 gives -100 and not -101. NaN becomes 0 and values out
  // of range stop at the nearest limit. 9223372036854775808.0 is 2^63, one above kMax, so it is
  // the smallest double that has to be clamped at the top. Values that are not numbers give no
  // bound, which is different from a bound of 0.
  const Case cases[] = {
      {int32_t{100}, 100},
      {int64_t{1} << 40, int64_t{1} << 40},
      {100.9, 100},
      {-100.9, -100},
      {std::nan(""), 0},
      {1e300, kMax},
      {9223372036854775808.0, kMax},
      {-1e300, kMin},
      {BsonValue("100"), std::nullopt},
      {BsonValue(true), std::nullopt},
      {BsonValue(morvalen_core::BsonNull{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_bound(&c.value), c.bound);
  // A null pointer stands for a field that is not in the options.
  EXPECT_EQ(capped_bound(nullptr), std::nullopt);
}

TEST(CappedBound, OnlyBooleanTrueCaps) {
  EXPECT_TRUE(options_capped({{"capped", true}}));
  EXPECT_FALSE(options_capped({{"capped", false}}));
  // A nonzero number does not count as true here.
  EXPECT_FALSE(options_capped({{"capped", int32_t{1}}}));
  EXPECT_FALSE(options_capped({}));
}

TEST(TimeseriesSuffix, ClockThenCounterBigEndian) {
  // The clock fills the first eight bytes, high byte first. Of the counter just the low 16 bits
  // fit, so 0x1234ABCD leaves AB CD and the 1234 is dropped.
  auto s = timeseries_suffix(0x0102030405060708ULL, 0x1234ABCD);
  EXPECT_EQ(s, (TimeseriesSuffix{1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD}));
}

TEST_F(CatalogTest, SuffixesTakenInARowDifferInTheCounterBytes) {
  auto a = store().timeseries_doc_suffix();
  auto b = store().timeseries_doc_suffix();
  // Bytes 8 and 9 are joined back into the 16-bit counter, high byte first, for both suffixes.
  EXPECT_EQ(((b[8] << 8) | b[9]) - ((a[8] << 8) | a[9]), 1);
  EXPECT_NE(a, b);
}

TEST_F(CatalogTest, TimeseriesIsThePresenceOfTheField) {
  // The value 0 is deliberate: the field's presence decides, not what it holds.
  ASSERT_TRUE(store().create_collection_with_options("db", "ts", {{"timeseries", 0}}));
  ASSERT_TRUE(store().create_collection("db", "plain"));
  auto s = session();
  EXPECT_EQ(Storage::is_timeseries(s, "db", "ts"), true);
  EXPECT_EQ(Storage::is_timeseries(s, "db", "plain"), false);
  EXPECT_EQ(Storage::is_timeseries(s, "db", "missing"), false);
}

TEST_F(CatalogTest, OplogCollectionOptionsAreMadeUpWhileTheOplogIsOn) {
  EXPECT_EQ(store().get_collection_options("db", "missing"), BsonDocument{});
  // The size follows the entry limit at 16384 bytes an entry: 100000 * 16384 = 1638400000, and
  // with a limit of 10 below, 163840.
  BsonDocument want{{"capped", true}, {"size", int64_t{1638400000}}, {"max", int64_t{100000}}};
  EXPECT_EQ(store().get_collection_options("local", "oplog.rs"), want);
  EXPECT_EQ(store().collection_is_capped("local", "oplog.rs"), true);
  store().set_oplog_max_entries(10);
  EXPECT_EQ(store().get_collection_options("local", "oplog.rs")->get("size")->as_int64(), 163840);

  store().set_oplog_enabled(false);
  // With the oplog off, the name is treated like a missing collection, which reads as empty
  // options rather than an error.
  EXPECT_EQ(store().get_collection_options("local", "oplog.rs"), BsonDocument{});
  EXPECT_EQ(store().collection_is_capped("local", "oplog.rs"), false);
}

TEST_F(CatalogTest, CappedTestReadsTheStoredFlag) {
  ASSERT_TRUE(store().create_collection_with_options("db", "yes", {{"capped", true}}));
  // Creation accepts the integer and stores it, but the collection does not become capped.
  ASSERT_TRUE(store().create_collection_with_options("db", "int", {{"capped", int32_t{1}}}));
  EXPECT_EQ(store().collection_is_capped("db", "yes"), true);
  EXPECT_EQ(store().collection_is_capped("db", "int"), false);
  EXPECT_EQ(store().collection_is_capped("db", "missing"), false);
}

TEST_F(CatalogTest, SetOptionsMergesInPlaceAndCreatesMissing) {
  ASSERT_TRUE(store().create_collection_with_options("db", "c", {{"capped", true}, {"size", 10}}));
  BsonDocument validator{{"a", BsonDocument{{"$gt", 1}}}};
  ASSERT_TRUE(store().set_collection_options("db", "c", {{"validator", validator}, {"size", 20}}));
  auto stored = store().get_collection_options("db", "c");
  ASSERT_TRUE(stored);
  // "size" gets its new value where it stood, while the new "validator" goes to the end, after the
  // UUID added at creation.
  EXPECT_EQ(field_names(*stored),
            (std::vector<std::string>{"capped", "size", "uuid", "validator"}));
  EXPECT_EQ(stored->get("size")->as_int32(), 20);
  // Remembered so that the last check is about growth: setting options on a missing collection
  // creates it without a log entry. It gets no UUID either, as its options are exactly what was
  // passed.
  const size_t logged = oplog().size();

  ASSERT_TRUE(store().set_collection_options("db", "new", {{"x", 1}}));
  EXPECT_EQ(store().collection_exists("db", "new"), true);
  EXPECT_EQ(store().get_collection_options("db", "new"), (BsonDocument{{"x", 1}}));
  EXPECT_EQ(oplog().size(), logged);
}

TEST_F(CatalogTest, CollModStoresChangesAndLogsPriorOptions) {
  ASSERT_TRUE(store().create_collection("db", "c"));
  BsonDocument b{{"b", 1}};
  ASSERT_TRUE(store().set_collection_options("db", "c", {{"validator", b}}));
  auto uuid = store().collection_uuid("db", "c");
  ASSERT_TRUE(uuid);

  BsonDocument a{{"a", 1}};
  auto r = store().coll_mod("db", "c", {{"validator", a}});
  ASSERT_TRUE(r) << r.error().debug();
  BsonValue ui = uuid_binary(*uuid);
  // The new validator replaces the old one whole; the two are not merged.
  EXPECT_EQ(store().get_collection_options("db", "c"),
            (BsonDocument{{"uuid", ui}, {"validator", a}}));

  auto entries = oplog();
  // Neither set_collection_options nor collection_uuid logged anything in between.
  ASSERT_EQ(entries.size(), 2u);  // create, collMod
  const BsonDocument& e = entries[1];
  EXPECT_EQ(field_names(e), (std::vector<std::string>{"op", "ns", "ui", "o", "o2", "ts", "wall"}));
  EXPECT_EQ(e.get("op")->as_string(), "c");
  EXPECT_EQ(e.get("ns")->as_string(), "db.$cmd");
  EXPECT_EQ(*e.get("ui"), ui);
  EXPECT_EQ(e.get("o")->as_document(), (BsonDocument{{"collMod", "c"}, {"validator", a}}));
  // "o" repeats the command with its changes, while "o2" keeps the full options from before it, so
  // the old validator can still be read from the log.
  EXPECT_EQ(
      e.get("o2")->as_document(),
      (BsonDocument{{"collectionOptions_old", BsonDocument{{"uuid", ui}, {"validator", b}}}}));
}

TEST_F(CatalogTest, CollModWithoutUuidAssignsOneAndPutsItFirstInPriorOptions) {
  // Creating with the oplog off leaves the collection without a UUID, so coll_mod has to assign
  // one.
  store().set_oplog_enabled(false);
  ASSERT_TRUE(store().create_collection_with_options("db", "c", {{"k", 1}}));
  store().set_oplog_enabled(true);
  ASSERT_TRUE(store().coll_mod("db", "c", {{"k", 2}}));
  auto stored = store().get_collection_options("db", "c");
  ASSERT_TRUE(stored);
  EXPECT_EQ(field_names(*stored), (std::vector<std::string>{"k", "uuid"}));
  auto entries = oplog();
  ASSERT_EQ(entries.size(), 1u);
  const BsonDocument& old =
      entries[0].get("o2")->as_document().get("collectionOptions_old")->as_document();
  // The stored options append the new UUID after "k", but the logged prior options show it first,
  // with the old value of "k".
  EXPECT_EQ(old, (BsonDocument{{"uuid", *stored->get("uuid")}, {"k", 1}}));
}

// Capped eviction against documents written as inserts write them.
class CappedTest : public CatalogTest {
 protected:
  // A document of exactly 40 BSON bytes, "pad" different for each id.
  static BsonDocument doc40(int32_t id) {
    // 4 bytes of length, 9 for _id, 26 for "pad" with its 16 characters, and 1 terminator make 40.
    // Ids from 0 to 25 end in a different letter, which the unique index on "pad" needs.
    return {{"_id", id}, {"pad", std::string(15, 'p') + static_cast<char>('a' + id)}};
  }

  // Writes the documents in one transaction and runs the eviction with
  // them protected, as one insert call would.
  std::expected<void, StorageError> insert_call(const std::vector<BsonDocument>& docs) {
    auto s = session();
    EXPECT_TRUE(s.begin_transaction());
    std::unordered_set<std::string> keys;
    // put_doc returns the key of the document it wrote, and the eviction below spares the
    // documents whose keys are in this set.
    for (const auto& d : docs) keys.insert(put_doc(s, "db", "cap", d, indexes_));
    auto r = store().enforce_capped_bounds(s, "db", "cap", keys, indexes_, want_oplog_, "db.cap",
                                           uuid_, entries_, images_);
    // Insert and eviction share one transaction, so a failed eviction takes the new documents back
    // as well. The error still goes to the caller.
    if (r) {
      EXPECT_TRUE(s.commit_transaction());
    } else {
      EXPECT_TRUE(s.rollback_transaction());
    }
    return r;
  }

  // The order matters to callers: scan order shows which document is oldest, and a document
  // evicted and inserted again moves to the end.
  std::vector<int32_t> ids() {
    auto s = session();
    auto docs = scan_docs(s, "db", "cap");
    EXPECT_TRUE(docs);
    std::vector<int32_t> out;
    for (const auto& d : *docs) {
      out.push_back(morvalen_core::decode_document(d.doc)->get("_id")->as_int32());
    }
    return out;
  }

  // The index name and key of every index entry of the collection.
  std::vector<std::pair<std::string, std::string>> index_entries() {
    // The whole table is read without a filter on the collection, which works because these tests
    // index documents of "cap" alone.
    auto s = session();
    auto c = s.open_cursor(kIndexEntriesTable);
    EXPECT_TRUE(c);
    std::vector<std::pair<std::string, std::string>> out;
    while (c->next().value_or(false)) {
      auto [db, coll, index, entry] = c->get_key_sssu().value();
      out.emplace_back(index, split_entry(entry).escaped_key);
    }
    return out;
  }

  // The number of unique-key claims held.
  size_t claims() {
    auto s = session();
    auto c = s.open_cursor(kUniqueKeysTable);
    EXPECT_TRUE(c);
    size_t n = 0;
    while (c->next().value_or(false)) ++n;
    return n;
  }

  // A unique index on "pad", so evictions have entries and claims to drop.
  std::vector<IndexDesc> indexes_{index_desc_of(
      IndexRow{"pad_1", BsonDocument{{"pad", int32_t{1}}}, BsonDocument{{"unique", true}}})};
  // Off by default, so that just the test of delete entries turns recording on.
  bool want_oplog_ = false;
  // Becomes the "ui" of the delete entries.
  std::optional<Uuid> uuid_;
  // Not cleared between calls, so a test sees the entries of all its inserts so far.
  std::vector<OplogEntry> entries_;
  // One slot for each recorded eviction, left empty when the collection does not keep images, so
  // that positions still match entries_.
  std::vector<std::optional<std::string>> images_;
};

TEST_F(CappedTest, SizeBoundEvictsOldest) {
  ASSERT_TRUE(
      store().create_collection_with_options("db", "cap", {{"capped", true}, {"size", 100}}));
  for (int32_t i = 1; i <= 3; ++i) ASSERT_TRUE(insert_call({doc40(i)}));
  // Two documents take 80 bytes and fit. The third makes 120, over 100, so document 1 goes and 80
  // remain.
  EXPECT_EQ(ids(), (std::vector<int32_t>{2, 3}));
  // The evicted document's index entry and unique claim went with it.
  auto entries = index_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(claims(), 2u);
  // Its natural-order row and claim went too: the same _id and "pad" can
  // be inserted again.
  auto again = insert_call({doc40(1)});
  ASSERT_TRUE(again) << again.error().debug();
  // The total reached 120 again, so document 2, by then the oldest, was evicted.
  EXPECT_EQ(ids(), (std::vector<int32_t>{3, 1}));
}

TEST_F(CappedTest, DocumentsOfTheCurrentCallAreNeverEvicted) {
  ASSERT_TRUE(store().create_collection_with_options("db", "cap", {{"capped", true}, {"max", 2}}));
  ASSERT_TRUE(insert_call({doc40(1), doc40(2), doc40(3)}));
  // Three documents stay in spite of the limit of 2, because all of them belong to this call. The
  // next insert makes four and then evicts 1 and 2, which brings the count back to the limit.
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(insert_call({doc40(4)}));
  EXPECT_EQ(ids(), (std::vector<int32_t>{3, 4}));
}

TEST_F(CappedTest, BoundsAsStoredDecideEviction) {
  struct Case {
    BsonDocument options;
    std::vector<int32_t> left;  // after inserting 1, 2, 3 one by one
  };
  // A "max" of 0 is a real limit, so every insert evicts all but its own document. A bound that is
  // not a number is ignored, and a capped collection without a usable bound evicts nothing.
  const Case cases[] = {
      {{{"capped", true}, {"max", 0}}, {3}},
      {{{"capped", true}, {"size", 100.9}}, {2, 3}},
      {{{"capped", int32_t{1}}, {"max", 1}}, {1, 2, 3}},
      {{{"capped", true}, {"max", "1"}}, {1, 2, 3}},
      {{{"capped", true}}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto s = session();
    ASSERT_TRUE(ensure_collection(s, "db", "cap", false));
    // Written straight to the row, which replaces the options left by the previous case.
    ASSERT_TRUE(write_coll_options(s, "db", "cap", c.options));
    for (int32_t i = 1; i <= 3; ++i) ASSERT_TRUE(insert_call({doc40(i)}));
    EXPECT_EQ(ids(), c.left);
    // Empty the collection for the next case.
    ASSERT_TRUE(write_coll_options(s, "db", "cap", {{"capped", true}, {"max", 0}}));
    // No documents means no protected keys, so a limit of 0 clears the collection.
    ASSERT_TRUE(insert_call({}));
    EXPECT_TRUE(ids().empty());
  }
}

TEST_F(CappedTest, EvictionsMakeDeleteEntriesWithImagesWhenRecorded) {
  ASSERT_TRUE(store().create_collection_with_options(
      "db", "cap",
      {{"capped", true},
       {"max", 1},
       {"changeStreamPreAndPostImages", BsonDocument{{"enabled", true}}}}));
  want_oplog_ = true;
  uuid_ = store().collection_uuid("db", "cap").value();
  ASSERT_TRUE(insert_call({doc40(1)}));
  ASSERT_TRUE(insert_call({doc40(2)}));
  // The first insert is within the limit of 1; the second evicts document 1, hence one entry.
  ASSERT_EQ(entries_.size(), 1u);
  auto e = morvalen_core::decode_document(entries_[0].encoded());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get("op")->as_string(), "d");
  EXPECT_EQ(e->get("ns")->as_string(), "db.cap");
  EXPECT_EQ(*e->get("ui"), BsonValue(uuid_binary(*uuid_)));
  EXPECT_EQ(e->get("o")->as_document(), (BsonDocument{{"_id", 1}}));
  EXPECT_EQ(e->get("o2")->as_document(), (BsonDocument{{"_id", 1}}));
  ASSERT_EQ(images_.size(), 1u);
  ASSERT_TRUE(images_[0]);
  // The entry itself carries just the _id, so the full document survives only in the image.
  EXPECT_EQ(morvalen_core::decode_document(*images_[0]).value(), doc40(1));

  // Without recorded images the slot is empty.
  ASSERT_TRUE(store().set_collection_options(
      "db", "cap", {{"changeStreamPreAndPostImages", BsonDocument{{"enabled", false}}}}));
  ASSERT_TRUE(insert_call({doc40(3)}));
  // The first image is still there from the earlier eviction, and the new slot follows it.
  ASSERT_EQ(images_.size(), 2u);
  EXPECT_FALSE(images_[1]);
}

TEST_F(CappedTest, FailedEvictionRollsTheInsertBack) {
  ASSERT_TRUE(store().create_collection_with_options("db", "cap", {{"capped", true}, {"max", 1}}));
  {
    // An oldest record whose document does not decode.
    auto s = session();
    auto key = id_key(int32_t{0});
    // The natural-order row is written first because it yields the record id under which the
    // document is stored.
    auto record_id = write_nat_entry(store().oplog_state(), s, "db", "cap", *key);
    ASSERT_TRUE(record_id);
    auto c = s.open_cursor(doc_table_for("db", "cap"));
    ASSERT_TRUE(c);
    c->set_key_ssq("db", "cap", *record_id);
    // The frame around the key is well formed and only the document inside is not BSON, so the
    // failure comes when the eviction decodes it.
    c->set_value_u(frame_doc_value(*key, "junk"));
    ASSERT_TRUE(c->insert());
  }
  // With the broken record the count is 2, over the limit of 1, and that record is the oldest.
  auto r = insert_call({doc40(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Bson>());
  auto s = session();
  // scan_docs hands back raw bytes, whereas ids() would try to decode the broken document.
  auto docs = scan_docs(s, "db", "cap");
  ASSERT_TRUE(docs);
  // What remains is the broken record. Document 1 is gone, and so is its index entry, as the empty
  // table below shows.
  EXPECT_EQ(docs->size(), 1u);
  EXPECT_TRUE(index_entries().empty());
}

}  // namespace
}  // namespace morvalen_storage
