// Reply framing, exact-length reads and the two reply streams, over an
// in-memory byte stream.
#include "morvalen_server/reply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace morvalen_server {
namespace {

using morvalen_commands::PendingBatch;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::decode_document;
using morvalen_core::encode_document;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What one read of the fake stream yields.
struct Chunk {
  std::string bytes;  // empty: end of stream
};
// A timeout placed between chunks. It gives the same kWouldBlock error as an exhausted script, so
// a test needs it only when data must follow the timeout.
struct WouldBlock {};
// A hard read error: read_some turns it into kOther with the text "reset", which callers must tell
// apart from a retryable timeout.
struct Failure {};
using ReadStep = std::variant<Chunk, WouldBlock, Failure>;

// Records what is written and plays a script of reads; once the script is
// used up every read would block. `on_write` can stop the server or fail a
// write part-way through a stream.
class FakeStream : public ByteStream {
 public:
  std::string written;
  std::deque<ReadStep> reads;
  // Counts attempts, so a failed write uses up an index too.
  int writes = 0;
  // Indexes start at 0, so -1 matches no write and nothing fails by default.
  int fail_write_at = -1;  // the index of the write that fails
  // Called before the failure check and before the bytes are stored. A hook that sets the stop
  // flag at index 3 therefore still lets write 3 go out; the code under test sees the flag
  // afterwards.
  std::function<void(int)> on_write;

  std::expected<void, IoError> write_all(std::string_view bytes) override {
    const int index = writes++;
    if (on_write) on_write(index);
    // A failed write stores none of its bytes, so `written` holds whole writes and messages() can
    // still parse what went out before the failure.
    if (index == fail_write_at) return std::unexpected(IoError{IoError::Kind::kOther, "broken"});
    written.append(bytes);
    return {};
  }

  std::expected<size_t, IoError> read_some(std::span<char> buf) override {
    if (reads.empty()) return std::unexpected(IoError{IoError::Kind::kWouldBlock, "timed out"});
    ReadStep step = std::move(reads.front());
    reads.pop_front();
    if (std::holds_alternative<WouldBlock>(step)) {
      return std::unexpected(IoError{IoError::Kind::kWouldBlock, "timed out"});
    }
    if (std::holds_alternative<Failure>(step)) {
      return std::unexpected(IoError{IoError::Kind::kOther, "reset"});
    }
    std::string& bytes = std::get<Chunk>(step).bytes;
    // An empty chunk makes n zero, which is how end of stream reaches the caller.
    const size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.data(), n, buf.data());
    // What did not fit goes back to the front of the script, so the next read continues there.
    // Reading "cdefg" into two bytes yields "cd" and leaves "efg".
    if (n < bytes.size()) reads.push_front(Chunk{bytes.substr(n)});
    return n;
  }
};

// One OP_MSG message as written.
struct Message {
  morvalen_wire::MessageHeader header;
  uint32_t flags = 0;
  BsonDocument doc;
};

// Splits the recorded bytes into messages by stepping from one header's message_length to the
// next. It relies on each message being complete, which holds because FakeStream stores a write
// whole or not at all.
std::vector<Message> messages(const std::string& bytes) {
  std::vector<Message> out;
  size_t at = 0;
  while (at < bytes.size()) {
    Message m;
    m.header = morvalen_wire::read_header(std::string_view(bytes).substr(at));
    const std::string_view whole(bytes.data() + at, m.header.message_length);
    auto parsed = morvalen_wire::parse_op_msg(whole.substr(morvalen_wire::kHeaderSize));
    EXPECT_TRUE(parsed.has_value());
    // Without a parsed body there is nothing to decode. Leaving here keeps `at` short of the end,
    // so the final check fails as well.
    if (!parsed) break;
    m.flags = parsed->flags;
    m.doc = decode_document(parsed->body).value();
    out.push_back(std::move(m));
    at += m.header.message_length;
  }
  // Catches a last header whose declared length runs past the bytes that were really written.
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Builds the expected wire form of a cursor reply, with the batch ahead of id and ns, where a
// spliced pending batch is expected to land.
BsonDocument cursor_reply(int64_t id, BsonArray batch, std::string_view field = "nextBatch",
                          std::string_view ns = "db.c") {
  return BsonDocument{
      {"cursor", BsonDocument{{std::string(field), std::move(batch)}, {"id", id}, {"ns", ns}}},
      {"ok", 1.0}};
}

// A handler's reply that leaves its batch pending: the cursor has no batch
// field of its own.
BsonDocument cursor_shell(int64_t id) {
  return BsonDocument{{"cursor", BsonDocument{{"id", id}, {"ns", "db.c"}}}, {"ok", 1.0}};
}

// Holds documents already encoded to BSON bytes, numbered from 0 like those of docs_of, so that a
// batch sent from batch_of(n) compares equal to docs_of(n) once decoded.
PendingBatch batch_of(int n, std::string field = "nextBatch") {
  PendingBatch batch{{}, std::move(field)};
  for (int i = 0; i < n; ++i) batch.docs.push_back(encode_document({{"_id", i}}));
  return batch;
}

BsonArray docs_of(int n) {
  BsonArray out;
  for (int i = 0; i < n; ++i) out.push_back(BsonDocument{{"_id", i}});
  return out;
}

class ReplyTest : public ::testing::Test {
 protected:
  FakeStream stream_;
  // Each test gets its own shared state, so request ids start at 1 and a stop flag set by one test
  // does not reach another.
  ReplyShared shared_;
};

TEST_F(ReplyTest, WriteOpMsgFramesOneReplyAndCountsRequestIds) {
  const BsonDocument reply{{"ok", 1.0}};
  ASSERT_TRUE(write_op_msg(stream_, 77, shared_, reply, std::nullopt));
  ASSERT_TRUE(write_op_msg(stream_, 78, shared_, reply, std::nullopt));
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The 21 bytes ahead of the document are the 16-byte header, 4 bytes of flags and 1 section
    // kind byte. For {ok: 1.0}, which encodes to 17 bytes, the message is 38 bytes long.
    EXPECT_EQ(msgs[i].header.message_length, 21 + encode_document(reply).size());
    // The id comes from the counter in shared_, not from the request, so two replies to requests
    // 77 and 78 get ids 1 and 2.
    EXPECT_EQ(msgs[i].header.request_id, i + 1);
    EXPECT_EQ(msgs[i].header.response_to, 77 + i);
    EXPECT_EQ(msgs[i].header.op_code, morvalen_wire::kOpMsg);
    EXPECT_EQ(msgs[i].flags, 0u);
    EXPECT_EQ(msgs[i].doc, reply);
  }
  // The header carries the low 32 bits of the shared counter.
  shared_.next_request_id = (uint64_t{1} << 32) + 5;
  // 2^32 + 5 loses its upper half and leaves 5, so ids start over after 32 bits while the counter
  // itself goes on.
  EXPECT_EQ(take_request_id(shared_), 5);
}

