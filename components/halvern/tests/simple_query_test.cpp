// The simple query flow over a loopback TCP pair with a fake session whose
// do_query hands back canned responses: the messages each response becomes,
// the tracked transaction status, and where the flow stops.
#include "halvern/api/simple_query.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <functional>

#include "halvern/server/framed.h"
#include "wire_bytes.h"

namespace halvern::api::query {
namespace {

using halvern::testing::WireReader;
namespace msg = halvern::messages;
namespace rsp = halvern::messages::response;
using results::Response;
using Kind = ConnectionPhase::Kind;

// Serves the given items front to back, once. A failed item sits in the list like a row and does
// not end the stream by itself; only an empty list gives nullopt. A test can therefore place rows
// behind an error and see whether the flow still asks for them.
class ListRows final : public results::RowStream {
 public:
  explicit ListRows(std::deque<Result<msg::data::DataRow>> items) : items_(std::move(items)) {}
  std::optional<Result<msg::data::DataRow>> next() override {
    if (items_.empty()) return std::nullopt;
    // The item has to be moved out before pop_front, which destroys the element that front()
    // refers to.
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<Result<msg::data::DataRow>> items_;
};

// Builds the values as a four-byte big-endian length followed by the text, so "5" becomes 00 00 00
// 01 35. The column count is kept apart from these bytes and must match the number of values
// encoded, here one.
msg::data::DataRow one_column_row(std::string_view text) {
  msg::data::DataRow row;
  row.column_count = 1;
  row.values = halvern::testing::be32(static_cast<uint32_t>(text.size())) + std::string(text);
  return row;
}

HalvernError failure(const char* code) {
  return HalvernError::user_error(error::ErrorInfo("ERROR", code, "failed"));
}

// One response with a single text column named "g". The count flag decides whether the number of
// rows goes into the command tag: three rows give "SELECT 3" with it and plain "SELECT" without
// it. The stream is held by unique_ptr, so the response can be moved but not copied.
Response rows(std::deque<Result<msg::data::DataRow>> items, bool count = true) {
  auto schema = std::make_shared<std::vector<results::FieldInfo>>();
  schema->emplace_back("g", std::nullopt, std::nullopt, types::Type::builtin(23),
                       results::FieldFormat::Text);
  return results::QueryResponse{"SELECT", std::move(schema),
                                std::make_unique<ListRows>(std::move(items)), count};
}

using MakeResponses = std::function<Result<std::vector<Response>>()>;

// Set make before running a query that reaches do_query, since calling an empty std::function
// throws. The other members record what the flow did, and they add up when one object is used for
// several runs.
class FakeFlow final : public SimpleQueryFlow {
 public:
  MakeResponses make;
  std::vector<std::string> queries;
  int ready_hooks = 0;

  Result<std::string> decode_query_text(std::string_view raw) override { return std::string(raw); }
  asio::awaitable<Result<std::vector<Response>>> do_query(server::FramedSocket&,
                                                          std::string text) override {
    // The text is recorded before make runs, so a query whose make fails still counts as having
    // reached the session.
    queries.push_back(std::move(text));
    co_return make();
  }
  // Queues a notification so that the hook leaves a trace on the wire: an 'A' in the message
  // types, whose place right before 'Z' shows when the flow called it.
  asio::awaitable<Result<void>> before_ready_for_query(server::FramedSocket& socket) override {
    ++ready_hooks;
    const msg::HalvernBackendMessage notice{rsp::NotificationResponse{7, "ch", "hook"}};
    co_return co_await socket.queue(notice);
  }
};

// The letter at index i of types belongs to bodies[i]. A failed result can still come with
// messages, namely those queued before the failure.
struct FlowRun {
  Result<void> result;
  std::string types;  // one letter per message written
  std::vector<std::string> bodies;
  uint8_t status;  // the client record's byte afterwards
  Kind phase;
};

// Runs one Query through the flow on a fresh connection.
FlowRun run_query(FakeFlow& flow, std::string_view text, uint8_t status = rsp::kTransactionIdle,
                  Kind phase = Kind::Ready) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  // Connecting before accept works on one thread because the listening socket's backlog takes the
  // connection.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket server_side(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server_side);
  server::FramedSocket socket(std::move(server_side), client.local_endpoint(),
                              std::chrono::seconds(5));
  socket.set_state(phase);
  socket.set_transaction_status(status);
  msg::simplequery::Query query{std::string(text), Bytes::copy_from(text)};

  // Stays empty until the coroutine has stored the flow's outcome, so it may be dereferenced only
  // after io.run() has returned.
  std::optional<Result<void>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The outcome is stored first and the flush follows even on failure, so messages queued
        // before an error still reach the client. Shutting down the sending side then gives the
        // client the end of stream that read_to_end waits for.
        result = co_await flow._on_query(socket, query);
        (void)co_await socket.flush();
        (void)socket.shutdown_send();
      },
      [](std::exception_ptr e) {
        // Passes an exception on through io.run() into the test, so the code below never reads an
        // unset result.
        if (e) std::rethrow_exception(e);
      });
  // Nobody reads the client side until this returns, so the whole reply has to fit in the socket
  // buffers. The largest one here, a thousand short rows, is about 26 kB.
  io.run();

