// The change-stream poll and resume-token operations over a real store,
// and change streams opened through the dispatch entry.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../morvalen-storage/tests/storage_support.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_storage/changestreams.h"
#include "morvalen_storage/oplog.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter {
namespace {

namespace cs = morvalen_commands::storage;
namespace ch = morvalen_storage::changestreams;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;
using morvalen_storage::OplogEntry;
using morvalen_storage::testing::open_store;
using morvalen_storage::testing::test_options;

// Gives the field names in document order, so tests can check the layout of an event as well as
// its values.
std::vector<std::string> keys(const BsonDocument& doc) {
  std::vector<std::string> out;
  for (const auto& [name, _] : doc) out.push_back(name);
  return out;
}

BsonDocument id_doc(BsonValue id) { return BsonDocument{{"_id", std::move(id)}}; }

// Entries are written straight into the store's log, which lets a test choose exactly what a
// stream reads without running real document writes.
class ChangeStreamAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path(), test_options());
    ASSERT_NE(store_, nullptr);
    adapter_ = std::make_shared<StorageAdapter>(store_);
  }

  // Logs one entry as a document write does; its sequence number.
  int64_t log(OplogEntry entry, std::optional<BsonDocument> image = {}) {
    auto op = store_->op_session();
    EXPECT_TRUE(op);
    std::optional<std::string> bytes;
    if (image) bytes = morvalen_core::encode_document(*image);
    // The entry and its optional image go in as two parallel lists of one element each, inside a
    // statement transaction so that they are logged together. An entry without an image still
    // fills its slot, with no value.
    auto seq = store_->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      return store_->emit_oplog(s, {std::move(entry)}, {bytes});
    });
    EXPECT_TRUE(seq) << seq.error().debug();
    // A failure is recorded by the expectation above, and 0 is returned so the test can go on.
    return seq.value_or(0);
  }
  // The operation is "i", "u" or "d". The id is wrapped as {_id: id} and stored separately from o,
  // so an update whose o holds only a diff still names its document.
  int64_t log_crud(std::string op, std::string ns, const BsonDocument& o, BsonValue id,
                   std::optional<BsonDocument> image = {}) {
    auto entry =
        morvalen_storage::oplog_entry_crud(op, ns, std::nullopt, morvalen_core::encode_document(o),
                                           morvalen_core::encode_document(id_doc(id)));
    EXPECT_TRUE(entry);
    return log(std::move(*entry), std::move(image));
  }
  int64_t log_command(std::string db, BsonDocument command) {
    return log(morvalen_storage::oplog_entry_command(db, std::nullopt, std::move(command)));
  }

  // The options are, in order, the post-image mode, the pre-image mode, expanded events and the
  // split flag. With after at 0 the poll reads from the start of the log. A failed poll is
  // recorded and gives an empty result.
  cs::ChangeStreamPoll poll(const cs::ChangeStreamScope& scope, cs::Sequence after = 0,
                            cs::ChangeStreamOptions options = {"default", "off", false, false},
                            uint64_t limit = 1000) {
    auto r = adapter_->change_stream_poll(scope, options, after, limit);
    EXPECT_TRUE(r) << r.error().debug_string();
    return r ? std::move(*r) : cs::ChangeStreamPoll{};
  }
  static std::vector<BsonDocument> decoded(const cs::ChangeStreamPoll& p) {
    std::vector<BsonDocument> out;
    for (const auto& raw : p.events) out.push_back(*morvalen_core::decode_document(raw));
    return out;
  }
  // Reduces events to their operation types, so a whole sequence can be compared at once.
  static std::vector<std::string> types(const std::vector<BsonDocument>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.get("operationType")->as_string());
    return out;
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<StorageAdapter> adapter_;
};