TEST_F(ReplyTest, PendingBatchIsSplicedFirstIntoTheCursor) {
  const BsonDocument reply{{"cursor", BsonDocument{{"id", int64_t{9}}, {"ns", "db.c"}}},
                           {"ok", 1.0}};
  // The array's name comes from the pending batch, here "firstBatch", and not from the cursor
  // document, which has no batch field.
  ASSERT_TRUE(write_op_msg(stream_, 1, shared_, reply, batch_of(2, "firstBatch")));
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].doc, cursor_reply(9, docs_of(2), "firstBatch"));
}

// A reply whose cluster-time fields are written by the encoder goes out
// byte for byte as the reply holding them would: plain, with a pending
// batch, and with either field alone.
TEST_F(ReplyTest, ClusterTimeFieldsWrittenAfterTheReplyAsIfItHeldThem) {
  struct Case {
    const char* name;
    BsonDocument reply;
    std::optional<PendingBatch> pending;
    morvalen_commands::ClusterTimeFields fields;
  };
  const morvalen_core::BsonTimestamp ts{0x01020304, 0x05060708};
  const Case cases[] = {
      {"both fields", BsonDocument{{"ok", 1.0}}, std::nullopt, {ts, true, true}},
      {"pending batch", cursor_shell(9), batch_of(2, "firstBatch"), {ts, true, true}},
      {"operation time only", BsonDocument{{"n", 1}, {"ok", 1.0}}, std::nullopt, {ts, false, true}},
      {"cluster time only", BsonDocument{{"ok", 0.0}, {"errmsg", "x"}}, std::nullopt,
       {ts, true, false}},
      {"neither", BsonDocument{{"ok", 1.0}}, std::nullopt, {ts, false, false}},
  };
  for (const Case& c : cases) {
    FakeStream whole;
    BsonDocument decorated = c.reply;
    // The reference copy gets the fields as ordinary document members first. The second write
    // below passes the undecorated reply and hands the same fields to the encoder.
    morvalen_commands::append_cluster_time(decorated, c.fields);
    ASSERT_TRUE(write_op_msg(whole, 5, shared_, decorated, c.pending)) << c.name;
    FakeStream deferred;
    ASSERT_TRUE(write_op_msg(deferred, 5, shared_, c.reply, c.pending, &c.fields)) << c.name;
    // The request ids differ; everything after them is the same.
    ASSERT_EQ(deferred.written.size(), whole.written.size()) << c.name;
    // Bytes 0 to 3 are the message length and bytes 4 to 7 the request id. Both writes draw on the
    // same shared counter, so the id is left out and the comparison resumes at byte 8 with
    // response_to.
    EXPECT_EQ(deferred.written.substr(0, 4), whole.written.substr(0, 4)) << c.name;
    EXPECT_EQ(deferred.written.substr(8), whole.written.substr(8)) << c.name;
  }
}