  std::error_code ec;
  std::string out = halvern::testing::read_to_end(client, ec);
  FlowRun run{std::move(*result), "", {}, socket.transaction_status(), socket.state().kind()};
  WireReader r(out);
  while (!r.done()) {
    run.types.push_back(static_cast<char>(r.u8()));
    // The length word counts its own four bytes but not the type byte: a 'Z' message has length 5
    // and a body of one byte.
    run.bodies.push_back(r.bytes(static_cast<size_t>(r.i32()) - 4));
  }
  return run;
}

// Calls each maker once, in order. The case table holds makers because an initializer list can
// only be copied from, which a move-only response does not allow.
std::vector<Response> list(std::vector<std::function<Response()>> makers) {
  std::vector<Response> out;
  for (auto& m : makers) out.push_back(m());
  return out;
}

// The lambda keeps a view and a pointer, not copies, so both arguments must outlive it; string
// literals do. Any kind other than "exec", "start" and "end" yields an error report with text as
// its message.
std::function<Response()> tag_of(std::string_view kind, const char* text) {
  return [kind, text]() -> Response {
    if (kind == "exec") return results::Execution{results::Tag(text)};
    if (kind == "start") return results::TransactionStart{results::Tag(text)};
    if (kind == "end") return results::TransactionEnd{results::Tag(text)};
    return results::ErrorReport{error::ErrorInfo("ERROR", "42P01", text)};
  };
}

// The status bytes are 'I' for idle, 'T' for inside a transaction and 'E' for a failed one. An
// error report turns 'T' into 'E' but leaves 'I' alone, and it does not stop the responses after
// it: begin, error, commit goes from 'I' through 'T' and 'E' back to 'I'.
TEST(SimpleQueryFlow, ResponsesAndTrackedStatus) {
  struct Case {
    const char* name;
    std::vector<std::function<Response()>> responses;
    uint8_t before;
    const char* types;
    uint8_t after;
  } cases[] = {
      {"command", {tag_of("exec", "INSERT 0 1")}, 'I', "CAZ", 'I'},
      {"begin", {tag_of("start", "BEGIN")}, 'I', "CAZ", 'T'},
      {"chain out of a failed block", {tag_of("start", "ROLLBACK")}, 'E', "CAZ", 'T'},
      {"commit", {tag_of("end", "COMMIT")}, 'E', "CAZ", 'I'},
      {"error outside a block", {tag_of("error", "e")}, 'I', "EAZ", 'I'},
      {"error in a block", {tag_of("error", "e")}, 'T', "EAZ", 'E'},
      {"begin, error, commit",
       {tag_of("start", "BEGIN"), tag_of("error", "e"), tag_of("end", "COMMIT")},
       'I',
       "CECAZ",
       'I'},
      {"empty", {[] { return Response(results::EmptyQuery{}); }}, 'T', "IAZ", 'T'},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlow flow;
    flow.make = [&] { return Result<std::vector<Response>>(list(c.responses)); };
    FlowRun run = run_query(flow, "x", c.before);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.types, c.types);
    // The last body is that of ReadyForQuery, whose single byte must agree with the status kept on
    // the connection.
    EXPECT_EQ(run.bodies.back(), std::string(1, static_cast<char>(c.after)));
    EXPECT_EQ(run.status, c.after);
    EXPECT_EQ(run.phase, Kind::Ready);
  }
}

TEST(SimpleQueryFlow, RowsAreCountedIntoTheTag) {
  FakeFlow flow;
  flow.make = [] {
    std::vector<Response> out;
    out.push_back(rows({one_column_row("1"), one_column_row("5"), one_column_row("9")}));
    out.push_back(rows({one_column_row("x")}, /*count=*/false));
    return Result<std::vector<Response>>(std::move(out));
  };
  FlowRun run = run_query(flow, "SELECT g");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.types, "TDDDCTDCAZ");
  // Bodies 4 and 7 are the two 'C' messages in "TDDDCTDCAZ". The row count starts afresh for each
  // response, and the tag ends in a NUL that is part of the body.
  EXPECT_EQ(run.bodies[4], std::string("SELECT 3") + '\0');
  EXPECT_EQ(run.bodies[7], std::string("SELECT") + '\0');
  EXPECT_EQ(flow.queries, std::vector<std::string>{"SELECT g"});
}