TEST_F(ChangeStreamAdapterTest, PollProjectsEveryKindOfEntry) {
  // This logs a create entry, which the plain stream below leaves out and the expanded one shows.
  ASSERT_TRUE(store_->create_collection("shop", "orders"));
  const BsonDocument doc{{"_id", int32_t{1}}, {"a", int32_t{1}}};
  const int64_t insert = log_crud("i", "shop.orders", doc, int32_t{1});
  // Another collection of the same database: the collection stream must skip it, while the
  // database stream must include it.
  log_crud("i", "shop.items", doc, int32_t{1});
  // An o holding $v and a diff is projected as an update. The next entry holds a whole document
  // instead and becomes a replace.
  log_crud("u", "shop.orders",
           BsonDocument{{"$v", int32_t{2}},
                        {"diff", BsonDocument{{"updatedFields", BsonDocument{{"a", 2}}},
                                              {"removedFields", BsonArray{}},
                                              {"truncatedArrays", BsonArray{}}}}},
           int32_t{1});
  log_crud("u", "shop.orders", BsonDocument{{"_id", int32_t{1}}, {"b", 1}}, int32_t{1});
  log_crud("d", "shop.orders", id_doc(int32_t{1}), int32_t{1});
  const int64_t drop = log_command("shop", BsonDocument{{"drop", "orders"}});
  // Logged after the drop, so the collection stream must not reach it.
  log_crud("i", "shop.orders", doc, int32_t{2});

  cs::ChangeStreamPoll p = poll(cs::CollectionScope{"shop", "orders"});
  auto events = decoded(p);
  // The drop yields two events, itself and an invalidate, which end the stream. That makes six
  // events, without the items insert and the late insert.
  EXPECT_EQ(types(events), (std::vector<std::string>{"insert", "update", "replace", "delete",
                                                     "drop", "invalidate"}));
  EXPECT_TRUE(p.invalidated);
  EXPECT_FALSE(p.fatal_message);
  // The position stays at the drop although later entries exist, because an invalidated stream
  // reads no further.
  EXPECT_EQ(p.position, static_cast<cs::Sequence>(drop));
  EXPECT_EQ(keys(events[0]),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime",
                                      "fullDocument", "ns", "documentKey"}));
  EXPECT_EQ(events[0].get("fullDocument")->as_document(), doc);
  // The token decodes as {s, t, n, k}.
  auto token = ch::parse_resume_token(events[0].get("_id")->as_document());
  ASSERT_TRUE(token);
  // The token carries the sequence number of the entry it came from, which is what a resume starts
  // from.
  EXPECT_EQ(token->seq, insert);
  EXPECT_EQ(token->ns, "shop.orders");
  EXPECT_EQ(token->document_key, id_doc(int32_t{1}));
  EXPECT_EQ(token->cluster_time, events[0].get("clusterTime")->as_timestamp());
  // The invalidate event follows the drop with the same position.
  EXPECT_EQ(events[5].get("clusterTime")->as_timestamp(),
            events[4].get("clusterTime")->as_timestamp());
  auto drop_token = ch::parse_resume_token(events[4].get("_id")->as_document());
  auto inv_token = ch::parse_resume_token(events[5].get("_id")->as_document());
  // Both tokens point at the same entry, so only the from_invalidate flag tells them apart. Later
  // resume checks depend on that flag.
  EXPECT_EQ(inv_token->seq, drop_token->seq);
  EXPECT_TRUE(inv_token->from_invalidate);
  EXPECT_TRUE(adapter_->resume_token_from_invalidate(events[5].get("_id")->as_document()));
  EXPECT_EQ(adapter_->resume_token_seq(events[5].get("_id")->as_document()),
            static_cast<cs::Sequence>(drop));

  // A database stream sees the create (expanded), both inserts and the
  // drop, and goes on past it.
  cs::ChangeStreamPoll db = poll(cs::DatabaseScope{"shop"}, 0, {"default", "off", true, false});
  EXPECT_EQ(types(decoded(db)), (std::vector<std::string>{"create", "insert", "insert", "update",
                                                          "replace", "delete", "drop", "insert"}));
  // Dropping one collection doesn't end a database stream, so the insert after it is still
  // delivered.
  EXPECT_FALSE(db.invalidated);
  EXPECT_FALSE(decoded(db)[1].contains("collectionUUID"));
}