TEST_F(ReplyTest, EncodingFailureWritesNothingAndUsesNoRequestId) {
  // The cursor field is a number, so there is no document into which the pending batch could be
  // spliced.
  const BsonDocument reply{{"cursor", 5}, {"ok", 1.0}};
  auto written = write_op_msg(stream_, 1, shared_, reply, batch_of(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoError::Kind::kInvalidData);
  EXPECT_EQ(written.error().message,
            "wire protocol error: encode_cursor_reply: reply `cursor` field is not a document");
  EXPECT_TRUE(stream_.written.empty());
  // The counter still has its starting value: an id is used up only once encoding has succeeded,
  // so a failed reply leaves no gap in the sequence.
  EXPECT_EQ(shared_.next_request_id.load(), 1u);
}

TEST_F(ReplyTest, BadValueAnswersWithTheCodecText) {
  // A kind-0 section declaring a 3-byte document.
  std::string body(4, '\0');
  body += '\0';
  // The explicit length of 5 is needed because the literal contains zero bytes; without it the
  // string would end after the first byte. Read as a little-endian int32, the first four bytes
  // give 3.
  body += std::string("\x03\x00\x00\x00\x00", 5);
  auto parsed = morvalen_wire::parse_op_msg(body);
  ASSERT_FALSE(parsed);
  // The parse error becomes an ordinary reply to request 41, so the call itself succeeds and the
  // client learns why its message was refused.
  ASSERT_TRUE(send_bad_value(stream_, 41, shared_, parsed.error()));
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].header.op_code, morvalen_wire::kOpMsg);
  EXPECT_EQ(msgs[0].header.response_to, 41);
  EXPECT_EQ(msgs[0].doc,
            (BsonDocument{{"ok", 0.0},
                          {"errmsg",
                           "invalid BSON in body: malformed message body: OP_MSG kind-0: declared "
                           "BSON length 3 below minimum 5"},
                          {"code", int32_t{2}},
                          {"codeName", "BadValue"}}));
}

// Only a numeric `ok` other than zero counts as success, and NaN counts because it is not equal to
// zero. The string "1" and the boolean true do not count, nor does a reply without the field.
TEST(ReplyOk, Table) {
  struct Case {
    BsonValue ok;
    bool expected;
  };
  const std::vector<Case> cases = {
      {1.0, true},         {int32_t{1}, true},
      {int64_t{1}, true},  {std::numeric_limits<double>::quiet_NaN(), true},
      {0.0, false},        {int32_t{0}, false},
      {int64_t{0}, false}, {"1", false},
      {true, false},
  };
  for (const auto& c : cases) {
    // The label is the numeric BSON type of the value, which tells apart rows that hold the same
    // number in different types.
    EXPECT_EQ(reply_ok({{"ok", c.ok}}), c.expected) << static_cast<int>(c.ok.type());
  }
  EXPECT_FALSE(reply_ok({{"n", 1}}));
}

TEST_F(ReplyTest, ReadFullAssemblesChunksAndRetriesTimeouts) {
  // The first read wants four bytes: it takes "ab", keeps it across the timeout, then takes "cd".
  // The remaining "efg" must still be there for the second read.
  stream_.reads = {Chunk{"ab"}, WouldBlock{}, Chunk{"cdefg"}};
  std::optional<Clock::time_point> deadline;
  std::string buf(4, '\0');
  ASSERT_EQ(read_full(stream_, buf, shared_, deadline), ReadOutcome::kComplete);
  EXPECT_EQ(buf, "abcd");
  std::string rest(3, '\0');
  ASSERT_EQ(read_full(stream_, rest, shared_, deadline), ReadOutcome::kComplete);
  EXPECT_EQ(rest, "efg");
  // Nothing to read is complete at once.
  std::string none;
  EXPECT_EQ(read_full(stream_, none, shared_, deadline), ReadOutcome::kComplete);
}

