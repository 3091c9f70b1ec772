// The bound server over raw sockets on 127.0.0.1: error replies, framing
// limits, request ids, both request roads, the dispatch bridge, the two
// reply streams, the top statistics, the connection registry and cap, and
// stopping.
#include "morvalen_server/server.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/logbuf.h"
#include "morvalen_commands/topstats.h"
#include "morvalen_server/bridge.h"
#include "wire_client.h"

namespace morvalen_server {
namespace {

using morvalen_commands::CommandContext;
using morvalen_commands::PendingBatch;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::encode_document;
using std::chrono::milliseconds;
using testing::op_msg;
using testing::op_query;
using testing::put_i32;
using testing::Reply;
using testing::Wait;
using testing::WireClient;
using testing::with_header;

// Binds to port 0, so the system picks a free port and servers in different tests cannot collide;
// callers learn the port from local_addr(). The options and config are moved in, and the returned
// RunningServer owns the server, so it has to stay in scope for as long as clients talk to it.
RunningServer start(ServerOptions options = {}, ServerConfig config = {}) {
  // Written over whatever config the caller passes. Ten minutes lies far beyond the seconds these
  // tests wait, so a connection that ends does so for the reason under test and not for this
  // limit.
  config.message_timeout = std::chrono::seconds(600);
  auto server = morvalen_server::bind(
      "127.0.0.1:0", std::move(config), nullptr,
      std::make_shared<morvalen_commands::cursors::CursorRegistry>(), std::move(options));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
  return std::move(*server);
}

// Replaces the command handler alone and leaves the other options at their defaults. Tests that
// also need a cap or a budget fill in a ServerOptions themselves.
ServerOptions with_dispatch(DispatchFn dispatch) {
  ServerOptions options;
  options.dispatch = std::move(dispatch);
  return options;
}

// Carries $db so that it serves as an OP_MSG body; sent over OP_QUERY, the database comes from the
// namespace and this field does not decide it.
const BsonDocument kPing{{"ping", 1}, {"$db", "admin"}};

// What the fake dispatch saw of each command.
struct Seen {
  // The dispatch runs on the server's threads while the test body reads the vectors, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<BsonDocument> bodies;
  std::vector<std::string> dbs;
  // nullopt means that the command brought no raw sequences, which differs from an empty list. The
  // three vectors grow together, so one index names the same command in each.
  std::vector<std::optional<std::vector<std::string>>> raw;
};

// The lambda holds its own shared_ptr, so the record lives as long as the server's copy of the
// function, even if the test lets go of its pointer first. It answers {ok: 1} to whatever arrives,
// so the commands need no real handler.
DispatchFn recording(std::shared_ptr<Seen> seen) {
  return [seen](const BsonDocument& body, CommandContext& ctx) {
    std::lock_guard lock(seen->mu);
    seen->bodies.push_back(body);
    seen->dbs.push_back(ctx.db);
    seen->raw.push_back(ctx.raw_sequences);
    return BsonDocument{{"ok", 1.0}};
  };
}

// Sends one broken body after another over a single connection and follows each with a ping. A
// parse failure must cost no more than its own request: had the server lost its place in the byte
// stream, the ping after it would go unanswered.
TEST(ServerTest, UnparsableBodiesGetBadValueAndKeepTheConnection) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(client.connected());

  std::string declares_three;  // kind-0 document declaring 3 bytes
  put_i32(declares_three, 0);
  declares_three.push_back('\0');
  put_i32(declares_three, 3);
  declares_three.push_back('\0');
  std::string bad_element;  // framing fine, element type 0x99 unknown
  put_i32(bad_element, 0);
  bad_element.push_back('\0');
  // The declared length 8 is exact: 4 length bytes, the type byte, "a" with its NUL, and the
  // closing NUL. So the length check passes and the element type is what fails.
  put_i32(bad_element, 8);
  // The literal is split because "a" is a hex digit and would otherwise be taken into the \x99
  // escape. The explicit count of 4 is needed since the bytes contain NULs, at which a plain C
  // string would stop.
  bad_element += std::string(
      "\x99"
      "a\0\0",
      4);
  std::string flags_only;
  put_i32(flags_only, 0);

  struct Case {
    int32_t op_code;
    std::string body;
    std::string errmsg;  // whole text, or a prefix when ending in "*"
  };
  const Case cases[] = {
      {2013, declares_three,
       "invalid BSON in body: malformed message body: OP_MSG kind-0: declared BSON length 3 "
       "below minimum 5"},
      {2010, flags_only, "invalid BSON in body: wire protocol error: unsupported op_code 2010"},
      {2013, "", "invalid BSON in body: wire protocol error: OP_MSG body too short for flags"},
      {2013, flags_only,
       "invalid BSON in body: wire protocol error: OP_MSG has no kind-0 body section"},
      {2004, "abc", "invalid BSON in body: wire protocol error: OP_QUERY body too short"},
      {2013, bad_element, "invalid BSON in body: malformed message body: *"},
  };
  // Each case uses two ids, one for the broken request and one for the ping: 101 and 102 for the
  // first case, 103 and 104 for the next. A late or doubled reply therefore shows up as a wrong
  // response_to.
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errmsg);
    ASSERT_TRUE(client.send(with_header(++id, c.op_code, c.body)));
    Reply r = client.expect_reply();
    // The error comes back as OP_MSG whatever op code the request had, even for the broken
    // OP_QUERY (2004), which would get an OP_REPLY if it parsed.
    EXPECT_EQ(r.header.op_code, morvalen_wire::kOpMsg);
    EXPECT_EQ(r.header.response_to, id);
    const BsonDocument expected{
        {"ok", 0.0}, {"errmsg", c.errmsg}, {"code", int32_t{2}}, {"codeName", "BadValue"}};
    // The star is cut off before the prefix is compared. As errmsg.size() still counts the star,
    // the size check asks for at least two characters after the prefix, so an error without its
    // detail fails.
    if (c.errmsg.ends_with('*')) {
      const std::string& got = r.doc.get("errmsg")->as_string();
      EXPECT_TRUE(got.starts_with(c.errmsg.substr(0, c.errmsg.size() - 1))) << got;
      EXPECT_GT(got.size(), c.errmsg.size());
    } else {
      EXPECT_EQ(r.doc, expected);
    }
    // The connection stays usable.
    ASSERT_TRUE(client.send(op_msg(++id, kPing)));
    EXPECT_EQ(client.expect_reply().doc, (BsonDocument{{"ok", 1.0}}));
  }
}

