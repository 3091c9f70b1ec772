/*
 * Exercises batch inserts from the cut into chunks to parts of one batch written side by side. A
 * batch goes in as encoded documents, and the call ends either in one error for the whole call or
 * in a pair: the number of documents stored and the write errors for the refused ones. The tests
 * then read the collection back in natural order and compare documents, record rows, index
 * entries, claims and oplog entries with what a single writer would leave. All store tests share a
 * fixture that supplies the store and database name, and a derived one adds helpers for large
 * numbered batches. Steps inside a test build on the state left by earlier steps, so their order
 * matters.
 */
#include "morvalen_storage/inserts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "writes_fixture.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The expected error for a repeat of `_id` 1 at position 1 of a batch into db.coll. Position and
// namespace are both part of the text, so a test on another collection has to spell out its own.
const BsonDocument kDupOne = doc(
    "{index: 1, code: 11000, errmsg: 'E11000 duplicate key error collection: db.coll index: _id_ "
    "dup key: { _id: 1 }', keyPattern: {_id: 1}, keyValue: {_id: 1}}");

// A chunk closes at 1000 documents or before the document that would take it past 4 MiB. Two of 3
// MiB make 6 MiB, so each goes alone; two of 2 MiB make exactly 4 MiB and stay together, and one
// byte more starts a new chunk. A document over the bound still gets a chunk of its own.
TEST(StoreInsertChunks, CutByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> chunk_sizes;
  };
  const size_t mib = 1024 * 1024;
  const std::vector<Case> cases = {
      {"2500 small", std::vector<size_t>(2500, 20), {1000, 1000, 500}},
      {"three of 3 MiB", {3 * mib, 3 * mib, 3 * mib}, {1, 1, 1}},
      {"one of 10 MiB", {10 * mib}, {1}},
      {"exactly 4 MiB together", {2 * mib, 2 * mib, 1}, {2, 1}},
      {"large one after small", {10, 10 * mib, 10}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> docs;
    for (size_t n : c.sizes) docs.emplace_back(n, 'x');
    // The sizes of the chunks a batch is cut into.
    auto chunks = [](const auto& batch) {
      std::vector<size_t> sizes;
      // The loop has no step of its own: it ends only because `insert_chunk_end` returns a
      // position past `start`, even when the first document alone exceeds the byte bound.
      for (size_t start = 0; start < batch.size();) {
        size_t end = insert_chunk_end(batch, start);
        sizes.push_back(end - start);
        start = end;
      }
      return sizes;
    };
    EXPECT_EQ(chunks(docs), c.chunk_sizes) << c.name;
    // Views of the same documents are cut alike.
    const std::vector<std::string_view> views(docs.begin(), docs.end());
    EXPECT_EQ(chunks(views), c.chunk_sizes) << c.name;
  }
}

TEST(StoreInsertWriteErrors, Documents) {
  // 16777217 is one byte over the 16 MiB limit. The first argument is the document's position in
  // the batch and comes back as `index`.
  EXPECT_EQ(debug_string(too_large_write_error(4, 16777217)),
            debug_string(doc("{index: 4, code: 10334, errmsg: 'object to insert too large. size "
                             "in bytes: 16777217, max size: 16777216'}")));
  // The type of the id shows in the message: an int32 prints as 1, while a double prints as 1.0,
  // as the numeric duplicates test expects.
  EXPECT_EQ(debug_string(duplicate_id_write_error(1, "db.coll", BsonValue(int32_t{1}))),
            debug_string(kDupOne));
}

class StoreInsertTest : public WritesTest {};