TEST_F(ReplyTest, ReadFullOutcomes) {
  std::string buf(4, '\0');
  std::optional<Clock::time_point> deadline;

  // The stream ends with two of four bytes read. A truncated message is reported as kClosed, not
  // as an error.
  stream_.reads = {Chunk{"ab"}, Chunk{""}};
  EXPECT_EQ(read_full(stream_, buf, shared_, deadline), ReadOutcome::kClosed);

  // Unlike a timeout, a hard error is not retried: it comes back to the caller with its own text,
  // even after part of the data has arrived.
  stream_.reads = {Chunk{"ab"}, Failure{}};
  auto failed = read_full(stream_, buf, shared_, deadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reset");

  // All four bytes are ready to be read, yet the stop flag wins and the outcome is the same as for
  // a closed peer.
  shared_.stop = true;
  stream_.reads = {Chunk{"abcd"}};
  EXPECT_EQ(read_full(stream_, buf, shared_, deadline), ReadOutcome::kClosed);
}

TEST_F(ReplyTest, MessageDeadlineStartsWithTheFirstBytes) {
  // A timeout of zero has run out as soon as the clock starts. The chunk "ab" starts it, so the
  // read ends before "cd" can complete the message.
  shared_.message_timeout = milliseconds(0);
  std::string buf(4, '\0');
  std::optional<Clock::time_point> deadline;
  // Idle waits before the first byte do not count.
  stream_.reads = {WouldBlock{}, WouldBlock{}, Chunk{"ab"}, Chunk{"cd"}};
  EXPECT_EQ(read_full(stream_, buf, shared_, deadline), ReadOutcome::kClosed);
  // read_full stores the deadline in the caller's variable, which is what lets one deadline cover
  // several reads of the same message.
  EXPECT_TRUE(deadline.has_value());

  // A deadline set by the header read also bounds the body read.
  deadline = Clock::now() - milliseconds(1);
  // The whole message is available in one chunk, but the deadline passed in is already over, so
  // the read still ends as closed.
  stream_.reads = {Chunk{"abcd"}};
  EXPECT_EQ(read_full(stream_, buf, shared_, deadline), ReadOutcome::kClosed);
}

TEST(ReplyRouteTest, Table) {
  using morvalen_wire::kExhaustAllowed;
  using morvalen_wire::kMoreToCome;
  // The route depends on the request flags, the request body and the reply together, so the table
  // varies one of them at a time around these four documents.
  const BsonDocument get_more{{"getMore", int64_t{5}}, {"collection", "c"}};
  const BsonDocument hello{{"hello", 1}, {"maxAwaitTimeMS", 100}};
  const BsonDocument ok{{"ok", 1.0}};
  const BsonDocument cursor = cursor_reply(5, {});
  struct Case {
    const char* label;
    uint32_t flags;
    BsonDocument body;
    BsonDocument reply;
    ReplyRoute expected;
  };
  // moreToCome in the request beats everything else, as no reply is wanted. Streaming needs
  // exhaustAllowed and a successful reply. A hello must also be the first field and come with
  // maxAwaitTimeMS, whose type does not matter here: the string "x" is enough.
  const std::vector<Case> cases = {
      {"moreToCome", kMoreToCome | kExhaustAllowed, get_more, cursor, ReplyRoute::kNone},
      {"exhaust getMore", kExhaustAllowed, get_more, cursor, ReplyRoute::kExhaustGetMore},
      {"getMore error", kExhaustAllowed, get_more, {{"ok", 0.0}}, ReplyRoute::kSingle},
      {"getMore without exhaust", 0, get_more, cursor, ReplyRoute::kSingle},
      {"awaitable hello", kExhaustAllowed, hello, ok, ReplyRoute::kAwaitableHello},
      {"isMaster",
       kExhaustAllowed,
       {{"isMaster", 1}, {"maxAwaitTimeMS", "x"}},
       ok,
       ReplyRoute::kAwaitableHello},
      {"hello failed", kExhaustAllowed, hello, {{"ok", 0.0}}, ReplyRoute::kSingle},
      {"hello without wait", kExhaustAllowed, {{"hello", 1}}, ok, ReplyRoute::kSingle},
      {"hello not first",
       kExhaustAllowed,
       {{"ping", 1}, {"hello", 1}, {"maxAwaitTimeMS", 1}},
       ok,
       ReplyRoute::kSingle},
      {"plain", 0, hello, ok, ReplyRoute::kSingle},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_route(c.flags, c.body, c.reply), c.expected) << c.label;
  }
}

// --- awaitable hello ------------------------------------------------------

class AwaitableHelloTest : public ReplyTest {
 protected:
  // Each re-dispatch answers {n: <count>, ok: 1.0}.
  Redispatch counting() {
    return [this](const BsonDocument& body) {
      // The stream must pass the client's body on unchanged with each dispatch.
      EXPECT_EQ(body, body_);
      ++dispatches_;
      return DispatchOutcome{{{"n", dispatches_}, {"ok", 1.0}}, false, batch_of(1)};
    };
  }
  std::expected<StreamOutcome, IoError> run(const Redispatch& redispatch) {
    return stream_awaitable_hello(stream_, 12, shared_, body_, redispatch, first_);
  }

  // With a wait of zero the stream answers back to back without receiving, so a test that keeps
  // this body has to end it through the stop flag, a close request or a failed write.
  BsonDocument body_{{"hello", 1}, {"maxAwaitTimeMS", int64_t{0}}};
  // The extra field sets this reply apart from the counted ones, so a test can see when it is sent
  // a second time.
  BsonDocument first_{{"first", true}, {"ok", 1.0}};
  int dispatches_ = 0;
};

TEST_F(AwaitableHelloTest, StopResendsTheFirstReplyWithoutMoreToCome) {
  // Write 0 is the first reply and writes 1 to 3 are re-dispatched ones. The stop set during write
  // 3 leads to one more message, write 4, which makes five in all.
  stream_.on_write = [this](int index) {
    if (index == 3) shared_.stop = true;
  };
  auto outcome = run(counting());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kContinue);
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 5u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].header.request_id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(msgs[i].header.response_to, 12);
  }
  EXPECT_EQ(msgs[0].doc, first_);
  EXPECT_EQ(msgs[0].flags, morvalen_wire::kMoreToCome);
  for (int i = 1; i <= 3; ++i) {
    // A pending batch from the handler is not sent.
    EXPECT_EQ(msgs[i].doc, (BsonDocument{{"n", i}, {"ok", 1.0}}));
    EXPECT_EQ(msgs[i].flags, morvalen_wire::kMoreToCome);
  }
  EXPECT_EQ(msgs[4].doc, first_);
  // The last message has no moreToCome, which tells the client that the stream is over and that it
  // may send its next request.
  EXPECT_EQ(msgs[4].flags, 0u);
}