TEST_F(ChangeStreamAdapterTest, PositionsAndLimits) {
  for (int i = 0; i < 5; ++i) log_crud("i", "a.b", id_doc(i), i);
  const auto tail = static_cast<cs::Sequence>(store_->oplog_visible_tail_seq());
  cs::ChangeStreamPoll none = poll(cs::CollectionScope{"x", "y"});
  EXPECT_TRUE(none.events.empty());
  // Nothing matches, yet the position moves to the end of the visible log, so the next poll
  // doesn't read the same entries again.
  EXPECT_EQ(none.position, tail);

  cs::ChangeStreamPoll two = poll(cs::ClusterScope{}, 0, {"default", "off", false, false}, 2);
  EXPECT_EQ(two.events.size(), 2u);
  // The limit stopped the first poll after two events, and its position leads on to the remaining
  // three of five, with none repeated or lost.
  EXPECT_EQ(poll(cs::ClusterScope{}, two.position).events.size(), 3u);

  cs::ChangeStreamPoll zero = poll(cs::ClusterScope{}, 3, {"default", "off", false, false}, 0);
  EXPECT_TRUE(zero.events.empty());
  // A limit of 0 reads nothing, so the position must stay at the 3 that was passed in. Moving on
  // would skip entries never delivered.
  EXPECT_EQ(zero.position, 3u);
  // Positions past the store's range read nothing and never wrap around.
  for (cs::Sequence far : {std::numeric_limits<cs::Sequence>::max(),
                           static_cast<cs::Sequence>(std::numeric_limits<int64_t>::max())}) {
    // The second value is the largest an int64_t holds, where stepping to the next position would
    // overflow. Each position has to come back unchanged.
    cs::ChangeStreamPoll p = poll(cs::ClusterScope{}, far);
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(p.position, far);
  }
}

// The update is logged without an image, so a stream that requires one can't deliver it. Events
// before it are still returned, along with the error.
TEST_F(ChangeStreamAdapterTest, MissingRequiredImageIsTheStreamsFatalError) {
  log_crud("i", "s.c", id_doc(1), 1);
  const int64_t update = log_crud("u", "s.c", BsonDocument{{"$v", 2}, {"diff", BsonDocument{}}}, 1);
  log_crud("i", "s.c", id_doc(2), 2);
  cs::ChangeStreamPoll p = poll(cs::ClusterScope{}, 0, {"required", "off", false, false});
  // The first insert needs no stored image, because its entry holds the whole document. The insert
  // after the update isn't reached.
  EXPECT_EQ(types(decoded(p)), std::vector<std::string>{"insert"});
  ASSERT_TRUE(p.fatal_message);
  EXPECT_EQ(p.fatal_code, 47);
  EXPECT_TRUE(p.fatal_message->starts_with(
      "Executor error during getMore :: caused by :: Change stream was configured to require a "
      "post-image"));
  // The position names the failing entry, not the last one delivered.
  EXPECT_EQ(p.position, static_cast<cs::Sequence>(update));

  // With "required" in the second option the same update fails for its missing pre-image, and the
  // message names that image instead.
  cs::ChangeStreamPoll pre = poll(cs::ClusterScope{}, 0, {"default", "required", false, false});
  ASSERT_TRUE(pre.fatal_message);
  EXPECT_NE(pre.fatal_message->find("a pre-image for all update, delete and replace events"),
            std::string::npos);
}

TEST_F(ChangeStreamAdapterTest, CorruptEntryFailsThePoll) {
  log_crud("i", "s.c", id_doc(1), 1);
  const int64_t bad = log_crud("i", "s.c", id_doc(2), 2);
  auto session = store_->conn().open_session();
  ASSERT_TRUE(session);
  // The log is spread over several tables, and the sequence number decides which one holds an
  // entry. The same routing must be used here, or the bad bytes would land beside the real entry.
  auto cursor = session->open_cursor(morvalen_storage::oplog_shard_name(
      morvalen_storage::oplog_shard_for(bad, morvalen_storage::oplog_route_shards())));
  ASSERT_TRUE(cursor);
  cursor->set_key_q(bad);
  // The length is given explicitly because the bytes include zeros; built from the literal alone,
  // the string would end at the first one.
  cursor->set_value_u(std::string("\x05\x00\x00\x00\x07", 5));
  ASSERT_TRUE(cursor->insert());
  // Calls the adapter directly, since the poll helper expects success.
  auto r =
      adapter_->change_stream_poll(cs::ClusterScope{}, {"default", "off", false, false}, 0, 100);
  // The whole poll fails, even though the first entry was readable, so the damage isn't skipped
  // over silently.
  ASSERT_FALSE(r);
  const auto* internal = r.error().get_if<cs::Internal>();
  ASSERT_NE(internal, nullptr);
  EXPECT_TRUE(internal->message.starts_with("oplog decode: ")) << internal->message;
}