// Here the framing itself cannot be believed, so there is no next message to find and the
// connection has to end. The values sit at the edges: 15 is one less than the 16-byte header, and
// 48'000'001 is one more than the maxMessageSizeBytes the handshake reports.
TEST(ServerTest, LengthsOutsideTheLimitsCloseWithoutAReply) {
  RunningServer server = start();
  for (int32_t length : {15, 0, -1, 48'000'001}) {
    SCOPED_TRACE(length);
    WireClient client(server.local_addr().port);
    // The last argument overrides the declared length; the bytes sent are just a header. A new
    // client is made for each length because the one before has been closed.
    ASSERT_TRUE(client.send(with_header(1, 2013, "", length)));
    EXPECT_TRUE(client.closed_without_reply());
  }
}

// Reply ids come from one counter for the whole server, not one per connection: a gets 1, b gets
// 2, then a gets 3. Each reply is awaited before the next request goes out, since otherwise the
// two connections could draw their ids in either order.
TEST(ServerTest, MoreToComeGetsNoReplyAndRequestIdsCountFromOne) {
  RunningServer server = start();
  WireClient a(server.local_addr().port);
  WireClient b(server.local_addr().port);
  // Gets no reply and uses up no id either: the next answer on this connection belongs to request
  // 8 and still has id 1.
  ASSERT_TRUE(a.send(op_msg(7, kPing, morvalen_wire::kMoreToCome)));
  ASSERT_TRUE(a.send(op_msg(8, kPing)));
  Reply first = a.expect_reply();
  EXPECT_EQ(first.header.response_to, 8);
  EXPECT_EQ(first.header.request_id, 1);
  ASSERT_TRUE(b.send(op_query(9, "admin.$cmd", BsonDocument{{"ping", 1}})));
  Reply second = b.expect_reply();
  EXPECT_EQ(second.header.request_id, 2);
  EXPECT_EQ(second.header.op_code, morvalen_wire::kOpReply);
  // An error reply draws from the same counter as ordinary ones.
  ASSERT_TRUE(a.send(with_header(10, 2010, "")));
  EXPECT_EQ(a.expect_reply().header.request_id, 3);
}

// The database is what stands before the first dot of the namespace, or the whole text if there is
// no dot; an empty result, as for ".x", becomes "admin".
TEST(ServerTest, OpQueryIsAnsweredWithOpReplyInItsNamespaceDatabase) {
  auto seen = std::make_shared<Seen>();
  RunningServer server = start(with_dispatch(recording(seen)));
  WireClient client(server.local_addr().port);
  const std::pair<std::string, std::string> cases[] = {
      {"test.$cmd", "test"}, {"foo", "foo"}, {".x", "admin"}};
  int32_t id = 0;
  for (const auto& [ns, db] : cases) {
    ASSERT_TRUE(client.send(op_query(++id, ns, BsonDocument{{"isMaster", 1}})));
    Reply r = client.expect_reply();
    EXPECT_EQ(r.header.op_code, morvalen_wire::kOpReply);
    EXPECT_EQ(r.header.response_to, id);
    EXPECT_EQ(r.number_returned, 1);
    EXPECT_EQ(r.doc, (BsonDocument{{"ok", 1.0}}));
    // The reply is sent after the dispatch has returned, so the entry for this command is already
    // the last one here.
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->dbs.back(), db);
  }
}

// Uses the default dispatch, unlike the test before it. The connectionId is 1 because this client
// is the first connection of a fresh server.
TEST(ServerTest, HandshakeOverOpQueryReachesTheRealHandlers) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(client.send(op_query(1, "admin.$cmd", BsonDocument{{"isMaster", 1}})));
  Reply r = client.expect_reply();
  ASSERT_EQ(r.header.op_code, morvalen_wire::kOpReply);
  EXPECT_EQ(r.doc.at(0).first, "isWritablePrimary");
  EXPECT_EQ(r.doc.get("connectionId")->as_int64(), 1);
  EXPECT_EQ(r.doc.get("maxMessageSizeBytes")->as_int32(), 48'000'000);
}