TEST_F(AwaitableHelloTest, ClientByteEndOfStreamOrErrorEndsQuietly) {
  // A positive wait makes the stream receive between replies, which is how it notices the client.
  // Whether 1 ms passes before the scripted ending is read depends on the clock, so the number of
  // messages is not checked.
  body_ = {{"hello", 1}, {"maxAwaitTimeMS", 1}};
  const std::vector<ReadStep> endings = {Chunk{"x"}, Chunk{""}, Failure{}};
  for (const auto& ending : endings) {
    stream_ = FakeStream{};
    stream_.reads = {WouldBlock{}, ending};
    auto outcome = run(counting());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, StreamOutcome::kEndQuietly);
  }
}

TEST_F(AwaitableHelloTest, WaitComesFromIntegerMaxAwaitTimeMSOnly) {
  // 50 empty receives take no time in the fake; a wait of 0 dispatches
  // between them, the 10 s default for a double does not.
  struct Case {
    BsonValue wait;
    bool dispatches;
  };
  // Waits too long for the clock still wait: they once overflowed into a
  // deadline already past and the stream answered back to back.
  const std::vector<Case> cases = {{int32_t{-5}, true},
                                   {int64_t{0}, true},
                                   {2.0, false},
                                   {"0", false},
                                   {int32_t{2'147'483'647}, false},
                                   {int64_t{10'000'000'000'000}, false},
                                   {std::numeric_limits<int64_t>::max(), false}};
  for (const auto& c : cases) {
    stream_ = FakeStream{};
    dispatches_ = 0;
    body_ = {{"hello", 1}, {"maxAwaitTimeMS", c.wait}};
    // In a case that waits, the 50 timeouts are used up almost at once and the byte after them
    // ends the stream with no dispatch made.
    stream_.reads.assign(50, WouldBlock{});
    stream_.reads.push_back(Chunk{"x"});
    Redispatch redispatch = [this](const BsonDocument&) {
      ++dispatches_;
      // Hand the client's byte to the next wait.
      return DispatchOutcome{{{"ok", 1.0}}, false, std::nullopt};
    };
    // With no wait the stream never receives; stop it from the writer.
    stream_.on_write = [this](int index) {
      // Write 0 is the first reply, so index 2 is the second re-dispatched one. The cases that
      // wait never get this far.
      if (index == 2) shared_.stop = true;
    };
    ASSERT_TRUE(run(redispatch));
    EXPECT_EQ(dispatches_ > 0, c.dispatches);
    // The stream is replaced for each case but shared_ is not. A stop flag left set would end the
    // next run too early.
    shared_.stop = false;
  }
}

TEST_F(AwaitableHelloTest, CloseRequestOrFailedWriteEndsQuietly) {
  auto closing = [](const BsonDocument&) {
    // The second member asks for the connection to be closed. The stream then ends without writing
    // this reply, so only the first one is found below.
    return DispatchOutcome{{{"ok", 1.0}}, true, std::nullopt};
  };
  auto outcome = run(closing);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kEndQuietly);
  EXPECT_EQ(messages(stream_.written).size(), 1u);

  // The failing index equals the number of messages stored before it: none when the first reply
  // fails, two when write 2 does. Either way the failure is a quiet end and not an error for the
  // caller.
  for (int fail_at : {0, 2}) {
    stream_ = FakeStream{};
    stream_.fail_write_at = fail_at;
    outcome = run(counting());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, StreamOutcome::kEndQuietly);
    EXPECT_EQ(messages(stream_.written).size(), static_cast<size_t>(fail_at));
  }
}

// --- exhaust getMore ------------------------------------------------------

class ExhaustTest : public ReplyTest {
 protected:
  std::expected<StreamOutcome, IoError> run(BsonDocument first,
                                            std::optional<PendingBatch> pending) {
    Redispatch redispatch = [this](const BsonDocument& body) {
      sent_.push_back(body);
      // Once the script is used up the cursor counts as finished with an empty batch, so a stream
      // that dispatches more often than planned still comes to an end.
      if (script_.empty()) return DispatchOutcome{cursor_reply(0, {}), false, std::nullopt};
      DispatchOutcome next = std::move(script_.front());
      script_.pop_front();
      return next;
    };
    return stream_exhaust_getmore(stream_, 30, shared_, body_, redispatch, std::move(first),
                                  std::move(pending));
  }

  BsonDocument body_{{"getMore", int64_t{5}}, {"collection", "c"}, {"$db", "db"}};
  std::deque<DispatchOutcome> script_;
  // Every body the stream dispatches, in order, so tests can check both the number of getMores and
  // their contents.
  std::vector<BsonDocument> sent_;
};