TEST_F(StoreInsertTest, OrderedStopsAtFirstDuplicateUnorderedGoesOn) {
  // The third document is valid, but in ordered mode nothing after the refused one is tried, so
  // only one of three is stored.
  auto ordered = ins("coll", {"{_id: 1}", "{_id: 1}", "{_id: 2}"}, true);
  ASSERT_TRUE(ordered) << ordered.error().debug();
  EXPECT_EQ(ordered->first, 1u);
  ASSERT_EQ(ordered->second.size(), 1u);
  EXPECT_EQ(debug_string(ordered->second[0]), debug_string(kDupOne));
  EXPECT_EQ(texts("coll"), (Strings{text("{_id: 1}")}));

  auto unordered = ins("coll2", {"{_id: 1}", "{_id: 1}", "{_id: 2}"}, false);
  ASSERT_TRUE(unordered) << unordered.error().debug();
  EXPECT_EQ(unordered->first, 2u);
  // The same batch without order still gives one error, and `_id` 2, which stands after the
  // duplicate, is stored.
  ASSERT_EQ(unordered->second.size(), 1u);
  EXPECT_EQ(debug_string(unordered->second[0]),
            debug_string(doc("{index: 1, code: 11000, errmsg: 'E11000 duplicate key error "
                             "collection: db.coll2 index: _id_ dup key: { _id: 1 }', keyPattern: "
                             "{_id: 1}, keyValue: {_id: 1}}")));
  EXPECT_EQ(texts("coll2"), (Strings{text("{_id: 1}"), text("{_id: 2}")}));
}

// Natural order is the order documents went in, whatever a batch refused
// or left out: a batch that stopped, one that went on past a duplicate and
// a lone document after them.
TEST_F(StoreInsertTest, NaturalOrderFollowsInsertsAcrossRefusedDocuments) {
  // 9 and 5 go in, the second 9 ends the batch, and 4 is never tried. The ids are deliberately out
  // of numeric order, so a scan sorted by `_id` would not pass for natural order.
  auto stopped = ins("c", {"{_id: 9}", "{_id: 5}", "{_id: 9}", "{_id: 4}"}, true);
  ASSERT_TRUE(stopped) << stopped.error().debug();
  EXPECT_EQ(stopped->first, 2u);
  // Here 5 repeats a document of the previous batch, so 3, 2 and 8 are stored and follow 9 and 5.
  auto went_on = ins("c", {"{_id: 3}", "{_id: 5}", "{_id: 2}", "{_id: 8}"}, false);
  ASSERT_TRUE(went_on) << went_on.error().debug();
  EXPECT_EQ(went_on->first, 3u);
  ins_ok("c", {"{_id: 1}"});
  EXPECT_EQ(texts("c"), (Strings{text("{_id: 9}"), text("{_id: 5}"), text("{_id: 3}"),
                                 text("{_id: 2}"), text("{_id: 8}"), text("{_id: 1}")}));
}

// Documents handed as views of one buffer, over several chunks: stored,
// refused and counted as the same documents handed as strings of their own.
TEST_F(StoreInsertTest, ViewsOfOneBufferStoreAsOwnStrings) {
  std::string buffer;
  // Offsets are kept instead of views while the buffer grows, because appending may move its
  // storage and leave earlier views dangling.
  std::vector<size_t> ends;
  for (int32_t i = 0; i < 2500; ++i) {
    // The 1500th repeats an earlier `_id`; odd ones carry `_id` last.
    const int32_t id = i == 1500 ? 7 : i;
    BsonDocument d =
        i % 2 == 0 ? BsonDocument{{"_id", id}, {"a", i}} : BsonDocument{{"a", i}, {"_id", id}};
    buffer += morvalen_core::encode_document(d);
    ends.push_back(buffer.size());
  }
  std::vector<std::string_view> views;
  std::vector<std::string> strings;
  // `begin = ends[k++]` reads the end of the document just handled and only then advances `k`.
  // With documents of 21 bytes, `ends` starts 21, 42, and the second view begins at 21 with length
  // 42 - 21.
  for (size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++]) {
    views.push_back(std::string_view(buffer).substr(begin, ends[k] - begin));
    strings.emplace_back(views.back());
  }
  for (const bool ordered : {true, false}) {
    const std::string a = ordered ? "views_ordered" : "views_unordered";
    const std::string b = ordered ? "strings_ordered" : "strings_unordered";
    auto by_views = store().insert_views(db_, a, views, ordered);
    auto by_strings = store().insert(db_, b, strings, ordered);
    ASSERT_TRUE(by_views) << by_views.error().debug();
    ASSERT_TRUE(by_strings) << by_strings.error().debug();
    // Ordered mode keeps positions 0 to 1499 and stops; unordered mode loses only the repeat, 2500
    // - 1.
    EXPECT_EQ(by_views->first, ordered ? 1500u : 2499u);
    EXPECT_EQ(by_views->first, by_strings->first);
    ASSERT_EQ(by_views->second.size(), 1u);
    // Position 1500 lies beyond the first chunk of 1000, so the reported index has to count from
    // the start of the batch and not of its chunk.
    EXPECT_EQ(by_views->second[0].get("index")->as_int32(), 1500);
    EXPECT_EQ(texts(a), texts(b)) << ordered;
  }
}