// Five requests are sent without waiting in between. One connection is served in order, so index i
// in the record belongs to request i + 1. The first two, with $db missing and with $db not a
// string, both fall back to "admin".
TEST(ServerTest, OpMsgDatabaseAndDocumentSequences) {
  auto seen = std::make_shared<Seen>();
  RunningServer server = start(with_dispatch(recording(seen)));
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(client.send(op_msg(1, BsonDocument{{"ping", 1}})));
  ASSERT_TRUE(client.send(op_msg(2, BsonDocument{{"ping", 1}, {"$db", 5}})));
  ASSERT_TRUE(client.send(op_msg(3, BsonDocument{{"ping", 1}, {"$db", "x"}})));
  // The "updates" sequence of an update is folded into the body as an array field of that name, so
  // the handler sees one complete document and no raw sequences.
  ASSERT_TRUE(client.send(op_msg(4, BsonDocument{{"update", "c"}, {"$db", "x"}}, 0, "updates",
                                 {BsonDocument{{"q", 1}}, BsonDocument{{"q", 2}}})));
  // The "documents" sequence of an insert is handed over as encoded bytes in ctx.raw_sequences and
  // not merged. The body has a field of the same name with a string in it to show that the two do
  // not mix.
  ASSERT_TRUE(
      client.send(op_msg(5, BsonDocument{{"insert", "c"}, {"documents", "keep"}, {"$db", "x"}}, 0,
                         "documents", {BsonDocument{{"_id", 1}}})));
  // Five replies mean that five dispatch calls have finished, so the record is complete before it
  // is read.
  for (int i = 0; i < 5; ++i) client.expect_reply();

  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->dbs.size(), 5u);
  EXPECT_EQ(seen->dbs[0], "admin");
  EXPECT_EQ(seen->dbs[1], "admin");
  EXPECT_EQ(seen->dbs[2], "x");
  EXPECT_EQ(seen->bodies[3],
            (BsonDocument{{"update", "c"},
                          {"$db", "x"},
                          {"updates", BsonArray{BsonDocument{{"q", 1}}, BsonDocument{{"q", 2}}}}}));
  EXPECT_FALSE(seen->raw[3].has_value());
  // The body's own "documents" stays; the sequence travels raw.
  EXPECT_EQ(seen->bodies[4], (BsonDocument{{"insert", "c"}, {"documents", "keep"}, {"$db", "x"}}));
  ASSERT_TRUE(seen->raw[4].has_value());
  EXPECT_EQ(*seen->raw[4], std::vector<std::string>{encode_document(BsonDocument{{"_id", 1}})});
}

// A connection's commands share one context: what one command brought or
// set must not reach the next, and the connection counts are read afresh.
TEST(ServerTest, EachCommandOfAConnectionStartsFromAFreshContext) {
  // Plain flags and counts copied out of the context during the call, because the context is
  // reused for the connection's next command and cannot be looked at later.
  struct Entry {
    std::string db;
    bool raw_sequences = false;
    bool raw_bytes = false;
    bool pending = false;
    // The first of the two connection counts, or 0 when the context has none; 0 is never expected
    // below, so missing counts fail the test.
    uint64_t open_connections = 0;
  };
  auto seen = std::make_shared<std::vector<Entry>>();
  auto mu = std::make_shared<std::mutex>();
  ServerOptions options;
  // Records the context as it arrives, then deliberately dirties it. The next entry shows whether
  // the server cleared db, pending and raw_sequences in between.
  options.dispatch = [seen, mu](const BsonDocument&, CommandContext& ctx) {
    std::lock_guard lock(*mu);
    seen->push_back({ctx.db, ctx.raw_sequences.has_value(), !ctx.raw_body.bytes.empty(),
                     ctx.pending.has_value(),
                     ctx.connection_counts ? ctx.connection_counts->first : 0});
    // What handlers may leave behind.
    ctx.db = "leftover";
    ctx.pending = PendingBatch{{}, "firstBatch"};
    ctx.raw_sequences = std::vector<std::string>{"leftover"};
    return BsonDocument{
        {"cursor", BsonDocument{{"firstBatch", BsonArray{}}, {"id", int64_t{0}}, {"ns", "x.c"}}},
        {"ok", 1.0}};
  };
  RunningServer server = start(std::move(options));
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(
      client.send(op_msg(1, BsonDocument{{"insert", "c"}, {"$db", "x"}}, 0, "documents",
                         {BsonDocument{{"_id", 1}}})));
  client.expect_reply();
  ASSERT_TRUE(client.send(op_msg(2, BsonDocument{{"ping", 1}})));
  client.expect_reply();
  // The namespace says "q" while the body's $db says "admin": the namespace wins on this road.
  ASSERT_TRUE(client.send(op_query(3, "q.$cmd", kPing)));
  client.expect_reply();
  // Opened while the first client is still connected, so the count becomes 2. Its reply is awaited
  // before the first client speaks again, which fixes the order of the last two entries.
  WireClient second(server.local_addr().port);
  ASSERT_TRUE(second.send(op_msg(1, kPing)));
  second.expect_reply();
  ASSERT_TRUE(client.send(op_msg(4, kPing)));
  client.expect_reply();

  // One row per command in the order sent. Only the insert has raw sequences; raw body bytes are
  // present for OP_MSG and absent for the OP_QUERY in row three; pending is false throughout
  // although each call leaves one behind. The last row is the first client again, now seeing 2
  // connections instead of the 1 it saw earlier.
  const Entry expected[] = {{"x", true, true, false, 1},
                            {"admin", false, true, false, 1},
                            {"q", false, false, false, 1},
                            {"admin", false, true, false, 2},
                            {"admin", false, true, false, 2}};
  std::lock_guard lock(*mu);
  ASSERT_EQ(seen->size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*seen)[i].db, expected[i].db);
    EXPECT_EQ((*seen)[i].raw_sequences, expected[i].raw_sequences);
    EXPECT_EQ((*seen)[i].raw_bytes, expected[i].raw_bytes);
    EXPECT_EQ((*seen)[i].pending, expected[i].pending);
    EXPECT_EQ((*seen)[i].open_connections, expected[i].open_connections);
  }
}