TEST_F(ExhaustTest, FinishedCursorSendsItsLastDocumentsThenAnEmptyTerminal) {
  // Cursor id 0 means the cursor is finished, but three documents are still pending. Sending them
  // under id 5 keeps 0 for the terminal message, which alone tells the client that the cursor is
  // done.
  auto outcome = run(cursor_shell(0), batch_of(3));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kContinue);
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 2u);
  // The last documents carry the request's cursor id and moreToCome.
  EXPECT_EQ(msgs[0].doc, cursor_reply(5, docs_of(3)));
  EXPECT_EQ(msgs[0].flags, morvalen_wire::kMoreToCome);
  EXPECT_EQ(msgs[1].doc, cursor_reply(0, {}));
  EXPECT_EQ(msgs[1].flags, 0u);
  EXPECT_EQ(msgs[1].header.response_to, 30);
  // A finished cursor has nothing more to fetch, so no getMore is dispatched.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ExhaustTest, FinishedCursorWithoutDocumentsSendsOnlyTheTerminal) {
  // With no documents left, the message that would carry them is skipped and the terminal is the
  // whole stream.
  auto outcome = run(cursor_reply(0, {}), std::nullopt);
  ASSERT_TRUE(outcome);
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].doc, cursor_reply(0, {}));
  EXPECT_EQ(msgs[0].flags, 0u);
}

TEST_F(ExhaustTest, FinishedCursorCopiesAnInlineFirstBatch) {
  // The id is an int32 here and must come back as an int32 in the document message, not widened to
  // int64.
  body_ = {{"getMore", int32_t{5}}, {"collection", "c"}};
  // The namespace falls back to $db (here "admin") and the collection.
  const BsonDocument first{{"cursor", BsonDocument{{"firstBatch", docs_of(2)}, {"id", int64_t{0}}}},
                           {"ok", 1.0}};
  ASSERT_TRUE(run(first, std::nullopt));
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 2u);
  // The batch arrives inside the reply as "firstBatch" and goes out as "nextBatch", because this
  // message is rebuilt and not passed on.
  EXPECT_EQ(msgs[0].doc, (BsonDocument{{"cursor", BsonDocument{{"nextBatch", docs_of(2)},
                                                               {"id", int32_t{5}},
                                                               {"ns", "admin.c"}}},
                                       {"ok", 1.0}}));
  EXPECT_EQ(msgs[1].doc, cursor_reply(0, {}, "nextBatch", "admin.c"));
}

TEST_F(ExhaustTest, EmptyBatchOnALiveCursorIsSentOnceWithoutMoreToCome) {
  // The cursor is alive but has no documents at the moment. Ending the stream here, and not
  // dispatching again at once, avoids a busy loop; the client keeps id 5 and can ask again.
  auto outcome = run(cursor_shell(5), batch_of(0));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kContinue);
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].doc, cursor_reply(5, {}));
  EXPECT_EQ(msgs[0].flags, 0u);
}

TEST_F(ExhaustTest, StreamsBatchesAndRedispatchesTheGetMore) {
  // Of these fields only lsid is missing from the re-dispatched body; batchSize and maxTimeMS are
  // kept.
  body_ = {{"getMore", int64_t{5}}, {"collection", "c"},      {"$db", "db"},
           {"batchSize", 2},        {"lsid", BsonDocument{}}, {"maxTimeMS", 100}};
  // The first reply and this one leave the cursor open, so each leads to another getMore. The next
  // one closes it with one document left, which goes out under id 5 before the terminal: four
  // messages from two dispatches.
  script_.push_back({cursor_shell(5), false, batch_of(2)});
  script_.push_back({cursor_shell(0), false, batch_of(1)});
  auto outcome = run(cursor_shell(5), batch_of(2, "firstBatch"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kContinue);

  const BsonDocument next{{"getMore", int64_t{5}},
                          {"collection", "c"},
                          {"$db", "db"},
                          {"batchSize", 2},
                          {"maxTimeMS", 100}};
  EXPECT_EQ(sent_, (std::vector<BsonDocument>{next, next}));
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 4u);
  // A reply of a live cursor keeps the batch name it came with, here "firstBatch".
  EXPECT_EQ(msgs[0].doc, cursor_reply(5, docs_of(2), "firstBatch"));
  EXPECT_EQ(msgs[1].doc, cursor_reply(5, docs_of(2)));
  EXPECT_EQ(msgs[2].doc, cursor_reply(5, docs_of(1)));
  EXPECT_EQ(msgs[3].doc, cursor_reply(0, {}));
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].flags, i < 3 ? morvalen_wire::kMoreToCome : 0u);
    EXPECT_EQ(msgs[i].header.request_id, static_cast<int32_t>(i + 1));
  }
}

TEST_F(ExhaustTest, FailingRedispatchSendsTheErrorWithoutMoreToCome) {
  const BsonDocument error{
      {"ok", 0.0}, {"errmsg", "gone"}, {"code", 43}, {"codeName", "CursorNotFound"}};
  // An error from a later getMore is sent unchanged as the last message. Without moreToCome it
  // ends the stream in order, so the outcome is kContinue.
  script_.push_back({error, false, std::nullopt});
  auto outcome = run(cursor_reply(5, docs_of(1)), std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kContinue);
  auto msgs = messages(stream_.written);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].doc, error);
  EXPECT_EQ(msgs[1].flags, 0u);
}

TEST_F(ExhaustTest, CloseRequestAndWriteFailureEndQuietly) {
  // The close request comes with a live cursor and a document, yet this reply is not written: only
  // the first message appears.
  script_.push_back({cursor_reply(5, docs_of(1)), true, std::nullopt});
  auto outcome = run(cursor_reply(5, docs_of(1)), std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kEndQuietly);
  EXPECT_EQ(messages(stream_.written).size(), 1u);

  stream_ = FakeStream{};
  stream_.fail_write_at = 0;
  // A finished cursor without documents writes only the terminal, so failing write 0 tests the
  // failure of that last message.
  outcome = run(cursor_reply(0, {}), std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamOutcome::kEndQuietly);
}