TEST_F(ChangeStreamAdapterTest, SplitFlagStampsEveryEvent) {
  log_crud("i", "s.c", id_doc(1), 1);
  log_command("s", BsonDocument{{"drop", "c"}});
  cs::ChangeStreamPoll p = poll(cs::CollectionScope{"s", "c"}, 0, {"default", "off", false, true});
  auto events = decoded(p);
  // One insert, the drop and the invalidate that follows it; the invalidate must be stamped too.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(keys(e).back(), "splitEvent");
    // No event here is large enough to be split, so each one is fragment 1 of 1.
    EXPECT_EQ(e.get("splitEvent")->as_document(),
              (BsonDocument{{"fragment", int32_t{1}}, {"of", int32_t{1}}}));
  }
}

TEST_F(ChangeStreamAdapterTest, ResumeTokenOperations) {
  // The initializer gives the namespace, document key, sequence, cluster time and from_invalidate
  // flag in that order, followed by a last number left at 0.
  auto token = ch::make_resume_token(ch::ResumeTokenData{"a.b", {}, 42, {7, 1}, false, 0});
  EXPECT_EQ(adapter_->resume_token_seq(*token), 42u);
  EXPECT_FALSE(adapter_->resume_token_from_invalidate(*token));
  // A negative sequence is clamped, not wrapped.
  auto negative = ch::make_resume_token(ch::ResumeTokenData{"a.b", {}, -3, {7, 1}, false, 0});
  EXPECT_EQ(adapter_->resume_token_seq(*negative), 0u);
  // A token that can't be decoded gives no sequence, and one whose data isn't even a string counts
  // as not from an invalidate. Neither call fails.
  EXPECT_EQ(adapter_->resume_token_seq(BsonDocument{{"_data", "xyz"}}), std::nullopt);
  EXPECT_FALSE(adapter_->resume_token_from_invalidate(BsonDocument{{"_data", 1}}));

  // The high-water mark: the position with the current cluster time.
  auto parse_mark = [&](cs::Sequence at) {
    auto doc = morvalen_core::decode_document(adapter_->high_water_mark_token(at));
    EXPECT_TRUE(doc);
    return ch::parse_resume_token(*doc).value();
  };
  // Logging an entry first moves the cluster time off zero, which the last check relies on.
  log_crud("i", "s.c", id_doc(1), 1);
  ch::ResumeTokenData mark = parse_mark(9);
  // The mark has no namespace and no document key. Position 9 is taken as given, although the log
  // doesn't reach that far.
  EXPECT_EQ(mark, (ch::ResumeTokenData{"", {}, 9, store_->peek_cluster_time(), false, 0}));
  EXPECT_NE(mark.cluster_time, (BsonTimestamp{0, 0}));
}

// ---- Through the dispatch entry -------------------------------------------

class ChangeStreamDispatchTest : public ChangeStreamAdapterTest {
 protected:
  // The base SetUp has to run first, because it creates the adapter that the context stores.
  void SetUp() override {
    ChangeStreamAdapterTest::SetUp();
    ctx_.db = "shop";
    ctx_.repl_set_name = "morvalen";
    ctx_.storage = adapter_;
    ctx_.cursors = std::make_shared<morvalen_commands::cursors::CursorRegistry>();
  }
  // Clears the documents left by the previous command, so get_more can't mistake an old batch for
  // the new one.
  BsonDocument run(const BsonDocument& body) {
    ctx_.pending.reset();
    return morvalen_commands::dispatch(body, ctx_);
  }
  // Opens a stream on orders, with the given options placed inside the $changeStream stage.
  BsonDocument watch(BsonDocument options = {}) {
    return run(
        BsonDocument{{"aggregate", "orders"},
                     {"pipeline", BsonArray{BsonDocument{{"$changeStream", std::move(options)}}}},
                     {"cursor", BsonDocument{}}});
  }
  // Event documents arrive through the context's pending batch, not in the reply, and no pending
  // batch means no events. The cursor id in the reply goes to next_id when the caller wants it.
  std::vector<BsonDocument> get_more(int64_t id, int64_t* next_id = nullptr) {
    BsonDocument reply =
        run(BsonDocument{{"getMore", id}, {"collection", "orders"}, {"maxTimeMS", 0}});
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
    if (next_id != nullptr) *next_id = reply.get("cursor")->as_document().get("id")->as_int64();
    std::vector<BsonDocument> out;
    if (ctx_.pending) {
      for (const auto& raw : ctx_.pending->docs) {
        out.push_back(*morvalen_core::decode_document(raw));
      }
    }
    return out;
  }