TEST_F(StoreInsertTest, IdPlacementAndNumericDuplicates) {
  // The double 1.0 equals the stored integer 1, so the last document is a duplicate although the
  // BSON types differ.
  auto r = ins("c", {"{a: 1, _id: 3}", "{a: 2}", "{_id: 1}", "{_id: 1.0}"}, false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->first, 3u);
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].get("index")->as_int32(), 3);
  // The message quotes the id of the refused document, 1.0, not the 1 that is already stored.
  EXPECT_EQ(r->second[0].get("errmsg")->as_string(),
            "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1.0 }");
  auto stored = docs("c");
  ASSERT_EQ(stored.size(), 3u);
  // An `_id` given later in the document is moved to the front before it is stored.
  EXPECT_EQ(debug_string(stored[0]), text("{_id: 3, a: 1}"));
  // The document sent without an `_id` received a generated ObjectId, also placed first.
  EXPECT_EQ(stored[1].begin()->first, "_id");
  EXPECT_EQ(stored[1].begin()->second.type(), morvalen_core::BsonType::kObjectId);
  EXPECT_EQ(stored[1].get("a")->as_int32(), 2);
}

TEST_F(StoreInsertTest, DocumentSizeLimit) {
  store().set_oplog_enabled(false);
  // {_id: 1, s: <n bytes>} is n + 22 bytes of BSON.
  auto sized = [](size_t total) {
    // The 22 bytes are 4 for the length, 9 for the `_id` element, 8 for the `s` element without
    // its characters, and 1 for the terminator. `total` must be at least 22, or the unsigned
    // subtraction wraps.
    return morvalen_core::encode_document(
        BsonDocument{{"_id", int32_t{1}}, {"s", std::string(total - 22, 'x')}});
  };
  std::vector<std::string> batch;
  batch.push_back(sized(kMaxDocumentBytes));
  ASSERT_EQ(batch[0].size(), kMaxDocumentBytes);
  // The move leaves `batch` in an unspecified state, which is why it is cleared before it is
  // filled again.
  auto ok = store().insert(db_, "big", std::move(batch), true);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->first, 1u);
  EXPECT_TRUE(ok->second.empty());

  // Over the limit, with an `_id` that also repeats: the size decides.
  batch.clear();
  batch.push_back(sized(kMaxDocumentBytes + 1));
  auto refused = store().insert(db_, "big", std::move(batch), true);
  // An oversized document is a write error inside a successful result, not an error of the call.
  ASSERT_TRUE(refused) << refused.error().debug();
  EXPECT_EQ(refused->first, 0u);
  ASSERT_EQ(refused->second.size(), 1u);
  EXPECT_EQ(debug_string(refused->second[0]),
            debug_string(too_large_write_error(0, kMaxDocumentBytes + 1)));
  EXPECT_EQ(nat_rows("big"), 1u);
}

