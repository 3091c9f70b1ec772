// The extended protocol's Describe and Execute answers over a loopback TCP
// pair: which messages each writes, and that they stay in the socket's
// buffer until the caller flushes (the client reads a whole group's
// answers after its Sync or Flush).
#include "halvern/api/extended_query.h"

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

class QueuedRows final : public results::RowStream {
 public:
  explicit QueuedRows(int count) : left_(count) {}
  std::optional<Result<msg::data::DataRow>> next() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    msg::data::DataRow row;
    row.column_count = 1;
    row.values = halvern::testing::be32(1) + "x";
    return row;
  }

 private:
  int left_;
};

std::vector<results::FieldInfo> one_field() {
  std::vector<results::FieldInfo> fields;
  fields.emplace_back("g", std::nullopt, std::nullopt, types::Type::builtin(23),
                      results::FieldFormat::Text);
  return fields;
}

// One letter per framed message in `bytes`.
std::string message_types(std::string_view bytes) {
  std::string out;
  WireReader r(bytes);
  while (!r.done()) {
    out.push_back(static_cast<char>(r.u8()));
    const int32_t length = r.i32();
    (void)r.bytes(static_cast<size_t>(length) - 4);
  }
  return out;
}

struct Written {
  std::string pending;    // types left in the buffer by the answer
  size_t sent_early = 0;  // bytes the client could read before the flush
  std::string received;   // types the client read after the flush
};

using Answer = std::function<asio::awaitable<Result<void>>(server::FramedSocket&)>;

Written answer_then_flush(const Answer& answer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket server_side(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server_side);
  server::FramedSocket socket(std::move(server_side), client.local_endpoint(),
                              std::chrono::seconds(5));
  Written w;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = answer(socket);
        EXPECT_TRUE(co_await std::move(call));
        const auto& buffer = socket.write_buffer();
        w.pending = message_types(
            std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
        w.sent_early = client.available();
        (void)co_await socket.flush();
        (void)socket.shutdown_send();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  std::error_code ec;
  std::string out = halvern::testing::read_to_end(client, ec);
  w.received = message_types(out);
  return w;
}

// A started portal over `rows` rows, as the first Execute leaves it.
Answer execute_rows(int rows, uint64_t limit) {
  return [rows, limit](server::FramedSocket& s) -> asio::awaitable<Result<void>> {
    auto schema = std::make_shared<std::vector<results::FieldInfo>>(one_field());
    results::Response response{
        results::QueryResponse{"SELECT", std::move(schema), std::make_unique<QueuedRows>(rows)}};
    portal::PortalExecutionState state;
    ExecuteOutcome outcome;
    auto call = send_execute_response(s, std::move(response), state, limit, outcome);
    co_return co_await std::move(call);
  };
}

TEST(ExtendedAnswers, StayQueuedUntilFlushed) {
  struct Case {
    const char* name;
    Answer answer;
    std::string types;
  } cases[] = {
      // Each answer is a coroutine of its own: the reply functions keep
      // references to their arguments until they finish.
      {"describe with rows",
       [](server::FramedSocket& s) -> asio::awaitable<Result<void>> {
         const std::optional<std::vector<results::FieldInfo>> fields = one_field();
         auto call = send_describe_response(s, fields);
         co_return co_await std::move(call);
       },
       "T"},
      {"describe without rows",
       [](server::FramedSocket& s) -> asio::awaitable<Result<void>> {
         const std::optional<std::vector<results::FieldInfo>> fields;
         auto call = send_describe_response(s, fields);
         co_return co_await std::move(call);
       },
       "n"},
      {"statement description",
       [](server::FramedSocket& s) -> asio::awaitable<Result<void>> {
         const uint32_t int4 = 23;
         const std::optional<std::vector<results::FieldInfo>> fields = one_field();
         auto call = send_statement_description(s, std::span<const uint32_t>(&int4, 1), fields);
         co_return co_await std::move(call);
       },
       "tT"},
      {"execute to the end", execute_rows(3, 0), "DDDC"},
      {"execute without rows", execute_rows(0, 0), "C"},
      {"execute to a limit", execute_rows(3, 2), "DDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = answer_then_flush(c.answer);
    EXPECT_EQ(w.pending, c.types);
    EXPECT_EQ(w.sent_early, 0u);
    EXPECT_EQ(w.received, c.types);
  }
}

// A long answer is not held whole: the buffer is written out as it fills.
TEST(ExtendedAnswers, LongResultGoesOutAsTheBufferFills) {
  const int rows = 5000;  // about 55 KB of DataRows
  const Written w = answer_then_flush(execute_rows(rows, 0));
  EXPECT_LT(w.pending.size(), static_cast<size_t>(rows));
  EXPECT_GT(w.sent_early, 0u);
  EXPECT_EQ(w.received, std::string(rows, 'D') + "C");
}

}  // namespace
}  // namespace halvern::api::query