// An exception from a handler is caught per request: the client gets a general text without the
// "boom" of the exception, and the same connection then serves the second request. Each road wraps
// the same document in its own reply format.
TEST(ServerTest, FaultsInDispatchBecomeInternalErrorOnBothRoads) {
  ServerOptions options;
  options.dispatch = [](const BsonDocument&, CommandContext&) -> BsonDocument {
    throw std::runtime_error("boom");
  };
  RunningServer server = start(std::move(options));
  WireClient client(server.local_addr().port);
  const BsonDocument internal{{"ok", 0.0},
                              {"errmsg", "internal server error"},
                              {"code", int32_t{1}},
                              {"codeName", "InternalError"}};
  ASSERT_TRUE(client.send(op_msg(1, kPing)));
  EXPECT_EQ(client.expect_reply().doc, internal);
  ASSERT_TRUE(client.send(op_query(2, "admin.$cmd", kPing)));
  Reply r = client.expect_reply();
  EXPECT_EQ(r.header.op_code, morvalen_wire::kOpReply);
  EXPECT_EQ(r.doc, internal);
}

// The flag outranks the returned document: {ok: 1} is dropped and the socket closed. The loop runs
// once per road, with a new client each time since the previous connection is gone.
TEST(ServerTest, DispatchAskingToCloseEndsTheConnectionWithoutReply) {
  ServerOptions options;
  options.dispatch = [](const BsonDocument&, CommandContext& ctx) {
    ctx.close_connection = true;
    return BsonDocument{{"ok", 1.0}};
  };
  RunningServer server = start(std::move(options));
  for (bool legacy : {false, true}) {
    WireClient client(server.local_addr().port);
    ASSERT_TRUE(client.send(legacy ? op_query(1, "a.$cmd", kPing) : op_msg(1, kPing)));
    EXPECT_TRUE(client.closed_without_reply());
  }
}

// A getMore over a scripted cursor: each call hands out the next batch.
struct ScriptedCursor {
  std::mutex mu;
  // {5, 2} means a reply with cursor id 5 and two documents; an id of 0 marks the cursor as
  // finished.
  std::vector<std::pair<int64_t, int>> batches;  // (cursor id after, documents)
  // Index of the batch to hand out next. It only moves forward, across requests too, so a later
  // getMore goes on where the last one stopped.
  size_t next = 0;
  bool fail_at_end = false;
};

// Hands out one scripted batch per call and answers CursorNotFound once the script is used up. The
// documents go into ctx.pending as encoded BSON while the returned document holds just the
// cursor's id and namespace; the server joins the two, which is why the tests find a nextBatch in
// the reply.
DispatchFn scripted_get_more(std::shared_ptr<ScriptedCursor> script) {
  return [script](const BsonDocument& body, CommandContext& ctx) {
    std::lock_guard lock(script->mu);
    if (script->next >= script->batches.size()) {
      return BsonDocument{{"ok", 0.0},
                          {"errmsg", "cursor id 5 not found"},
                          {"code", int32_t{43}},
                          {"codeName", "CursorNotFound"}};
    }
    auto [id, n] = script->batches[script->next++];
    PendingBatch batch{{}, "nextBatch"};
    for (int i = 0; i < n; ++i) {
      batch.docs.push_back(encode_document(BsonDocument{{"_id", int32_t(i)}}));
    }
    ctx.pending = std::move(batch);
    // Checked on each call that hands out a batch, including those the server makes by itself
    // while streaming, so the follow-up calls must carry the request's collection as well.
    EXPECT_EQ(body.get("collection")->as_string(), "c");
    return BsonDocument{{"cursor", BsonDocument{{"id", id}, {"ns", "db.c"}}}, {"ok", 1.0}};
  };
}

// Collects replies up to and including the first one without moreToCome. A timeout or a closed
// connection also ends the loop and returns what has come so far, so callers check the number of
// replies before they look at the contents.
std::vector<Reply> read_stream(WireClient& client) {
  std::vector<Reply> out;
  for (;;) {
    Reply r;
    if (client.read(r) != Wait::kReply) break;
    out.push_back(r);
    if (!(r.flags & morvalen_wire::kMoreToCome)) break;
  }
  return out;
}

// For successful getMore replies only: an error reply has no cursor field to look into.
size_t batch_size(const Reply& r) {
  return r.doc.get("cursor")->as_document().get("nextBatch")->as_array().size();
}

// One request leads to three dispatch calls and four replies, with 2, 3, 1 and 0 documents. The
// empty fourth is made by the server itself: another call into the used-up script would have given
// CursorNotFound, which has no cursor field.
TEST(ServerTest, ExhaustGetMoreStreamsUntilTheCursorEnds) {
  auto script = std::make_shared<ScriptedCursor>();
  script->batches = {{5, 2}, {5, 3}, {0, 1}};
  RunningServer server = start(with_dispatch(scripted_get_more(script)));
  WireClient client(server.local_addr().port);
  const BsonDocument get_more{
      {"getMore", int64_t{5}}, {"collection", "c"}, {"batchSize", 2}, {"$db", "db"}};
  ASSERT_TRUE(client.send(op_msg(42, get_more, morvalen_wire::kExhaustAllowed)));
  std::vector<Reply> replies = read_stream(client);
  ASSERT_EQ(replies.size(), 4u);
  const size_t sizes[] = {2, 3, 1, 0};
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    // The streamed replies all answer request 42 but each takes a new request id, 1 to 4.
    EXPECT_EQ(replies[i].header.response_to, 42);
    EXPECT_EQ(replies[i].header.request_id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(batch_size(replies[i]), sizes[i]);
    EXPECT_EQ(replies[i].flags, i + 1 < replies.size() ? morvalen_wire::kMoreToCome : 0u);
  }
  // The last documents carry the request's cursor id; the terminal reply 0.
  EXPECT_EQ(replies[2].doc.get("cursor")->as_document().get("id")->as_int64(), 5);
  EXPECT_EQ(replies[3].doc.get("cursor")->as_document().get("id")->as_int64(), 0);
  // The connection goes on serving.
  ASSERT_TRUE(client.send(op_msg(43, kPing)));
  EXPECT_EQ(client.expect_reply().header.response_to, 43);
}