  morvalen_commands::CommandContext ctx_;
};

TEST_F(ChangeStreamDispatchTest, WatchDeliversEventsThenInvalidates) {
  ASSERT_TRUE(store_->create_collection("shop", "orders"));
  BsonDocument reply = watch(BsonDocument{{"fullDocumentBeforeChange", "whenAvailable"}});
  ASSERT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  const int64_t id = reply.get("cursor")->as_document().get("id")->as_int64();
  // A cursor id of 0 would mean the stream is already closed.
  ASSERT_NE(id, 0);

  const BsonDocument doc{{"_id", int32_t{1}}, {"a", int32_t{1}}};
  log_crud("i", "shop.orders", doc, int32_t{1});
  // The last argument stores the document as it was before the delete, which the event later
  // returns as its pre-image.
  log_crud("d", "shop.orders", id_doc(int32_t{1}), int32_t{1}, doc);
  // Renaming the watched collection ends the stream just as a drop does, so the three entries give
  // four events.
  log_command("shop", BsonDocument{{"renameCollection", "shop.orders"}, {"to", "shop.done"}});
  int64_t next = -1;
  auto events = get_more(id, &next);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(types(events), (std::vector<std::string>{"insert", "delete", "rename", "invalidate"}));
  // An insert has no earlier version. Under "whenAvailable" the field is still present, holding
  // null, and the stream doesn't fail.
  EXPECT_TRUE(events[0].get("fullDocumentBeforeChange")->is_null());
  EXPECT_EQ(events[1].get("fullDocumentBeforeChange")->as_document(), doc);
  EXPECT_EQ(keys(events[2]).front(), "to");
  // Once the invalidate is delivered the cursor is closed, which the reply shows as id 0.
  EXPECT_EQ(next, 0);

  // Resuming after the insert replays the rest; resumeAfter an invalidate
  // token is refused, startAfter it opens.
  BsonDocument resumed = watch(BsonDocument{{"resumeAfter", *events[0].get("_id")}});
  // This refers to data inside resumed, so that reply has to outlive it.
  const auto& first = resumed.get("cursor")->as_document().get("firstBatch")->as_array();
  // The delete, the rename and the invalidate come in the first batch, because they were already
  // logged when the stream opened.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].as_document().get("operationType")->as_string(), "delete");
  BsonDocument refused = watch(BsonDocument{{"resumeAfter", *events[3].get("_id")}});
  EXPECT_EQ(refused.get("code")->as_int32(), 260);
  BsonDocument after = watch(BsonDocument{{"startAfter", *events[3].get("_id")}});
  EXPECT_EQ(*after.get("ok"), BsonValue(1.0));
  // Nothing was logged after the rename, so the reopened stream starts with an empty batch.
  EXPECT_TRUE(after.get("cursor")->as_document().get("firstBatch")->as_array().empty());
}

TEST_F(ChangeStreamDispatchTest, PrunedResumePointIsHistoryLost) {
  for (int i = 0; i < 5; ++i) log_crud("i", "shop.orders", id_doc(i), i);
  // A start time of zero reaches back before the first entry, so all five inserts arrive in the
  // first batch.
  BsonDocument first = watch(BsonDocument{{"startAtOperationTime", BsonTimestamp{0, 0}}});
  const auto& batch = first.get("cursor")->as_document().get("firstBatch")->as_array();
  ASSERT_EQ(batch.size(), 5u);
  // Copied out of the reply, so the token can be used on its own later.
  const BsonValue token = *batch[0].as_document().get("_id");
  // Five entries against a maximum of two, so the prune has old ones to remove.
  store_->set_oplog_max_entries(2);
  ASSERT_TRUE(store_->prune_oplog());
  // A floor above 2 means the entry after the first insert is gone, and a stream resumed from that
  // insert's token would have a gap.
  ASSERT_GT(store_->oplog_floor_seq().value(), 2);
  BsonDocument lost = watch(BsonDocument{{"resumeAfter", token}});
  // The resume must be refused with its own code, because going on from the floor would drop
  // events without telling the client.
  EXPECT_EQ(lost.get("code")->as_int32(), 286) << morvalen_core::debug_string(lost);
  EXPECT_EQ(lost.get("codeName")->as_string(), "ChangeStreamHistoryLost");
}

}  // namespace
}  // namespace morvalen_storage_adapter