TEST_F(StoreInsertTest, UniqueIndexConflicts) {
  add_index("u", "a_1", "{a: 1}", "{entryFormat: 3, unique: true}");
  ins_ok("u", {"{_id: 1, a: 5}"});
  // Taken after the setup insert, so the difference checked below counts only the record ids used
  // by the next batch.
  const int64_t next_before = store().oplog_state().next_nat_seq;
  // A unique-key repeat, then a document repeating both `_id` and the key:
  // the unique index is reported for both, and no record id is taken.
  auto r = ins("u", {"{_id: 2, a: 5}", "{_id: 1, a: 5}", "{_id: 3, a: 6}"}, false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->first, 1u);
  ASSERT_EQ(r->second.size(), 2u);
  const BsonDocument want =
      doc("{index: 0, code: 11000, errmsg: 'E11000 duplicate key error collection: db.u index: a_1 "
          "dup key: { a: 5 }', keyPattern: {a: 1}, keyValue: {a: 5}}");
  EXPECT_EQ(debug_string(r->second[0]), debug_string(want));
  // This document repeats `_id` 1 as well, yet its message is the one for a_1, the same text as
  // for the first document.
  EXPECT_EQ(r->second[1].get("index")->as_int32(), 1);
  EXPECT_EQ(r->second[1].get("errmsg")->as_string(), want.get("errmsg")->as_string());
  EXPECT_EQ(nat_rows("u"), 2u);
  // Three documents were sent and one was stored, so the sequence moves by one and refusals leave
  // no gaps.
  EXPECT_EQ(store().oplog_state().next_nat_seq, next_before + 1);

  // Inside one batch the second holder of a key is refused too.
  auto same = ins("u", {"{_id: 10, a: 7}", "{_id: 11, a: 7}"}, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, 1u);
  ASSERT_EQ(same->second.size(), 1u);
  EXPECT_EQ(same->second[0].get("index")->as_int32(), 1);
}

TEST_F(StoreInsertTest, IndexEntriesClaimsAndMultikey) {
  add_index("ix", "a_1", "{a: 1}", "{entryFormat: 3, unique: true}");
  add_index("ix", "b_1", "{b: 1}");
  ins_ok("ix", {"{_id: 1, a: 1, b: [1, 2]}", "{_id: 2, a: 2, b: 3}"});
  auto s = fresh();
  // Two documents and one unique index beside `_id` give two claims. Claims made for b_1, which is
  // not unique, would raise the total.
  EXPECT_EQ(stored_claims(s).size(), 2u);
  size_t a_entries = 0;
  size_t b_entries = 0;
  for (const auto& e : stored_entries(s, db_, "ix")) {
    if (e.index == "a_1") ++a_entries;
    if (e.index == "b_1") ++b_entries;
  }
  EXPECT_EQ(a_entries, 2u);
  // The array [1, 2] gives one entry for each element and the plain 3 gives another, so three is
  // the least; the check leaves room for more.
  EXPECT_GE(b_entries, 3u);
  // One document with an array in `b` is enough to mark b_1 as multikey, while a_1 has seen only
  // single values.
  EXPECT_TRUE(store().index_is_multikey(db_, "ix", "b_1"));
  EXPECT_FALSE(store().index_is_multikey(db_, "ix", "a_1"));
  // Matches `_id` 1 through the second element of its array.
  auto found = store().find_matching(db_, "ix", doc("{b: 2}"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(StoreInsertTest, MissingCollectionAndEmptyBatchRegister) {
  // An empty batch succeeds with nothing stored, but it still creates the collection.
  auto empty = ins("e", {});
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(empty->first, 0u);
  EXPECT_TRUE(empty->second.empty());
  EXPECT_TRUE(store().collection_exists(db_, "e").value());
  ins_ok("n", {"{_id: 1}"});
  EXPECT_TRUE(store().collection_exists(db_, "n").value());
}

TEST_F(StoreInsertTest, FailedChunkRollsBackButEarlierChunksStay) {
  store().set_oplog_enabled(false);
  std::vector<std::string> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back(morvalen_core::encode_document(BsonDocument{{"_id", int32_t{i}}}));
  }
  // A BSON document whose header says 5 bytes but whose last byte is 1 where the terminating 0
  // belongs. The explicit length is needed because the literal contains zero bytes, at which a
  // plain C string would end.
  batch[1500] = std::string("\x05\x00\x00\x00\x01", 5);
  auto r = store().insert(db_, "chunks", std::move(batch), false);
  // Unordered mode passes over duplicates only; malformed bytes end the call with an error, and no
  // count of stored documents is returned.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Bson>()) << r.error().debug();
  // The first chunk makes the collection alone; the chunks after it may be
  // smaller, side by side. What stays is the run of documents before the
  // failed chunk.
  const auto stored = docs("chunks");
  // Positions 0 to 999 form the first chunk and must survive. The bad document is at 1500, so at
  // most the 1500 before it can remain.
  EXPECT_GE(stored.size(), 1000u);
  EXPECT_LE(stored.size(), 1500u);
  EXPECT_EQ(nat_rows("chunks"), stored.size());
  // The ids must run from 0 without a gap: a later chunk may not survive an earlier one that
  // failed.
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].get("_id")->as_int32(), static_cast<int32_t>(i));
  }
}