TEST_F(ExhaustTest, UnencodableBatchIsAnIoError) {
  // A pending batch with a reply whose cursor field is not a document goes
  // out as a plain reply (no cursor document): the batch is not spliced.
  auto plain = run({{"cursor", 1}, {"ok", 1.0}}, batch_of(1));
  ASSERT_TRUE(plain);
  script_.clear();
  stream_ = FakeStream{};
  // A live cursor whose batch cannot be spliced.
  PendingBatch bad = batch_of(1);
  // Two bytes cannot be a BSON document, which needs at least five. The encoding failure reaches
  // the caller as an error, unlike a failed write, which ends the stream quietly.
  bad.docs[0] = "xx";
  auto outcome = run(cursor_shell(5), bad);
  EXPECT_FALSE(outcome);
}

TEST(SocketStreamTest, WritesReadsAndReportsTimeoutsAndClosedPeers) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A receive timeout of 10 ms turns a read with no data into kWouldBlock; without it the idle
  // read below would block forever.
  timeval tv{0, 10'000};
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  SocketStream a(fds[0]);
  SocketStream b(fds[1]);
  ASSERT_TRUE(a.write_all("hello"));
  char buf[8];
  auto n = b.read_some(buf);
  ASSERT_TRUE(n);
  // The buffer is larger than the message and not zero-terminated, so the length must come from
  // the returned count.
  EXPECT_EQ(std::string(buf, *n), "hello");
  auto idle = b.read_some(buf);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, IoError::Kind::kWouldBlock);
  ::close(fds[1]);
  // No SIGPIPE: the failure comes back as an error.
  EXPECT_FALSE(a.write_all("again"));
  ::close(fds[0]);
}

// Bytes that arrive together are handed out in order across reads of any
// size, small reads from the read-ahead and large ones after it.
TEST(SocketStreamTest, ReadsSplitAndJoinWhatArrivedTogether) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  timeval tv{0, 10'000};
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  SocketStream a(fds[0]);
  SocketStream b(fds[1]);
  std::string big(64 * 1024, '\0');
  // The repeating alphabet makes a lost, repeated or misplaced byte show up when the pieces are
  // compared.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Nobody reads while this runs, so all 65,544 bytes must fit into the socket's buffers. A much
  // larger `big` would block the test here.
  ASSERT_TRUE(a.write_all("headbody" + big));
  // Reads until `want` bytes came, each at most `step` long.
  auto read_exactly = [&](size_t want, size_t step) {
    std::string got;
    std::vector<char> buf(step);
    while (got.size() < want) {
      // The request is capped at what is still wanted, so a call never takes bytes that belong to
      // the next one. For 10 bytes in steps of 3 the requests are at most 3, 3, 3 and 1.
      auto n = b.read_some(std::span<char>(buf.data(), std::min(step, want - got.size())));
      // A timeout or end of stream returns the short string, so the comparison fails and the loop
      // does not run forever.
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    return got;
  };
  EXPECT_EQ(read_exactly(4, 4), "head");
  EXPECT_EQ(read_exactly(4, 4), "body");
  EXPECT_EQ(read_exactly(10, 3), big.substr(0, 10));
  EXPECT_EQ(read_exactly(big.size() - 10, 32 * 1024), big.substr(10));
  char byte = 0;
  auto idle = b.read_some(std::span<char>(&byte, 1));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, IoError::Kind::kWouldBlock);
  ::close(fds[0]);
  // After the peer has closed, the result is a successful read of zero bytes and not an error,
  // which is how callers tell it from a timeout.
  auto end = b.read_some(std::span<char>(&byte, 1));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ::close(fds[1]);
}