// An empty batch ends the stream even though the cursor is still alive with id 5, so the second
// reply is the last and carries no moreToCome. Without this stop the server would go on asking a
// cursor that has nothing to give.
TEST(ServerTest, ExhaustGetMoreEndsOnAnEmptyBatchOrAnError) {
  auto script = std::make_shared<ScriptedCursor>();
  script->batches = {{5, 1}, {5, 0}};
  RunningServer server = start(with_dispatch(scripted_get_more(script)));
  WireClient client(server.local_addr().port);
  const BsonDocument get_more{{"getMore", int64_t{5}}, {"collection", "c"}, {"$db", "db"}};
  ASSERT_TRUE(client.send(op_msg(1, get_more, morvalen_wire::kExhaustAllowed)));
  std::vector<Reply> replies = read_stream(client);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(batch_size(replies[1]), 0u);
  EXPECT_EQ(replies[1].flags, 0u);

  // The next getMore fails at once: the error reply ends the stream.
  ASSERT_TRUE(client.send(op_msg(2, get_more, morvalen_wire::kExhaustAllowed)));
  Reply r = client.expect_reply();
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.doc.get("codeName")->as_string(), "CursorNotFound");
}

// The same hello is sent twice, so the exhaustAllowed flag alone decides between one reply and a
// stream. The await time of 200 ms keeps the wait for three streamed replies short.
TEST(ServerTest, AwaitableHelloStreamsUntilTheClientSpeaks) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  const BsonDocument hello{{"hello", 1}, {"maxAwaitTimeMS", int64_t{200}}, {"$db", "admin"}};
  // Without exhaustAllowed: one ordinary reply.
  ASSERT_TRUE(client.send(op_msg(1, hello)));
  Reply single = client.expect_reply();
  EXPECT_EQ(single.flags, 0u);
  EXPECT_EQ(single.doc.get("isWritablePrimary")->as_bool(), true);

  ASSERT_TRUE(client.send(op_msg(2, hello, morvalen_wire::kExhaustAllowed)));
  for (int i = 0; i < 3; ++i) {
    Reply r = client.expect_reply();
    EXPECT_EQ(r.flags, morvalen_wire::kMoreToCome);
    EXPECT_EQ(r.header.response_to, 2);
    EXPECT_TRUE(r.doc.contains("topologyVersion"));
  }
  // Any byte from the client ends the stream and the connection.
  ASSERT_TRUE(client.send("x"));
  Reply r;
  Wait w;
  // Replies already under way when the byte was sent may still arrive, so they are read and
  // dropped. What ends the loop must be the closing of the connection and not the 3-second limit
  // of a single read.
  while ((w = client.read(r, milliseconds(3000))) == Wait::kReply) {
  }
  EXPECT_EQ(w, Wait::kClosed);
}

// The await time of 10 seconds is far longer than the 3 seconds allowed for stop(), so the test
// passes only if stopping interrupts the wait. The client still gets a proper end of the stream: a
// last reply equal to the first, without moreToCome, and then the close.
TEST(ServerTest, StoppingDuringAwaitableHelloSendsTheFirstReplyWithoutMoreToCome) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  const BsonDocument hello{{"hello", 1}, {"maxAwaitTimeMS", int64_t{10'000}}, {"$db", "admin"}};
  ASSERT_TRUE(client.send(op_msg(1, hello, morvalen_wire::kExhaustAllowed)));
  Reply first = client.expect_reply();
  EXPECT_EQ(first.flags, morvalen_wire::kMoreToCome);
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  Reply last = client.expect_reply();
  EXPECT_EQ(last.flags, 0u);
  EXPECT_EQ(last.doc, first.doc);
  EXPECT_TRUE(client.closed_without_reply());
}

TEST(ServerTest, TopStatisticsRecordOpMsgCommandsAndForgetDroppedNamespaces) {
  ServerOptions options;
  // Fakes just the outcome of drop, success for "gone" and failure for any other name, and passes
  // other commands to the real dispatch. That way both outcomes can be tested without a storage
  // behind the server.
  options.dispatch = [](const BsonDocument& body, CommandContext& ctx) {
    if (body.at(0).first == "drop") {
      return body.get("drop")->as_string() == "gone" ? BsonDocument{{"ok", 1.0}}
                                                     : BsonDocument{{"ok", 0.0}};
    }
    return morvalen_commands::dispatch(body, ctx);
  };
  RunningServer server = start(std::move(options));
  auto& top = *server.shared().top_stats;
  WireClient client(server.local_addr().port);
  // Traced through: "c" gets one find. "gone" gets a find and a successful drop, after which its
  // entry is removed. "kept" gets a find and a failed drop, so it stays with a total of 2.
  const BsonDocument commands[] = {
      {{"find", "c"}, {"$db", "test"}},  // no handler: still counted
      {{"find", "gone"}, {"$db", "test"}}, {{"find", "kept"}, {"$db", "test"}},
      {{"drop", "gone"}, {"$db", "test"}}, {{"drop", "kept"}, {"$db", "test"}},
  };
  int32_t id = 0;
  for (const BsonDocument& c : commands) {
    ASSERT_TRUE(client.send(op_msg(++id, c)));
    client.expect_reply();
  }
  // OP_QUERY commands are not recorded.
  ASSERT_TRUE(client.send(op_query(++id, "test.$cmd", BsonDocument{{"find", "legacy"}})));
  client.expect_reply();

  auto c = top.snapshot_ns("test.c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->at("total").count, 1u);
  EXPECT_EQ(c->at("queries").count, 1u);
  EXPECT_FALSE(top.snapshot_ns("test.gone").has_value());
  ASSERT_TRUE(top.snapshot_ns("test.kept").has_value());
  EXPECT_EQ(top.snapshot_ns("test.kept")->at("total").count, 2u);
  EXPECT_FALSE(top.snapshot_ns("test.legacy").has_value());
}

// The awaited ping makes sure that the connection was accepted and logged before the buffer is
// read. The lines come oldest first, and the " #1" at the end of the second is the connection's
// number.
TEST(ServerTest, LogBufferStartsWithTheVersionAndLogsAcceptedConnections) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(client.send(op_msg(1, kPing)));
  client.expect_reply();
  const auto lines = server.shared().log_buffer->tail();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].component, "CONTROL");
  EXPECT_TRUE(lines[0].message.starts_with("MorvalenDB (core) ")) << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with(" started"));
  EXPECT_EQ(lines[1].component, "NETWORK");
  EXPECT_TRUE(lines[1].message.starts_with("connection accepted from 127.0.0.1:"));
  EXPECT_TRUE(lines[1].message.ends_with(" #1")) << lines[1].message;
}