TEST_F(StoreInsertTest, UnsupportedIdFailsTheCall) {
  // An unsupported `_id` fails the whole call even in unordered mode. The valid first document is
  // not kept, and the collection is not created either.
  auto r = ins("bad", {"{_id: 1}", "{_id: undefined}"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::UnsupportedId>()) << r.error().debug();
  EXPECT_EQ(nat_rows("bad"), 0u);
  EXPECT_FALSE(store().collection_exists(db_, "bad").value());
}

// A time series collection does not enforce unique ids, so both documents with `_id` 1 are stored,
// each with its own record row.
TEST_F(StoreInsertTest, TimeseriesKeepsRepeatedIds) {
  ASSERT_TRUE(
      store().create_collection_with_options(db_, "ts", doc("{timeseries: {timeField: 't'}}")));
  ins_ok("ts", {"{_id: 1, t: 1}", "{_id: 1, t: 2}"});
  EXPECT_EQ(texts("ts"), (Strings{text("{_id: 1, t: 1}"), text("{_id: 1, t: 2}")}));
  EXPECT_EQ(nat_rows("ts"), 2u);
}

TEST_F(StoreInsertTest, OplogInsertEntries) {
  // Sent with `_id` last: the logged document must show the stored form with `_id` first, while
  // `o2` carries the `_id` alone.
  ins_ok("log", {"{a: 1, _id: 7}"});
  auto entries = crud_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, "i");
  EXPECT_EQ(debug_string(entries[0].o), text("{_id: 7, a: 1}"));
  EXPECT_EQ(debug_string(entries[0].o2), text("{_id: 7}"));
  EXPECT_TRUE(entries[0].has_ui);

  // The insert made while the oplog is off is never logged afterwards, so the count stays at one
  // once it is on again.
  store().set_oplog_enabled(false);
  ins_ok("log", {"{_id: 8}"});
  store().set_oplog_enabled(true);
  EXPECT_EQ(crud_entries().size(), 1u);
}

TEST_F(StoreInsertTest, OplogInsertEntriesAsync) {
  // True reopens the store with the async oplog, where the entries must still follow the batch
  // order.
  reopen(true);
  ins_ok("log", {"{_id: 1}", "{_id: 2}"});
  auto entries = crud_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(debug_string(entries[1].o), text("{_id: 2}"));
}