// The read after a reply finds the peer's next bytes whether they come at
// once, within the short poll or well after it, and still reports a peer
// that sends nothing or hangs up. Each case runs several times on one
// stream, so that reads that poll and reads that skip the poll both occur.
TEST(SocketStreamTest, ReadsAfterAReplyWhetherTheNextRequestComesAtOnceLateOrNever) {
  enum class Peer { kSendsFirst, kSendsSoon, kSendsLate, kSendsNothing, kHangsUp };
  struct Case {
    Peer peer;
    milliseconds delay;
  };
  const Case cases[] = {{Peer::kSendsFirst, milliseconds(0)}, {Peer::kSendsSoon, milliseconds(0)},
                        {Peer::kSendsLate, milliseconds(5)}, {Peer::kSendsNothing, milliseconds(0)},
                        {Peer::kHangsUp, milliseconds(2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // At 20 ms this is longer than the largest peer delay of 5 ms, so late data normally arrives
    // within one receive.
    timeval tv{0, 20'000};
    ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    SocketStream server(fds[1]);
    // A peer that has shut down its sending side cannot send again on this stream, so that case
    // has a single round.
    const int rounds = c.peer == Peer::kHangsUp ? 1 : 4;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      // Written before the reply, so the bytes are already waiting when the server starts its
      // read.
      if (c.peer == Peer::kSendsFirst) {
        ASSERT_EQ(::write(fds[0], "next", 4), 4);
      }
      ASSERT_TRUE(server.write_all("reply"));
      char got[8];
      // Takes the reply off the peer's side, so that each round starts with nothing left over from
      // the one before.
      ASSERT_EQ(::read(fds[0], got, 5), 5);
      std::thread peer([&] {
        std::this_thread::sleep_for(c.delay);
        if (c.peer == Peer::kSendsSoon || c.peer == Peer::kSendsLate) {
          ASSERT_EQ(::write(fds[0], "next", 4), 4);
        }
        // Ends only the peer's sending direction. The server sees end of stream while the
        // descriptor stays open until it is closed below.
        if (c.peer == Peer::kHangsUp) ::shutdown(fds[0], SHUT_WR);
      });
      std::expected<size_t, IoError> n = server.read_some(got);
      // A wait that ran into the receive time-out comes back to be retried,
      // as the connection's read loop does.
      while (c.peer != Peer::kSendsNothing && !n && n.error().kind == IoError::Kind::kWouldBlock) {
        n = server.read_some(got);
      }
      // Joined ahead of the checks: a failed ASSERT returns from the test, and destroying a thread
      // that is still joinable ends the whole program.
      peer.join();
      switch (c.peer) {
        case Peer::kSendsNothing:
          ASSERT_FALSE(n);
          EXPECT_EQ(n.error().kind, IoError::Kind::kWouldBlock);
          break;
        case Peer::kHangsUp:
          ASSERT_TRUE(n);
          EXPECT_EQ(*n, 0u);
          break;
        default:
          ASSERT_TRUE(n);
          EXPECT_EQ(std::string(got, *n), "next");
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace morvalen_server

namespace morvalen_server {
namespace {

// A document of exactly `bytes` encoded bytes: an _id and one string.
BsonDocument doc_of_size(size_t bytes) {
  // 4 length + 1 end, _id int32 element 9, string element 1+2+4+1 around.
  const size_t fixed = 4 + 1 + 9 + (1 + 2 + 4 + 1);
  // The fixed part is 22 bytes, so a document of 100 bytes gets 78 times 'x'. `bytes` must be at
  // least 22, or the unsigned subtraction wraps to a huge length.
  return BsonDocument{{"_id", 1}, {"s", std::string(bytes - fixed, 'x')}};
}

TEST_F(ReplyTest, RepliesBeyondTheSizeLimitsAreRefusedWithBsonObjectTooLarge) {
  const size_t kDoc = morvalen_core::kMaxBsonObjectSize;
  // Checks the size arithmetic of doc_of_size first, as the cases below depend on being exact to
  // one byte.
  ASSERT_EQ(encode_document(doc_of_size(kDoc)).size(), kDoc);
  const std::string kTooLarge =
      "result document too large. size in bytes: 16777217, max size: 16777216";
  struct Case {
    const char* name;
    BsonDocument reply;
    std::optional<PendingBatch> pending;
    std::string errmsg_prefix;  // empty: sent as it is
  };
  // The limit applies to each result document and not to the reply around it, so a document of
  // exactly the limit passes although the whole message is larger. Three such documents each pass
  // alone but together exceed the message limit. A large field outside a cursor batch is not
  // measured as a result document.
  const Case cases[] = {
      {"a document at the limit", cursor_reply(0, {doc_of_size(kDoc)}, "firstBatch"), std::nullopt,
       ""},
      {"a document over it", cursor_reply(0, {doc_of_size(kDoc + 1)}), std::nullopt, kTooLarge},
      {"a pending document over it", cursor_shell(0),
       PendingBatch{{encode_document(doc_of_size(kDoc + 1))}, "firstBatch"}, kTooLarge},
      {"a message over its limit",
       cursor_reply(0, {doc_of_size(kDoc), doc_of_size(kDoc), doc_of_size(kDoc)}, "firstBatch"),
       std::nullopt, "reply too large. size in bytes: "},
      {"a plain reply holds no result documents",
       BsonDocument{{"v", doc_of_size(kDoc + 10)}, {"ok", 1.0}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    stream_.written.clear();
    // A refusal is not an I/O error: the call succeeds and one message goes out, with the error
    // document in place of the oversized reply.
    ASSERT_TRUE(write_op_msg(stream_, 1, shared_, c.reply, c.pending)) << c.name;
    const auto msgs = messages(stream_.written);
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    const BsonDocument& sent = msgs[0].doc;
    if (c.errmsg_prefix.empty()) {
      EXPECT_TRUE(reply_ok(sent)) << c.name;
      continue;
    }
    EXPECT_EQ(sent.get("code")->as_int32(), 10334) << c.name;
    EXPECT_EQ(sent.get("codeName")->as_string(), "BSONObjectTooLarge") << c.name;
    // Only the start is compared, because the message-limit case leaves out the sizes that follow
    // its prefix.
    EXPECT_TRUE(sent.get("errmsg")->as_string().starts_with(c.errmsg_prefix))
        << c.name << ": " << sent.get("errmsg")->as_string();
  }
}

}  // namespace
}  // namespace morvalen_server