// Connections are killed by number, and the first client of a new server has number 1. Each client
// completes a ping first, because a connection is known to be registered only once it has been
// served. An unknown number returns false and disturbs nobody.
TEST(ServerTest, KillClosesARegisteredConnection) {
  RunningServer server = start();
  WireClient client(server.local_addr().port);
  ASSERT_TRUE(client.send(op_msg(1, kPing)));
  client.expect_reply();
  auto& killer = *server.shared().killer;
  EXPECT_FALSE(killer.kill(99));
  EXPECT_TRUE(killer.kill(1));
  EXPECT_TRUE(client.closed_without_reply());

  WireClient a(server.local_addr().port);
  WireClient b(server.local_addr().port);
  for (WireClient* c : {&a, &b}) {
    ASSERT_TRUE(c->send(op_msg(2, kPing)));
    c->expect_reply();
  }
  EXPECT_GE(killer.kill_all(), 2u);  // the first entry may not be gone yet
  EXPECT_TRUE(a.closed_without_reply());
  EXPECT_TRUE(b.closed_without_reply());
}

// The first client's ping is awaited so that it surely holds the single place before the second
// one connects. The refused client sees a plain close, and the reason is found in the log buffer.
TEST(ServerTest, ConnectionsBeyondTheCapAreRefused) {
  ServerOptions options;
  options.max_connections = 1;
  RunningServer server = start(std::move(options));
  WireClient first(server.local_addr().port);
  ASSERT_TRUE(first.send(op_msg(1, kPing)));
  first.expect_reply();
  WireClient second(server.local_addr().port);
  EXPECT_TRUE(second.closed_without_reply());
  bool logged = false;
  for (const auto& line : server.shared().log_buffer->tail()) {
    logged |= line.message.starts_with("connection refused because too many open connections");
  }
  EXPECT_TRUE(logged);
  // The first connection is unaffected.
  ASSERT_TRUE(first.send(op_msg(2, kPing)));
  EXPECT_EQ(first.expect_reply().header.response_to, 2);
}

// Clients that each come after the last one has gone are served by one
// thread, which goes on to the next client instead of ending.
TEST(ServerTest, ConnectionThreadsGoOnToTheNextClient) {
  auto tids = std::make_shared<std::vector<pid_t>>();
  auto mu = std::make_shared<std::mutex>();
  RunningServer server = start(with_dispatch([tids, mu](const BsonDocument&, CommandContext&) {
    std::lock_guard lock(*mu);
    // The kernel's thread id, taken inside the dispatch and therefore on the thread that serves
    // the connection.
    tids->push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    return BsonDocument{{"ok", 1.0}};
  }));
  const auto& live = *server.shared().live_connections;
  // The inner block destroys the client before the wait below, so each round starts with no
  // connection open.
  for (int32_t id = 1; id <= 20; ++id) {
    {
      WireClient client(server.local_addr().port);
      ASSERT_TRUE(client.send(op_msg(id, kPing)));
      client.expect_reply();
    }
    // Waits up to about 3 seconds for the server to notice the close. If the next client came
    // while the last was still counted, a second thread could rightly serve it and the ids would
    // differ.
    for (int waited = 0; live.load() != 0 && waited < 3000; ++waited) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(live.load(), 0u);
  }
  std::lock_guard lock(*mu);
  ASSERT_EQ(tids->size(), 20u);
  for (pid_t tid : *tids) EXPECT_EQ(tid, tids->front());
}

// Covers two places where a connection thread may be blocked: between messages, and inside a
// header of which 10 of 16 bytes have come. stop() must end both at once and return with no live
// connection left.
TEST(ServerTest, StopEndsIdleConnectionsPromptly) {
  RunningServer server = start();
  WireClient idle(server.local_addr().port);
  WireClient half(server.local_addr().port);
  ASSERT_TRUE(idle.send(op_msg(1, kPing)));
  idle.expect_reply();
  ASSERT_TRUE(half.send(op_msg(2, kPing).substr(0, 10)));
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(server.shared().live_connections->load(), 0u);
  EXPECT_TRUE(idle.closed_without_reply());
  EXPECT_TRUE(half.closed_without_reply());
  server.stop();  // a second stop does not join again
}