TEST_F(StoreInsertTest, CappedTrimsAsEachDocumentIsInserted) {
  ASSERT_TRUE(store().create_collection_with_options(db_, "cap", doc("{capped: true, max: 2}")));
  ins_ok("cap", {"{_id: 1}"});
  ins_ok("cap", {"{_id: 2}"});
  ins_ok("cap", {"{_id: 3}"});
  EXPECT_EQ(texts("cap"), (Strings{text("{_id: 2}"), text("{_id: 3}")}));
  // One call of three keeps its newest two, as three calls would.
  ins_ok("cap", {"{_id: 4}", "{_id: 5}", "{_id: 6}"});
  EXPECT_EQ(texts("cap"), (Strings{text("{_id: 5}"), text("{_id: 6}")}));
  // Evictions are logged as deletes, oldest first. With max 2, inserting 3 evicts 1, 4 evicts 2, 5
  // evicts 3 and 6 evicts 4; the last is logged although 4 arrived in the same call.
  Strings deleted;
  for (const auto& e : crud_entries()) {
    if (e.op == "d") deleted.push_back(debug_string(e.o));
  }
  EXPECT_EQ(deleted,
            (Strings{text("{_id: 1}"), text("{_id: 2}"), text("{_id: 3}"), text("{_id: 4}")}));
  EXPECT_EQ(nat_rows("cap"), 2u);

  // Across chunks, and with a document alone over the size bound kept.
  ASSERT_TRUE(store().create_collection_with_options(db_, "many", doc("{capped: true, max: 3}")));
  // 1005 documents exceed one chunk of 1000, so trimming has to reach documents written by an
  // earlier chunk of the call.
  std::vector<std::string> batch;
  for (int i = 0; i < 1005; ++i) batch.push_back("{_id: " + std::to_string(i) + "}");
  ins_ok("many", std::vector<std::string_view>(batch.begin(), batch.end()));
  EXPECT_EQ(texts("many"),
            (Strings{text("{_id: 1002}"), text("{_id: 1003}"), text("{_id: 1004}")}));
  // An _id evicted earlier in the same call may come back.
  ASSERT_TRUE(store().create_collection_with_options(db_, "one", doc("{capped: true, max: 1}")));
  // With max 1, `_id` 2 evicts the first document before the third is checked, so the returning
  // `_id` 1 is no duplicate. Trimming only at the end of the call would refuse it.
  ins_ok("one", {"{_id: 1, v: 'a'}", "{_id: 2}", "{_id: 1, v: 'b'}"});
  EXPECT_EQ(texts("one"), (Strings{text("{_id: 1, v: 'b'}")}));
  EXPECT_EQ(nat_rows("one"), 1u);
  ASSERT_TRUE(store().create_collection_with_options(db_, "tiny", doc("{capped: true, size: 20}")));
  // The pad alone fills the 20 bytes allowed, so each document is over the bound by itself. The
  // newest is kept all the same, and the collection does not end up empty.
  ins_ok("tiny",
         {"{_id: 1, pad: 'xxxxxxxxxxxxxxxxxxxx'}", "{_id: 2, pad: 'yyyyyyyyyyyyyyyyyyyy'}"});
  EXPECT_EQ(texts("tiny"), (Strings{text("{_id: 2, pad: 'yyyyyyyyyyyyyyyyyyyy'}")}));
}

TEST_F(StoreInsertTest, InsideUserTransactionCommitsWithIt) {
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn);
  auto r = store().with_user_transaction(*txn, [&] { return ins("tx", {"{_id: 1}", "{_id: 2}"}); });
  ASSERT_TRUE(r) << r.error().debug();
  // The count is reported while the transaction is still open; the rollback below takes both
  // documents away again.
  EXPECT_EQ(r->first, 2u);
  ASSERT_TRUE(store().rollback_user_transaction(*txn));
  EXPECT_TRUE(docs("tx").empty());

  auto txn2 = store().begin_user_transaction();
  ASSERT_TRUE(txn2);
  auto r2 = store().with_user_transaction(*txn2, [&] { return ins("tx", {"{_id: 3}"}); });
  ASSERT_TRUE(r2);
  ASSERT_TRUE(store().commit_user_transaction(*txn2));
  EXPECT_EQ(texts("tx"), (Strings{text("{_id: 3}")}));
}

