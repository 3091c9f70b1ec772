/*
 * Tests change streams end to end against an in-memory store, mostly through dispatch. A test
 * scripts oplog entries by sequence number, opens a stream with an aggregate whose first stage is
 * $changeStream, then reads on with getMore. The store records the arguments of each poll, so a
 * test can check both what reached the client and where the read began. Resume tokens tie the two
 * together: the helpers build them from a sequence number and the checks turn them back into one.
 * The cursor registry lives in the fixture, which is how a getMore finds the cursor an earlier
 * command opened.
 */
#include "morvalen_commands/change_stream_cursors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "../fake_storage.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands::changestream {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// Lowercase hex, two digits a byte, high half first: the byte 0x1f gives "1f". The loop variable
// is unsigned so that bytes from 0x80 up shift to an index within kDigits instead of a negative
// one.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Undoes the hex and decodes the document inside a token. Yields nullopt when _data is missing or
// not a string, has an odd number of digits, holds a character outside 0-9 and a-f (uppercase is
// refused too), or does not decode as a document.
std::optional<BsonDocument> token_inner(const BsonDocument& token) {
  const BsonValue* data = token.get("_data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  std::string bytes;
  const std::string& hex = data->as_string();
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto doc = morvalen_core::decode_document(bytes);
  return doc ? std::optional<BsonDocument>(*doc) : std::nullopt;
}

// A token in the store's format: {_data: hex of {s, t, n, k[, f][, i]}}.
BsonDocument make_token(int64_t seq, int32_t fragment = 0, bool invalidate = false) {
  // The sequence doubles as the timestamp's increment, which matches seq_for_timestamp below: time
  // {1, 7} and token 7 both name entry 7.
  BsonDocument inner{{"s", seq},
                     {"t", BsonTimestamp{1, static_cast<uint32_t>(seq)}},
                     {"n", "db.c"},
                     {"k", BsonDocument{}}};
  // Both marks are left out when unset, so the token of a whole event has no "f" and its fragment
  // reads as 0.
  if (fragment > 0) inner.append("f", fragment);
  if (invalidate) inner.append("i", true);
  return BsonDocument{{"_data", hex_of(morvalen_core::encode_document(inner))}};
}

// The in-memory store with a scripted oplog of change events: each entry
// has a sequence number and the events its poll yields.
class StreamStorage : public testing::FakeStorage {
 public:
  // One oplog entry, which may yield several events under one sequence, as the fragments of a
  // split event do. With invalidates set, the poll adds an invalidate event after the entry's own
  // events and stops there. A fatal message is looked at first, so the events of such an entry are
  // not returned.
  struct Entry {
    std::vector<BsonDocument> events;
    bool invalidates = false;
    std::optional<std::string> fatal;
  };

  // An insert-like event at `seq`; its `_id` is the token of `seq`.
  void add(int64_t seq, BsonDocument extra = {}) {
    // Adding twice at one sequence puts both events in the same entry, and the fields of extra
    // follow the two fixed ones.
    BsonDocument event{{"_id", make_token(seq)}, {"operationType", "insert"}};
    for (auto& [k, v] : extra) event.append(k, v);
    entries[seq].events.push_back(std::move(event));
  }

  // Reads entries strictly after the given position, in sequence order. The limit counts entries,
  // not events, so an entry with three fragments uses up one. The returned position is that of the
  // last entry looked at, or the given one when nothing was there, so an empty poll leaves the
  // reader in place.
  Result<storage::ChangeStreamPoll> change_stream_poll(const storage::ChangeStreamScope& scope,
                                                       const storage::ChangeStreamOptions& options,
                                                       Sequence after, uint64_t limit) override {
    // Recorded before the failure check, so a refused poll counts in polls as well.
    polls.push_back({scope, options, after, limit});
    if (fail_polls) return std::unexpected(unsupported());
    storage::ChangeStreamPoll poll;
    poll.position = after;
    uint64_t read = 0;
    // The position is capped at the int64 maximum before the cast. Without the cap a larger one
    // would turn negative and the read would start over at the first entry.
    for (auto it = entries.upper_bound(
             static_cast<int64_t>(std::min<Sequence>(after, std::numeric_limits<int64_t>::max())));
         it != entries.end() && read < limit; ++it, ++read) {
      poll.position = static_cast<Sequence>(it->first);
      // Events gathered from earlier entries stay in the poll next to the message, so the caller
      // gets both in one result.
      if (it->second.fatal) {
        poll.fatal_message = it->second.fatal;
        return poll;
      }
      for (const auto& e : it->second.events) {
        poll.events.push_back(morvalen_core::encode_document(e));
      }
      if (it->second.invalidates) {
        // The invalidate event has the same sequence as the entry that caused it; only the "i"
        // mark in its token tells the two apart.
        poll.events.push_back(morvalen_core::encode_document(BsonDocument{
            {"_id", make_token(it->first, 0, true)}, {"operationType", "invalidate"}}));
        poll.invalidated = true;
        return poll;
      }
    }
    return poll;
  }
  Sequence oplog_tail_seq() override { return tail; }
  Sequence oplog_floor_seq() override { return floor; }
  Sequence seq_for_timestamp(BsonTimestamp ts) override { return ts.increment; }
  // A token that cannot be read or has no "t" gives nullopt. A readable one whose "s" is missing
  // or not an int64 gives 0, and a negative "s" is raised to 0, so -4 becomes 0 instead of
  // wrapping to a huge position.
  std::optional<Sequence> resume_token_seq(const BsonDocument& token) override {
    auto inner = token_inner(token);
    if (!inner || !inner->contains("t")) return std::nullopt;
    const BsonValue* s = inner->get("s");
    return s && s->is_int64() ? static_cast<Sequence>(std::max<int64_t>(s->as_int64(), 0)) : 0;
  }
  bool resume_token_from_invalidate(const BsonDocument& token) override {
    auto inner = token_inner(token);
    return inner && inner->contains("i");
  }
  // Returns the encoded token document, with the hex of the inner document already inside it, not
  // the bare hex string. The zero timestamp is there because resume_token_seq refuses a token
  // without "t".
  std::string high_water_mark_token(Sequence position) override {
    BsonDocument inner{{"s", static_cast<int64_t>(position)},
                       {"t", BsonTimestamp{0, 0}},
                       {"n", ""},
                       {"k", BsonDocument{}}};
    return morvalen_core::encode_document(
        BsonDocument{{"_data", hex_of(morvalen_core::encode_document(inner))}});
  }

  struct Poll {
    storage::ChangeStreamScope scope;
    storage::ChangeStreamOptions options;
    Sequence after;
    uint64_t limit;
  };
  // Ordered by sequence, which the upper_bound in the poll relies on. Tests also write entries
  // directly when add is not enough.
  std::map<int64_t, Entry> entries;
  // The arguments of each poll in call order; back() belongs to the command just run if that
  // command polled at all.
  std::vector<Poll> polls;
  Sequence tail = 0;
  Sequence floor = 0;
  bool fail_polls = false;
};

class ChangeStreamTest : public ::testing::Test {
 protected:
  // The replica set name has to be set here, since a context without one has its change streams
  // refused.
  ChangeStreamTest() {
    ctx_.db = "db";
    ctx_.repl_set_name = "morvalen";
    ctx_.storage = store_;
    ctx_.cursors = cursors_;
  }

  // Clears the batch of the previous command first, so that next_batch cannot return documents
  // left over from it.
  BsonDocument run(const BsonDocument& body) {
    ctx_.pending.reset();
    return dispatch(body, ctx_);
  }
  // Places the options in the $changeStream stage and the later stages behind it. Fields of extra
  // replace those of the same name, so an extra {cursor: {batchSize: 0}} takes the place of the
  // empty cursor document. A coll of 1 instead of a name watches the whole database.
  BsonDocument watch(BsonValue coll = "c", BsonDocument options = {}, BsonArray later = {},
                     BsonDocument extra = {}) {
    BsonArray pipeline{BsonDocument{{"$changeStream", std::move(options)}}};
    for (auto& s : later) pipeline.push_back(std::move(s));
    BsonDocument body{{"aggregate", std::move(coll)},
                      {"pipeline", std::move(pipeline)},
                      {"cursor", BsonDocument{}}};
    for (const auto& [k, v] : extra) body.set(k, v);
    return run(body);
  }
  BsonDocument get_more(int64_t id, std::string coll = "c", BsonDocument extra = {}) {
    BsonDocument body{{"getMore", id}, {"collection", std::move(coll)}, {"maxTimeMS", 0}};
    for (const auto& [k, v] : extra) body.set(k, v);
    return run(body);
  }

  // The reply must hold a cursor document, so check for success first, and it must outlive the
  // returned reference.
  static const BsonDocument& cursor_of(const BsonDocument& reply) {
    return reply.get("cursor")->as_document();
  }
  static int64_t id_of(const BsonDocument& reply) { return cursor_of(reply).get("id")->as_int64(); }
  std::vector<BsonDocument> first_batch(const BsonDocument& reply) {
    std::vector<BsonDocument> out;
    for (const auto& v : cursor_of(reply).get("firstBatch")->as_array()) {
      out.push_back(v.as_document());
    }
    return out;
  }
  // Documents of a getMore are read from the context's pending batch, not from the reply. No
  // pending batch and an empty one both give an empty vector here.
  std::vector<BsonDocument> next_batch() {
    std::vector<BsonDocument> out;
    if (!ctx_.pending) return out;
    for (const auto& raw : ctx_.pending->docs) out.push_back(*morvalen_core::decode_document(raw));
    return out;
  }
  // Reduces events to the sequences in their tokens, which lets a test compare a whole batch in
  // one line. Each event must still have its _id.
  static std::vector<int64_t> seqs(const std::vector<BsonDocument>& events) {
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(cursors::token_seq(*e.get("_id")));
    return out;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with the next statement.
  static void expect_ok(const BsonDocument& reply) {
    ASSERT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  }
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    // Stops here on a reply without a code, because the lines below dereference the error fields
    // directly.
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }

  // Shared with the context, so entries and settings changed after a stream is opened are seen by
  // its next getMore.
  std::shared_ptr<StreamStorage> store_ = std::make_shared<StreamStorage>();
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();
  CommandContext ctx_;
};

TEST_F(ChangeStreamTest, OpensAtTheTailAndDeliversLaterEvents) {
  store_->add(1);
  store_->tail = 1;
  BsonDocument reply = watch();
  expect_ok(reply);
  EXPECT_EQ(reply.at(0).first, "cursor");
  EXPECT_EQ(reply.at(1).first, "ok");
  const BsonDocument& cursor = cursor_of(reply);
  ASSERT_EQ(cursor.size(), 4u);
  EXPECT_EQ(cursor.at(0).first, "firstBatch");
  EXPECT_EQ(cursor.at(1).first, "id");
  EXPECT_EQ(cursor.at(2).first, "ns");
  EXPECT_EQ(cursor.at(3).first, "postBatchResumeToken");
  EXPECT_TRUE(first_batch(reply).empty());
  EXPECT_EQ(cursor.get("ns")->as_string(), "db.c");
  const int64_t id = id_of(reply);
  EXPECT_NE(id, 0);
  EXPECT_EQ(cursors::token_seq(*cursor.get("postBatchResumeToken")), 1);

  // Look at this reference before running another command: the next poll appends to the vector and
  // may move its elements.
  const auto& poll = store_->polls.front();
  EXPECT_EQ(poll.after, 1u);
  EXPECT_EQ(poll.limit, kPollLimit);
  EXPECT_EQ(std::get<storage::CollectionScope>(poll.scope).coll, "c");
  EXPECT_EQ(poll.options.full_document, "default");
  EXPECT_EQ(poll.options.full_document_before_change, "off");
  EXPECT_FALSE(poll.options.show_expanded_events);
  EXPECT_FALSE(poll.options.split_large_events);

  // The cursor stands at 1, so both new entries lie after it and come in one batch, and the token
  // moves on to 3.
  store_->add(2);
  store_->add(3);
  BsonDocument more = get_more(id);
  expect_ok(more);
  EXPECT_EQ(seqs(next_batch()), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(id_of(more), id);
  EXPECT_EQ(cursors::token_seq(*cursor_of(more).get("postBatchResumeToken")), 3);
}

TEST_F(ChangeStreamTest, ScopesAndNamespaces) {
  expect_ok(watch(1));
  EXPECT_EQ(std::get<storage::DatabaseScope>(store_->polls.back().scope).db, "db");
  BsonDocument cluster = watch(1, BsonDocument{{"allChangesForCluster", true}});
  expect_ok(cluster);
  EXPECT_TRUE(std::holds_alternative<storage::ClusterScope>(store_->polls.back().scope));
  EXPECT_EQ(cursor_of(cluster).get("ns")->as_string(), "db.$cmd.aggregate");
  // getMore names the collection "$cmd.aggregate".
  EXPECT_EQ(get_more(id_of(cluster), "$cmd.aggregate").get("ok")->as_double(), 1.0);
  // With a collection the cluster flag is ignored.
  expect_ok(watch("c", BsonDocument{{"allChangesForCluster", true}}));
  EXPECT_TRUE(std::holds_alternative<storage::CollectionScope>(store_->polls.back().scope));
}

TEST_F(ChangeStreamTest, OptionsReachThePoll) {
  // Splitting is asked for by a later pipeline stage, while the other three settings come from the
  // $changeStream document; all four must arrive in the poll's options.
  expect_ok(watch("c",
                  BsonDocument{{"fullDocument", "updateLookup"},
                               {"fullDocumentBeforeChange", "required"},
                               {"showExpandedEvents", true}},
                  BsonArray{BsonDocument{{"$changeStreamSplitLargeEvent", BsonDocument{}}}}));
  const auto& options = store_->polls.back().options;
  EXPECT_EQ(options.full_document, "updateLookup");
  EXPECT_EQ(options.full_document_before_change, "required");
  EXPECT_TRUE(options.show_expanded_events);
  EXPECT_TRUE(options.split_large_events);
  // A mode of another type reads as the default.
  expect_ok(watch("c", BsonDocument{{"fullDocument", 5}}));
  EXPECT_EQ(store_->polls.back().options.full_document, "default");
}

TEST_F(ChangeStreamTest, OpeningErrors) {
  // With the floor at 10, entry 10 is the oldest still held. Resuming after 5 would need entry 6,
  // which is gone. Resuming inside entry 9 after its first fragment needs entry 9 itself, which is
  // gone too, although a plain token of 9 still works.
  store_->floor = 10;
  struct Case {
    std::string name;
    BsonDocument options;
    BsonArray later;
    BsonDocument extra;
    int32_t code;
    std::string code_name;
    std::string errmsg;
  };
  const Case cases[] = {
      {"read concern",
       {},
       {},
       BsonDocument{{"readConcern", BsonDocument{{"level", "local"}}}},
       72,
       "InvalidOptions",
       "readConcern level 'local' is not supported for change streams; only 'majority' (or the "
       "default) is allowed"},
      {"invalidate token",
       BsonDocument{{"resumeAfter", make_token(20, 0, true)}},
       {},
       {},
       260,
       "InvalidResumeToken",
       "Attempting to resume a change stream using 'resumeAfter' is not allowed from an "
       "invalidate notification; use 'startAfter' instead"},
      {"bad token",
       BsonDocument{{"resumeAfter", BsonDocument{{"_data", "zz"}}}},
       {},
       {},
       40647,
       "Location40647",
       "resumeAfter / startAfter resume token is not valid"},
      {"history lost",
       BsonDocument{{"resumeAfter", make_token(5)}},
       {},
       {},
       286,
       "ChangeStreamHistoryLost",
       "Resume of change stream was not possible, as the resume point may no longer be in the "
       "oplog."},
      {"fragment before floor",
       BsonDocument{{"startAfter", make_token(9, 1)}},
       {},
       {},
       286,
       "ChangeStreamHistoryLost",
       "Resume of change stream was not possible, as the resume point may no longer be in the "
       "oplog."},
      {"unknown operator",
       {},
       BsonArray{BsonDocument{{"$match", BsonDocument{{"$foo", 1}}}}},
       {},
       2,
       "BadValue",
       "unknown operator: $foo"},
      {"nested operator",
       {},
       BsonArray{
           BsonDocument{{"$match", BsonDocument{{"$or", BsonArray{BsonDocument{{"$bar", 1}}}}}}}},
       {},
       2,
       "BadValue",
       "unknown operator: $bar"},
      {"second $changeStream",
       {},
       BsonArray{BsonDocument{{"$changeStream", BsonDocument{}}}},
       {},
       40602,
       "Location40602",
       "$changeStream is only allowed as the first stage in a pipeline"},
      {"$limit",
       {},
       BsonArray{BsonDocument{{"$limit", 1}}},
       {},
       40324,
       "Location40324",
       "Unrecognized pipeline stage name: '$limit'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(watch("c", c.options, c.later, c.extra), c.code, c.code_name, c.errmsg);
  }
  // None of the refused openings may leave a cursor behind in the registry.
  EXPECT_EQ(cursors_->len(), 0u);
  // The same invalidate token passes as startAfter, and a token at the
  // floor's edge is not lost.
  expect_ok(watch("c", BsonDocument{{"startAfter", make_token(20, 0, true)}}));
  // The next entry wanted after 9 is 10, the floor itself, so nothing is missing.
  expect_ok(watch("c", BsonDocument{{"resumeAfter", make_token(9)}}));
  // A non-document resumeAfter hides startAfter.
  store_->tail = 30;
  // The start falls back to the tail, 30, and not to 12.
  expect_ok(watch("c", BsonDocument{{"resumeAfter", 1}, {"startAfter", make_token(12)}}));
  EXPECT_EQ(store_->polls.back().after, 30u);
}

TEST_F(ChangeStreamTest, LaterStageChecksOnTheirOwn) {
  CommandContext& ctx = ctx_;
  // Calls open_change_stream directly, without dispatch, so the checks see its error value instead
  // of a reply document.
  auto open = [&](BsonArray later) {
    BsonArray pipeline{BsonDocument{{"$changeStream", BsonDocument{}}}};
    for (auto& s : later) pipeline.push_back(std::move(s));
    return open_change_stream(BsonDocument{{"aggregate", "c"}, {"pipeline", std::move(pipeline)}},
                              ctx);
  };
  auto not_doc = open(BsonArray{BsonValue(5)});
  ASSERT_FALSE(not_doc);
  EXPECT_EQ(not_doc.error().code, 14);
  EXPECT_EQ(not_doc.error().errmsg, "Each element of the 'pipeline' array must be an object");
  auto two =
      open(BsonArray{BsonDocument{{"$match", BsonDocument{}}, {"$project", BsonDocument{}}}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, 40323);
  EXPECT_EQ(two.error().code_name, "Location40323");
  EXPECT_TRUE(open(BsonArray{BsonDocument{{"$project", BsonDocument{{"x", 1}}}},
                             BsonDocument{{"$match", BsonDocument{{"x", 1}}}}}));

  // $expr is accepted, the search goes down into $and past elements that are not documents, and an
  // operator under a field name is found as well. The result is the first offending name, or
  // nullopt.
  EXPECT_EQ(invalid_match_operator(BsonDocument{{"$expr", true}, {"a", 1}}), std::nullopt);
  EXPECT_EQ(invalid_match_operator(BsonDocument{{"$and", BsonArray{5, BsonDocument{{"$x", 1}}}}}),
            "$x");
  EXPECT_EQ(invalid_match_operator(BsonDocument{{"a", BsonDocument{{"$nope", 1}}}}), "$nope");

  // Keep this last: ctx refers to the fixture's own context, so no stream can be opened in this
  // test afterwards.
  ctx.storage.reset();
  auto no_store = open({});
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().errmsg, "storage backend not configured");
}

TEST_F(ChangeStreamTest, StartingPoints) {
  // A tail away from the expected values shows that each starting point was used: a stream opened
  // without one would poll after 50.
  store_->tail = 50;
  // startAtOperationTime includes the entry at that time.
  expect_ok(watch("c", BsonDocument{{"startAtOperationTime", BsonTimestamp{1, 7}}}));
  // The poll reads strictly after its position, so including entry 7 means polling after 6.
  EXPECT_EQ(store_->polls.back().after, 6u);
  // No entry found (0): the cursor's -1 reaches the poll as 0, never as a
  // position that wraps around.
  expect_ok(watch("c", BsonDocument{{"startAtOperationTime", BsonTimestamp{1, 0}}}));
  EXPECT_EQ(store_->polls.back().after, 0u);
  expect_ok(watch("c", BsonDocument{{"resumeAfter", make_token(12)}}));
  EXPECT_EQ(store_->polls.back().after, 12u);
  // A negative sequence in a token starts from the beginning.
  expect_ok(watch("c", BsonDocument{{"resumeAfter", make_token(-4)}}));
  EXPECT_EQ(store_->polls.back().after, 0u);
}

TEST_F(ChangeStreamTest, BatchSizeZeroQueuesEverything) {
  for (int64_t s = 1; s <= 3; ++s) store_->add(s);
  BsonDocument reply = watch("c", BsonDocument{{"resumeAfter", make_token(0)}}, {},
                             BsonDocument{{"cursor", BsonDocument{{"batchSize", 0}}}});
  expect_ok(reply);
  // The three events were held back, so the token must stay at 0; a client resuming from a token
  // of 3 would miss them all.
  EXPECT_TRUE(first_batch(reply).empty());
  // The high-water mark of the starting point.
  EXPECT_EQ(cursors::token_seq(*cursor_of(reply).get("postBatchResumeToken")), 0);
  expect_ok(get_more(id_of(reply)));
  EXPECT_EQ(seqs(next_batch()), (std::vector<int64_t>{1, 2, 3}));

  BsonDocument two = watch("c", BsonDocument{{"resumeAfter", make_token(0)}}, {},
                           BsonDocument{{"cursor", BsonDocument{{"batchSize", 2}}}});
  EXPECT_EQ(seqs(first_batch(two)), (std::vector<int64_t>{1, 2}));
  // Entry 3 exists but was not delivered, so the token stops at 2, the last event in the batch.
  EXPECT_EQ(cursors::token_seq(*cursor_of(two).get("postBatchResumeToken")), 2);
}

TEST_F(ChangeStreamTest, InvalidateInTheFirstBatchClosesOnTheNextGetMore) {
  store_->add(1);
  store_->entries[2].events.push_back(
      BsonDocument{{"_id", make_token(2)}, {"operationType", "drop"}});
  store_->entries[2].invalidates = true;
  store_->add(3);
  BsonDocument reply = watch("c", BsonDocument{{"resumeAfter", make_token(0)}});
  expect_ok(reply);
  const auto events = first_batch(reply);
  // Insert 1, drop 2 and the invalidate the store adds at 2. The insert at 3 is absent because the
  // poll stops at the invalidation.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].get("operationType")->as_string(), "invalidate");
  const int64_t id = id_of(reply);
  EXPECT_NE(id, 0);
  // The cursor was handed out still open, so the next getMore has to report its end. The unchanged
  // count shows that it does so without polling the store again.
  const size_t polls = store_->polls.size();
  BsonDocument more = get_more(id);
  expect_ok(more);
  EXPECT_TRUE(next_batch().empty());
  EXPECT_EQ(id_of(more), 0);
  // Nothing after the drop was read.
  EXPECT_EQ(store_->polls.size(), polls);
  expect_error(get_more(id), 43, "CursorNotFound", fmt::format("cursor id {} not found", id));
}

TEST_F(ChangeStreamTest, MissingImageEndsTheStream) {
  store_->add(1);
  store_->entries[2].fatal = "Executor error during getMore :: caused by :: missing";
  store_->add(3);
  // The opening poll meets both event 1 and the fatal entry 2. The event is delivered first, the
  // error waits for the getMore, and the cursor is gone after that.
  BsonDocument reply = watch("c", BsonDocument{{"resumeAfter", make_token(0)}});
  EXPECT_EQ(seqs(first_batch(reply)), (std::vector<int64_t>{1}));
  const int64_t id = id_of(reply);
  expect_error(get_more(id), 47, "NoMatchingDocument",
               "Executor error during getMore :: caused by :: missing");
  expect_error(get_more(id), 43, "CursorNotFound", fmt::format("cursor id {} not found", id));
}

TEST_F(ChangeStreamTest, ModifiedResumeTokenIsFatal) {
  BsonDocument reply =
      watch("c", {}, BsonArray{BsonDocument{{"$project", BsonDocument{{"_id", 0}}}}});
  const int64_t id = id_of(reply);
  // Added only after opening, so that the first batch is empty and the failure comes up in the
  // getMore.
  store_->add(1);
  BsonDocument failed = get_more(id);
  ASSERT_TRUE(failed.contains("code"));
  EXPECT_EQ(failed.get("code")->as_int32(), 280);
  EXPECT_EQ(failed.get("codeName")->as_string(), "ChangeStreamFatalError");
  EXPECT_EQ(*failed.get("errorLabels"), BsonValue(BsonArray{"NonResumableChangeStreamError"}));
  const std::string& message = failed.get("errmsg")->as_string();
  EXPECT_TRUE(message.starts_with(
      "Executor error during getMore :: caused by :: Encountered an event whose _id field, which "
      "contains the resume token, was modified by the pipeline."))
      << message;
  EXPECT_TRUE(message.ends_with(" but found: {}")) << message;
  EXPECT_NE(message.find("Expected: { _id: { _data: \""), std::string::npos) << message;
  expect_error(get_more(id), 43, "CursorNotFound", fmt::format("cursor id {} not found", id));

  // Stages that keep _id pass; $match filters.
  BsonDocument kept = watch("c", BsonDocument{{"resumeAfter", make_token(0)}},
                            BsonArray{BsonDocument{{"$addFields", BsonDocument{{"x", 1}}}},
                                      BsonDocument{{"$match", BsonDocument{{"x", 2}}}}});
  expect_ok(kept);
  // $addFields sets x to 1 and $match asks for 2, so event 1 is dropped by the filter and causes
  // no error.
  EXPECT_TRUE(first_batch(kept).empty());
}

TEST_F(ChangeStreamTest, ResumingAfterAFragmentDeliversTheRest) {
  for (int32_t i = 1; i <= 3; ++i) {
    BsonDocument piece{{"_id", make_token(5, i)},
                       {"operationType", "update"},
                       {"splitEvent", BsonDocument{{"fragment", i}, {"of", int32_t{3}}}}};
    store_->entries[5].events.push_back(piece);
  }
  store_->add(6);
  BsonDocument reply = watch("c", BsonDocument{{"resumeAfter", make_token(5, 1)}});
  expect_ok(reply);
  // Entry 5 has to be read again to reach its remaining fragments, so the poll starts after 4 and
  // fragment 1 is dropped from the result. That leaves fragments 2 and 3, then event 6.
  EXPECT_EQ(store_->polls.back().after, 4u);
  const auto events = first_batch(reply);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].get("splitEvent")->as_document().get("fragment")->as_int32(), 2);
  EXPECT_EQ(events[1].get("splitEvent")->as_document().get("fragment")->as_int32(), 3);
  EXPECT_EQ(cursors::token_seq(*events[2].get("_id")), 6);
  EXPECT_EQ(token_fragment(events[0].get("_id")->as_document()), 2);
  EXPECT_EQ(token_fragment(make_token(5)), 0);

  // After the last fragment nothing of that event comes again.
  BsonDocument after_last = watch("c", BsonDocument{{"resumeAfter", make_token(5, 3)}});
  EXPECT_EQ(seqs(first_batch(after_last)), (std::vector<int64_t>{6}));
}

TEST_F(ChangeStreamTest, ResumingAfterAFragmentOfAnEventNowWholeDeliversItWhole) {
  // The event was split when the client read its first fragment; read
  // again it fits whole, and the client gets all of it.
  store_->entries[5].events.push_back(
      BsonDocument{{"_id", make_token(5)},
                   {"operationType", "update"},
                   {"splitEvent", BsonDocument{{"fragment", int32_t{1}}, {"of", int32_t{1}}}}});
  store_->add(6);
  BsonDocument reply = watch("c", BsonDocument{{"resumeAfter", make_token(5, 1)}});
  expect_ok(reply);
  // The token of the whole event has no fragment number and reads as 0. Skipping by number alone
  // would drop it, since 0 is not above 1, and the client would lose event 5.
  EXPECT_EQ(seqs(first_batch(reply)), (std::vector<int64_t>{5, 6}));
}

TEST_F(ChangeStreamTest, BatchesKeepToTheByteLimit) {
  // Events of 9 MiB: two of them do not fit one batch. The first batch
  // takes one, each getMore the next, and none is lost on the way.
  const std::string pad(9 * 1024 * 1024, 'p');
  for (int64_t seq = 1; seq <= 4; ++seq) store_->add(seq, BsonDocument{{"pad", pad}});
  BsonDocument reply = watch("c", BsonDocument{{"startAtOperationTime", BsonTimestamp{1, 1}}});
  expect_ok(reply);
  EXPECT_EQ(seqs(first_batch(reply)), (std::vector<int64_t>{1}));
  // Not every event went out: the token is the last one delivered.
  EXPECT_EQ(cursors::token_seq(*cursor_of(reply).get("postBatchResumeToken")), 1);
  const int64_t id = id_of(reply);
  // Events read ahead must be kept between batches, and each token must name only the event just
  // sent; otherwise a client that resumes between two batches would skip the ones still waiting.
  for (int64_t seq = 2; seq <= 4; ++seq) {
    BsonDocument more = get_more(id);
    expect_ok(more);
    EXPECT_EQ(seqs(next_batch()), (std::vector<int64_t>{seq}));
    EXPECT_EQ(cursors::token_seq(*cursor_of(more).get("postBatchResumeToken")), seq);
  }
}

TEST_F(ChangeStreamTest, PrunedPastTheCursorFailsWithHistoryLost) {
  store_->tail = 4;
  BsonDocument reply = watch();
  const int64_t id = id_of(reply);
  // The pruner removed entries the cursor never read.
  store_->add(8);
  store_->floor = 7;
  // The cursor stands at 4 and needs entry 5 next, but the floor is 7, so 5 and 6 may have been
  // lost. Delivering 8 here would hide that gap.
  expect_error(get_more(id), 286, "ChangeStreamHistoryLost",
               "Resume of change stream was not possible, as the resume point may no longer be "
               "in the oplog.");
  // A cursor right at the floor's edge reads on.
  store_->floor = 5;
  BsonDocument edge = watch();
  expect_ok(edge);
  // After 4 the next entry wanted is 5, which is the floor. That no entries exist from 5 to 7 does
  // not count as a loss, and event 8 is delivered.
  EXPECT_EQ(seqs(first_batch(edge)), (std::vector<int64_t>{8}));
}

TEST_F(ChangeStreamTest, PollFailuresYieldEmptyBatches) {
  BsonDocument reply = watch();
  const int64_t id = id_of(reply);
  // Switched on only after opening, so the failing poll is the one made by the getMore. The cursor
  // must survive it with the same id, which lets the client ask again.
  store_->fail_polls = true;
  BsonDocument more = get_more(id);
  expect_ok(more);
  EXPECT_TRUE(next_batch().empty());
  EXPECT_EQ(id_of(more), id);
}

TEST_F(ChangeStreamTest, StandaloneServerRefuses) {
  // The constructor sets the name for all tests, so it has to be taken away here to act as a
  // standalone server.
  ctx_.repl_set_name.reset();
  expect_error(watch(), 40573, "IllegalOperation",
               "The $changeStream stage is only supported on replica sets");
}

}  // namespace
}  // namespace morvalen_commands::changestream