// The port is taken by a server that is still running. For that case only the failure is checked,
// while malformed addresses (no port, a port that is no number, one above 65535) must be reported
// as invalid input.
TEST(ServerTest, BindReportsAddressesItCannotUse) {
  RunningServer server = start();
  const std::string taken = "127.0.0.1:" + std::to_string(server.local_addr().port);
  EXPECT_FALSE(morvalen_server::bind(taken, {}, nullptr, nullptr).has_value());
  for (const char* bad : {"127.0.0.1", "127.0.0.1:port", "127.0.0.1:70000"}) {
    auto r = morvalen_server::bind(bad, {}, nullptr, nullptr);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidInput) << bad;
  }
}

// Goes through the rules of grow() in turn: a lone reservation may pass the cap, a second one has
// to fit or wait, the wait ends at its deadline, a stopping server refuses at once, and room given
// back lets a waiter in.
TEST(AllocBudgetTest, GrowsWithinTheCapAndAlwaysALoneBody) {
  // This is the stop flag that grow() looks at; false means that the server is not stopping.
  const std::atomic<bool> running{false};
  // A function and not a fixed time, so that each call gets its full 2 seconds.
  const auto soon = [] { return std::chrono::steady_clock::now() + milliseconds(2000); };
  AllocBudget budget(100);
  {
    // Without this exception a body larger than the cap could never be read. It holds for further
    // growth too: 1000 and then another 1000 under a cap of 100. The end of the block gives the
    // 2000 bytes back.
    AllocReservation huge(budget);  // alone: admitted, however large
    ASSERT_TRUE(budget.grow(huge, 1000, soon(), running));
    ASSERT_TRUE(budget.grow(huge, 1000, soon(), running));
    EXPECT_EQ(budget.in_flight(), 2000u);
  }
  EXPECT_EQ(budget.in_flight(), 0u);
  AllocReservation a(budget);
  ASSERT_TRUE(budget.grow(a, 60, soon(), running));
  AllocReservation b(budget);
  // No room: the wait ends at its limit and leaves the share unchanged.
  EXPECT_FALSE(budget.grow(b, 60, std::chrono::steady_clock::now() + milliseconds(20), running));
  EXPECT_EQ(b.bytes(), 0u);
  // A stopping server does not wait at all.
  const std::atomic<bool> stopping{true};
  EXPECT_FALSE(budget.grow(b, 60, soon(), stopping));
  std::atomic<bool> admitted{false};
  // The waiter needs the 60 bytes that a holds. Moving a into a temporary hands over its share,
  // and the temporary's end releases it. Whether that happens before or after the thread begins to
  // wait, it gets in, and the count ends at b's 60.
  std::thread waiter([&] { admitted = budget.grow(b, 60, soon(), running); });
  { AllocReservation gone = std::move(a); }
  waiter.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(budget.in_flight(), 60u);
}

// A header that declares a large body, followed by `sent` bytes of it.
std::string declared_body(int32_t declared_length, size_t sent) {
  std::string out;
  put_i32(out, declared_length);
  put_i32(out, 1);
  put_i32(out, 0);
  put_i32(out, morvalen_wire::kOpMsg);
  out.append(sent, 'x');
  return out;
}

TEST(ServerTest, DeclaredBodiesHoldNoBudgetUntilTheirBytesArrive) {
  ServerOptions options;
  options.request_budget = 1024 * 1024;
  RunningServer server = start(std::move(options));
  // Headers declaring far more than the whole budget, with a few bytes.
  std::vector<std::unique_ptr<WireClient>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<WireClient>(server.local_addr().port));
    ASSERT_TRUE(flood.back()->send(declared_body(morvalen_wire::kMaxMessageLength, 100)));
  }
  WireClient ping(server.local_addr().port);
  ASSERT_TRUE(ping.send(op_msg(7, kPing)));
  EXPECT_EQ(ping.expect_reply().header.response_to, 7);
  // Twelve first chunks at most (and the ping's body, which its thread may
  // not have let go yet), not twelve declared lengths.
  EXPECT_LE(server.shared().alloc_budget.in_flight(), 12u * 64 * 1024 + 1024);
}