// Batches large enough to go in parts side by side, into collections that
// exist and have no unique index beside `_id`.
class StoreInsertPartsTest : public StoreInsertTest {
 protected:
  // Ids run from `first`, while `k` cycles through 0 to 6 by position, whatever `first` is.
  static std::vector<std::string> numbered(int n, int32_t first = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(morvalen_core::encode_document(
          BsonDocument{{"_id", int32_t{first + i}}, {"k", int32_t{i % 7}}}));
    }
    return out;
  }
  static std::vector<int32_t> ids_of(const std::vector<BsonDocument>& ds) {
    std::vector<int32_t> out;
    for (const auto& d : ds) out.push_back(d.get("_id")->as_int32());
    return out;
  }
};

TEST_F(StoreInsertPartsTest, KeepTheBatchOrderInRecordsIndexesAndOplog) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async oplog" : "oplog in the transaction");
    reopen(async);
    // Each pass has its own collection and looks only at log entries past `logged_before`, so the
    // passes do not count each other's writes.
    const std::string coll = async ? "order_async" : "order";
    add_index(coll, "k_1", "{k: 1}");
    // Kept from here on, so that the batch's notes keep it.
    ASSERT_EQ(store().count_all_documents(db_, coll).value_or(99), 0u);
    const size_t logged_before = crud_entries().size();
    auto r = store().insert(db_, coll, numbered(3000), true);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->first, 3000u);
    EXPECT_TRUE(r->second.empty());

    std::vector<int32_t> want(3000);
    for (int i = 0; i < 3000; ++i) want[i] = i;
    EXPECT_EQ(ids_of(docs(coll)), want);
    EXPECT_EQ(nat_rows(coll), 3000u);
    auto by_k = store().find_matching(db_, coll, doc("{k: 3}"));
    ASSERT_TRUE(by_k);
    // 3000 is 428 * 7 + 4, so the values 0 to 3 of `k` occur 429 times and 4 to 6 occur 428 times.
    EXPECT_EQ(by_k->size(), 429u);
    auto counted = store().count_all_documents(db_, coll);
    ASSERT_TRUE(counted) << counted.error().debug();
    EXPECT_EQ(*counted, 3000u);

    std::vector<int32_t> logged;
    int64_t last_seq = 0;
    const auto entries = crud_entries();
    for (size_t i = logged_before; i < entries.size(); ++i) {
      // Sequence numbers must rise strictly over the whole batch, even where its parts were
      // written side by side.
      EXPECT_GT(entries[i].seq, last_seq);
      last_seq = entries[i].seq;
      logged.push_back(entries[i].o.get("_id")->as_int32());
    }
    // The sizes must agree first, since the loop below indexes both vectors by the same position.
    ASSERT_EQ(logged.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(logged[i], want[i]) << i;
  }
}