TEST(SimpleQueryFlow, RowsPastTheFlushThresholdArriveWholeAndInOrder) {
  // Rows go straight into the write buffer until it holds the threshold,
  // then through a flush: over several flushes none is lost, split or
  // reordered, and an error after them still leaves them sent.
  constexpr int kRows = 1000;
  // The dots vary the row length, so message ends fall at changing offsets in the write buffer.
  // For example, 20 gives "row 20" and three dots, as 20 % 17 is 3.
  auto value = [](int i) { return "row " + std::to_string(i) + std::string(i % 17, '.'); };
  for (bool fail_at_end : {false, true}) {
    FakeFlow flow;
    flow.make = [&] {
      std::deque<Result<msg::data::DataRow>> items;
      for (int i = 0; i < kRows; ++i) items.push_back(one_column_row(value(i)));
      if (fail_at_end) items.push_back(std::unexpected(failure("22P05")));
      std::vector<Response> out;
      out.push_back(rows(std::move(items)));
      return Result<std::vector<Response>>(std::move(out));
    };
    FlowRun run = run_query(flow, "SELECT g");
    ASSERT_EQ(run.result.has_value(), !fail_at_end);
    const std::string rows_part = "T" + std::string(kRows, 'D');
    EXPECT_EQ(run.types, fail_at_end ? rows_part : rows_part + "CAZ");
    // Guards the indexing below, which would otherwise run past the end if rows were lost.
    ASSERT_GE(run.bodies.size(), static_cast<size_t>(kRows) + 1);
    for (int i = 0; i < kRows; ++i) {
      const std::string text = value(i);
      // Body 0 is the row description, so row i is body i + 1. The explicit length 2 is needed
      // because the literal begins with a NUL, at which the string would otherwise end.
      ASSERT_EQ(run.bodies[static_cast<size_t>(i) + 1],
                std::string("\0\1", 2) +
                    halvern::testing::be32(static_cast<uint32_t>(text.size())) + text)
          << i;
    }
    if (!fail_at_end) EXPECT_EQ(run.bodies[kRows + 1], "SELECT " + std::to_string(kRows) + '\0');
  }
}

TEST(SimpleQueryFlow, RowErrorStopsTheFlow) {
  FakeFlow flow;
  flow.make = [] {
    std::vector<Response> out;
    out.push_back(
        rows({one_column_row("1"), std::unexpected(failure("22P05")), one_column_row("2")}));
    // A second response behind the failing one shows that the error ends the whole query, not just
    // its own row stream.
    out.push_back(results::Execution{results::Tag("INSERT 0 1")});
    return Result<std::vector<Response>>(std::move(out));
  };
  FlowRun run = run_query(flow, "SELECT g");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().user_info()->code, "22P05");
  // The rows queued before the error stay; the loop sends the error reply.
  EXPECT_EQ(run.types, "TD");
  EXPECT_EQ(flow.ready_hooks, 0);
}

TEST(SimpleQueryFlow, EmptyQueryNeverReachesTheSession) {
  for (const char* text : {"", "   ", " ;; ;\n", "\t;"}) {
    SCOPED_TRACE(text);
    FakeFlow flow;
    // Reaching do_query would return this failure, so a successful result already shows that blank
    // text and lone semicolons were answered without it.
    flow.make = [] { return Result<std::vector<Response>>(std::unexpected(failure("XX000"))); };
    FlowRun run = run_query(flow, text);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.types, "IAZ");
    EXPECT_TRUE(flow.queries.empty());
  }
}

TEST(SimpleQueryFlow, FailuresSendNothing) {
  FakeFlow flow;
  flow.make = [] { return Result<std::vector<Response>>(std::unexpected(failure("42P01"))); };
  FlowRun failed = run_query(flow, "SELECT * FROM t", 'T');
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().user_info()->code, "42P01");
  EXPECT_EQ(failed.types, "");
  EXPECT_EQ(failed.phase, Kind::QueryRunning);  // the loop's error reply resets it

  // The same flow object is used again, so the single recorded query at the end is the one from
  // the first run: a connection that is not ready is refused before do_query.
  FlowRun busy = run_query(flow, "SELECT 1", 'I', Kind::QueryRunning);
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(busy.result.error().kind(), error::ErrorKind::NotReadyForQuery);
  EXPECT_EQ(busy.types, "");
  EXPECT_EQ(flow.queries.size(), 1u);
}

TEST(SimpleQueryFlow, CopyInHandsTheConnectionOver) {
  FakeFlow flow;
  flow.make = [] {
    std::vector<Response> out;
    out.push_back(results::CopyIn{copy::CopyResponse{0, 2, nullptr}});
    out.push_back(results::Execution{results::Tag("SET")});
    return Result<std::vector<Response>>(std::move(out));
  };
  FlowRun run = run_query(flow, "COPY t FROM STDIN");
  ASSERT_TRUE(run.result);
  // The responses after the COPY still go out; no ReadyForQuery.
  EXPECT_EQ(run.types, "GC");
  // The connection stays in the copy phase instead of returning to Ready, which is why the hook
  // that precedes ReadyForQuery has not run either.
  EXPECT_EQ(run.phase, Kind::Copy);
  EXPECT_EQ(flow.ready_hooks, 0);
}

}  // namespace
}  // namespace halvern::api::query