TEST(ServerTest, StalledBodiesAndBodiesWithoutBudgetEndTheirConnection) {
  ServerOptions options;
  options.request_budget = 64 * 1024;
  // The holder below must outlast the starved body's wait.
  options.budget_wait = milliseconds(100);
  options.body_stall_timeout = milliseconds(1000);
  RunningServer server = start(std::move(options));
  // A body that stops arriving is dropped with its connection.
  WireClient stalled(server.local_addr().port);
  // 10 of the 984 declared body bytes arrive and then nothing more, so the stall limit ends the
  // connection and its share of the budget returns to 0.
  ASSERT_TRUE(stalled.send(declared_body(1000, 10)));
  EXPECT_TRUE(stalled.closed_without_reply());
  EXPECT_EQ(server.shared().alloc_budget.in_flight(), 0u);

  // A body that holds the whole budget while still arriving: another body
  // waits for room only so long, then its connection ends.
  WireClient holder(server.local_addr().port);
  // The body is declared as exactly 64 KiB, the whole budget, and sent one byte short. So it takes
  // all the room and yet never completes, which would release it.
  const std::string whole = declared_body(64 * 1024 + 16, 64 * 1024 - 1);
  ASSERT_TRUE(holder.send(whole));
  // Polls for up to about a second, as the server takes budget step by step while the bytes come
  // in.
  for (int i = 0; i < 200 && server.shared().alloc_budget.in_flight() < 64 * 1024; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(server.shared().alloc_budget.in_flight(), 64u * 1024);
  WireClient starved(server.local_addr().port);
  ASSERT_TRUE(starved.send(op_msg(2, kPing)));
  EXPECT_TRUE(starved.closed_without_reply());

  // Once the holder is gone, requests are served again.
  ::shutdown(holder.fd(), SHUT_RDWR);
  WireClient next(server.local_addr().port);
  ASSERT_TRUE(next.send(op_msg(3, kPing)));
  EXPECT_EQ(next.expect_reply().header.response_to, 3);
}

// Bodies that come and go on many threads at once: the count never passes
// the cap (no single body here is larger than it), every body gets in while
// others leave, and nothing stays counted once all are gone.
TEST(AllocBudgetTest, BodiesOnManyThreadsKeepTheCountAndTheCap) {
  constexpr uint64_t kCap = 1000;
  constexpr int kThreads = 8;
  constexpr int kBodies = 2000;
  const std::atomic<bool> running{false};
  AllocBudget budget(kCap);
  std::atomic<int> refused{0};
  std::atomic<uint64_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBodies; ++i) {
        AllocReservation body(budget);
        // Sizes that leave room for two to four bodies, so that some wait.
        const uint64_t size = 250 + static_cast<uint64_t>((t * 131 + i * 17) % 251);
        if (!budget.grow(body, size, std::chrono::steady_clock::now() + std::chrono::minutes(5),
                         running)) {
          refused.fetch_add(1);
          continue;
        }
        // Read while this body is still counted. The reservation ends with the loop round, which
        // gives the bytes back and wakes those that wait.
        uint64_t seen = budget.in_flight();
        uint64_t prev = most.load();
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // prev, and the loop ends as soon as another thread has stored something at least as
        // large.
        while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), kCap);
  EXPECT_EQ(budget.in_flight(), 0u);
}

// One connection's requests of every size in turn, some sent together and
// some in pieces: each is read whole into the connection's body room and
// answered with its own bytes, whatever size came before it, and replies
// large and small follow one another.
TEST(ServerTest, BodiesAndRepliesOfEverySizeInTurnOnOneConnection) {
  RunningServer server = start(with_dispatch([](const BsonDocument& body, CommandContext&) {
    const BsonValue* text = body.get("text");
    return BsonDocument{{"ok", 1.0}, {"echo", text ? *text : BsonValue(morvalen_core::BsonNull{})}};
  }));
  WireClient client(server.local_addr().port);
  // The fill letter follows from the id, 'b' for 1, 'c' for 2 and so on. With 11 requests no two
  // share a letter, so bytes from a neighbouring message are noticed.
  const auto request = [](int32_t id, size_t size) {
    return op_msg(id, BsonDocument{{"echo", 1},
                                   {"text", std::string(size, static_cast<char>('a' + id % 26))},
                                   {"$db", "admin"}});
  };
  struct Case {
    size_t size;
    // kWithNext holds the message back and sends it in one write with the one that follows. The
    // last case must therefore not be kWithNext, or its message would stay unsent.
    enum { kAlone, kWithNext, kInPieces } how;
  };
  const Case cases[] = {
      {10, Case::kAlone},           {20'000, Case::kAlone},    {100, Case::kWithNext},
      {50, Case::kWithNext},        {200'000, Case::kAlone},   {30, Case::kInPieces},
      {16 * 1024, Case::kAlone},    {70'000, Case::kInPieces}, {5, Case::kAlone},
      {15 * 1024, Case::kWithNext}, {1, Case::kAlone},
  };
  std::string together;
  int32_t id = 0;
  for (const Case& c : cases) {
    const std::string message = request(++id, c.size);
    if (c.how == Case::kWithNext) {
      together += message;
      continue;
    }
    together += message;
    if (c.how == Case::kInPieces) {
      // The header and a little of the body, then the rest.
      const size_t cut = together.size() - message.size() + 20;
      ASSERT_TRUE(client.send(std::string_view(together).substr(0, cut)));
      // Gives the server time to read the first piece by itself, so that it has to continue a body
      // it has already begun.
      std::this_thread::sleep_for(milliseconds(20));
      ASSERT_TRUE(client.send(std::string_view(together).substr(cut)));
    } else {
      ASSERT_TRUE(client.send(together));
    }
    together.clear();
  }
  // Starts the ids again to walk the same list. The replies are read only after the last request
  // has gone out, and they must come in the order of the requests.
  id = 0;
  for (const Case& c : cases) {
    ++id;
    const Reply reply = client.expect_reply();
    EXPECT_EQ(reply.header.response_to, id);
    const BsonValue* echo = reply.doc.get("echo");
    ASSERT_NE(echo, nullptr) << c.size;
    ASSERT_TRUE(echo->is_string()) << c.size;
    EXPECT_EQ(echo->as_string(), std::string(c.size, static_cast<char>('a' + id % 26))) << c.size;
  }
}

// Tests the function behind the OP_QUERY road directly. "a.b.c" gives "a", so the cut is at the
// first dot and not the last, and an empty namespace falls back to "admin" just like ".x".
TEST(BridgeTest, DbFromNamespace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"test.$cmd", "test"}, {"foo", "foo"}, {".x", "admin"}, {"", "admin"}, {"a.b.c", "a"}};
  for (const auto& [ns, db] : cases) EXPECT_EQ(db_from_namespace(ns), db) << ns;
}

// 1.6e9 seconds is about fifty years after the epoch, so a clock that counts from system start or
// from zero would fail here.
TEST(BridgeTest, NowSecsIsAfterTheEpoch) { EXPECT_GT(now_secs_f64(), 1.6e9); }

}  // namespace
}  // namespace morvalen_server