TEST_F(StoreInsertPartsTest, DuplicatesAnywhereReportAsOneWriterWould) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> repeats;  // (position, id it repeats)
    bool ordered;
  };
  // 1000 documents go in chunks of about 333: these repeat an id of the
  // same chunk, of an earlier chunk, of one already stored, or several.
  const std::vector<Case> cases = {
      {"same chunk, ordered", {{20, 10}}, true},
      {"earlier chunk, ordered", {{900, 100}}, true},
      {"earlier chunk, unordered", {{900, 100}}, false},
      {"stored before, ordered", {{500, -1}}, true},
      {"several, unordered", {{400, 1}, {401, 399}, {999, 998}, {700, -1}}, false},
      {"several, ordered", {{999, 998}, {401, 399}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string coll = "dups" + std::to_string(n++);
    ins_ok(coll, {"{_id: -1}"});
    std::vector<int32_t> ids(1000);
    for (int i = 0; i < 1000; ++i) ids[i] = i;
    // The repeated id replaces the one at that position: {900, 100} puts 100 there, and id 900 is
    // not in the batch at all. The -1 stands for the document stored beforehand.
    for (auto [pos, id] : c.repeats) ids[pos] = id;
    std::vector<std::string> batch;
    for (int32_t id : ids)
      batch.push_back(morvalen_core::encode_document(BsonDocument{{"_id", id}}));
    // The answer of one writer taking the documents in turn.
    std::set<int32_t> seen{-1};
    std::vector<int32_t> want_ids{-1};
    std::vector<int32_t> want_errors;
    for (int i = 0; i < 1000; ++i) {
      // `insert` reports false for an id already seen. In the last case the repeats are listed
      // with 999 first, but position 401 comes first in the batch and is the only error expected.
      if (!seen.insert(ids[i]).second) {
        want_errors.push_back(i);
        if (c.ordered) break;
        continue;
      }
      want_ids.push_back(ids[i]);
    }

    auto r = store().insert(db_, coll, std::move(batch), c.ordered);
    ASSERT_TRUE(r) << r.error().debug();
    // The -1 in `want_ids` was stored before the call and is not counted. With the repeat at
    // position 20 in ordered mode, `want_ids` holds -1 and 0 to 19, so 20 is expected.
    EXPECT_EQ(r->first, want_ids.size() - 1);
    std::vector<int32_t> got_errors;
    for (const auto& e : r->second) {
      got_errors.push_back(e.get("index")->as_int32());
      EXPECT_EQ(e.get("code")->as_int32(), kDuplicateKeyCode);
    }
    // Errors must come in order of position, whichever part found them: 400, 401, 700, 999 for the
    // unordered case with several.
    EXPECT_EQ(got_errors, want_errors);
    EXPECT_EQ(ids_of(docs(coll)), want_ids);
    EXPECT_EQ(nat_rows(coll), want_ids.size());
  }
}

TEST_F(StoreInsertPartsTest, BatchWaitsForATransactionHoldingOneOfItsIds) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const std::string coll = commit ? "held_commit" : "held_rollback";
    ins_ok(coll, {"{_id: -1}"});
    auto txn = store().begin_user_transaction();
    ASSERT_TRUE(txn);
    // Leaves `_id` 600 written but uncommitted, so whether the batch's own 600 is a duplicate
    // depends on how this transaction ends.
    auto held = store().with_user_transaction(*txn, [&] { return ins(coll, {"{_id: 600}"}); });
    ASSERT_TRUE(held) << held.error().debug();

    // Written by the writer thread and read only after the join, so it needs no lock.
    std::expected<std::pair<uint64_t, std::vector<BsonDocument>>, StorageError> r;
    std::thread writer([&] { r = store().insert(db_, coll, numbered(1000), false); });
    // Gives the writer time to run into the held id. A writer that starts late still gets the same
    // results, since it then finds 600 either committed or gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (commit) {
      ASSERT_TRUE(store().commit_user_transaction(*txn));
    } else {
      ASSERT_TRUE(store().rollback_user_transaction(*txn));
    }
    writer.join();
    ASSERT_TRUE(r) << r.error().debug();
    // After a commit, 600 belongs to the transaction and the batch adds the other 999; after a
    // rollback all 1000 are its own.
    EXPECT_EQ(r->first, commit ? 999u : 1000u);
    ASSERT_EQ(r->second.size(), commit ? 1u : 0u);
    if (commit) {
      EXPECT_EQ(r->second[0].get("index")->as_int32(), 600);
    }
    // The total is 1001 both ways: -1, 600 from the transaction and 999 from the batch, or -1 and
    // the full 1000.
    EXPECT_EQ(docs(coll).size(), 1001u);
    EXPECT_EQ(nat_rows(coll), 1001u);
  }
}

}  // namespace
}  // namespace morvalen_storage::testing
