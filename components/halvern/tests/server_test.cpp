// The per-connection loop over a loopback TCP pair with a fake session. The
// client writes its whole script, usually half-closes, and the loop runs
// to its end on this thread; then everything the server wrote is read back.
// No test waits on a clock: the start-up limit and idle time-outs are
// given as zero.
#include "halvern/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <functional>

#include "halvern/api/copy.h"
#include "halvern/api/results.h"
#include "wire_bytes.h"

namespace halvern::server {
namespace {

using halvern::testing::be16;
using halvern::testing::be32;
using halvern::testing::cstr;
using halvern::testing::packet;
using halvern::testing::tagged;
using halvern::testing::WireReader;
using namespace std::string_literals;
namespace msg = halvern::messages;
using Kind = api::ConnectionPhase::Kind;

// ---- the client's bytes ----

std::string startup(std::string_view user) {
  // The start-up packet has no type byte. Its parameters are pairs of zero-ended strings, and one
  // more zero byte ends the list.
  return packet(be32(196608) + cstr("user") + cstr(user) + '\0');
}
// The length 8 covers itself and the four-byte request code.
std::string ssl_request() { return be32(8) + be32(80877103); }
std::string gss_request() { return be32(8) + be32(80877104); }
std::string query(std::string_view text) { return tagged('Q', cstr(text)); }
// The empty string is the statement name. The three zero counts say that there are no parameter
// formats, no parameters and no result formats.
std::string bind(std::string_view portal) {
  return tagged('B', cstr(portal) + cstr("") + be16(0) + be16(0) + be16(0));
}
// Runs the unnamed portal; a row limit of 0 means no limit.
std::string execute() { return tagged('E', cstr("") + be32(0)); }
// The leading P asks for a portal, not a prepared statement.
std::string describe() { return tagged('D', "P" + cstr("")); }
std::string sync() { return tagged('S', ""); }
std::string flush_msg() { return tagged('H', ""); }
std::string copy_data(std::string_view d) { return tagged('d', d); }
std::string copy_done() { return tagged('c', ""); }
std::string copy_fail(std::string_view why) { return tagged('f', cstr(why)); }
std::string terminate() { return tagged('X', ""); }

// ---- what the server wrote ----

struct Reply {
  char type;
  std::string body;
};

// Leading single-byte negotiation answers, then framed messages.
std::vector<Reply> split(std::string_view bytes, size_t raw_bytes = 0) {
  std::vector<Reply> out;
  // A negotiation answer is one bare byte with no length, so the caller has to say how many there
  // are before framed reading can start.
  for (size_t i = 0; i < raw_bytes; ++i) out.push_back({bytes[i], ""});
  WireReader r(bytes.substr(raw_bytes));
  while (!r.done()) {
    const char type = static_cast<char>(r.u8());
    const int32_t length = r.i32();
    // The declared length counts its own four bytes but not the type byte. A ReadyForQuery
    // declares 5 and so has a body of 1.
    out.push_back({type, r.bytes(static_cast<size_t>(length) - 4)});
  }
  return out;
}

std::string types_of(const std::vector<Reply>& replies) {
  std::string s;
  for (const Reply& r : replies) s.push_back(r.type);
  return s;
}

// The 'M' field of an ErrorResponse body.
std::string error_message(const std::string& body) {
  WireReader r(body);
  // The body is a run of one-letter codes, each with a zero-ended string, closed by a zero code.
  // The string of an unwanted field must still be read to reach the next code.
  for (char t = static_cast<char>(r.u8()); t != 0; t = static_cast<char>(r.u8())) {
    std::string text = r.cstring();
    if (t == 'M') return text;
  }
  return "<none>";
}

// ---- the fake session ----

constexpr std::string_view kScram = "SCRAM-SHA-256";

// Messages are built as named values before a co_await: see framed.h.
asio::awaitable<Result<void>> send_ready(FramedSocket& s) {
  // The status is read from the socket at the time of sending, so a reply shows what on_query or
  // the loop set before it.
  const msg::HalvernBackendMessage ready{msg::response::ReadyForQuery{s.transaction_status()}};
  co_return co_await s.send(ready);
}

// An empty optional means that the text stays as it is.
std::optional<std::string> shout_boom(std::string_view t) {
  if (t == "boom") return std::string("BOOM");
  return std::nullopt;
}

HalvernError user_error(const char* severity, const char* code, const char* text) {
  return HalvernError::user_error(error::ErrorInfo(severity, code, text));
}

// Hands out prepared chunks in order, then an empty optional as the end of the stream. An item can
// itself be an error, which lets a test break a copy after some rows have gone out.
class VectorStream : public api::copy::CopyStream {
 public:
  explicit VectorStream(std::deque<Result<Bytes>> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<Result<Bytes>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    // Moved out before pop_front, which destroys the element.
    Result<Bytes> item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<Result<Bytes>> items_;
};

// One object serves as every handler the loop asks for, so all calls land in a single ordered
// list. The user name or the query text selects what it does. It must be owned by a shared_ptr,
// since the accessors call shared_from_this(), which throws on an object without such an owner.
class FakeSession final : public api::HalvernServerHandlers,
                          public api::auth::StartupHandler,
                          public api::query::SimpleQueryHandler,
                          public api::query::ExtendedQueryHandler,
                          public api::copy::CopyHandler,
                          public api::cancel::CancelHandler,
                          public api::IdleWatch,
                          public std::enable_shared_from_this<FakeSession> {
 public:
  // Tests compare the list as a whole, so a call that should not have happened fails them just as
  // a missing one does.
  std::vector<std::string> events;
  // Idle outcomes found due, one each time the loop asks, in order; then
  // none.
  std::deque<api::IdleOutcome> idle_outcomes;
  // Called at each hook with the loop's waker and the count of hooks so far.
  std::function<void(const std::function<void()>&, int)> on_hook;
  std::optional<api::IdleTimeout> timeout;
  int hooks = 0;
  // Set between hook() and unhook(). The checks on it require that the two alternate and that
  // take_due() is called only in between.
  bool hooked = false;

  std::shared_ptr<api::auth::StartupHandler> startup_handler() override {
    return shared_from_this();
  }
  std::shared_ptr<api::query::SimpleQueryHandler> simple_query_handler() override {
    return shared_from_this();
  }
  std::shared_ptr<api::query::ExtendedQueryHandler> extended_query_handler() override {
    return shared_from_this();
  }
  std::shared_ptr<api::copy::CopyHandler> copy_handler() override { return shared_from_this(); }
  std::shared_ptr<api::cancel::CancelHandler> cancel_handler() override {
    return shared_from_this();
  }
  // A plain pointer that carries no ownership; the Connection's shared_ptr keeps the session alive
  // while the loop runs.
  api::IdleWatch* idle_event() override { return this; }
  void hook(std::function<void()> wake) override {
    EXPECT_FALSE(hooked);
    hooked = true;
    ++hooks;
    // Runs when the hook is in place but before the loop has asked what is due. An outcome pushed
    // here is found by that question, and a wake made here comes ahead of it.
    if (on_hook) on_hook(wake, hooks);
  }
  void unhook() override {
    EXPECT_TRUE(hooked);
    hooked = false;
  }
  // Gives one outcome a call, so two queued outcomes take two questions. An empty optional says
  // that nothing is due.
  std::optional<api::IdleOutcome> take_due() override {
    EXPECT_TRUE(hooked);
    if (idle_outcomes.empty()) return std::nullopt;
    api::IdleOutcome next = std::move(idle_outcomes.front());
    idle_outcomes.pop_front();
    return next;
  }
  std::optional<api::IdleTimeout> idle_timeout() override { return timeout; }

  asio::awaitable<Result<void>> on_startup(FramedSocket& s,
                                           const msg::HalvernFrontendMessage& m) override {
    // The pointer is null when the message is not a start-up packet; such a message is recorded
    // and gets no reply.
    const auto* st = m.get<msg::startup::Startup>();
    if (st == nullptr) {
      events.push_back("startup-other");
      co_return Result<void>{};
    }
    const std::string user = st->parameters.at("user");
    events.push_back("startup:" + user);
    // Fails before any change of state, so the connection has not become ready and the error ends
    // it.
    if (user == "bad") co_return std::unexpected(user_error("ERROR", "28000", "no such role"));
    if (user == "auth") {
      // Offers a mechanism and goes no further. The connection stays unauthenticated, which the
      // test of the message size limit relies on.
      s.set_state(Kind::Authenticating);
      std::vector<std::string> mechanisms(1, std::string(kScram));
      const msg::HalvernBackendMessage sasl{
          msg::startup::Authentication::sasl(std::move(mechanisms))};
      co_return co_await s.send(sasl);
    }
    if (user == "latin") {
      // The transcoder is put among the session's extensions and takes effect on later messages:
      // the error text of a failing query reaches the client converted.
      s.session_extensions().insert(std::make_shared<api::BackendMessageTranscoder>(&shout_boom));
    }
    s.set_state(Kind::Ready);
    const msg::HalvernBackendMessage auth_ok{msg::startup::Authentication::ok()};
    // queue() may leave the message in the write buffer; the send() inside send_ready flushes it
    // together with the ReadyForQuery.
    if (auto ok = co_await s.queue(auth_ok); !ok) co_return ok;
    co_return co_await send_ready(s);
  }

  asio::awaitable<Result<void>> on_query(FramedSocket& s,
                                         const msg::simplequery::Query& q) override {
    events.push_back("query:" + q.query);
    const std::string& t = q.query;
    // An error return skips the send_ready at the end, so the ReadyForQuery that the tests see
    // after the error comes from the loop.
    if (t == "fail") co_return std::unexpected(user_error("ERROR", "42000", "boom"));
    if (t == "fatal") co_return std::unexpected(user_error("FATAL", "57P01", "bye"));
    // Falls through to the ordinary completion, whose ReadyForQuery then already carries T.
    if (t == "begin") s.set_transaction_status('T');
    if (t == "copyin") {
      api::copy::CopyResponse response{0, 2, nullptr};
      auto ok = co_await api::copy::send_copy_in_response(s, std::move(response));
      // The copy state is entered only once the response has gone out. No ReadyForQuery is sent
      // here; the client gets it after the copy has ended.
      if (ok) s.set_state(api::ConnectionPhase::copy(false));
      co_return ok;
    }
    if (t == "copywide") {
      // One column too many. The message takes 4 bytes of length, 1 of overall format, 2 of column
      // count and 2 for each column: 7 + 2 * 14997 = 30001, against a limit of 30000. With 14996
      // columns it would be 29999.
      api::copy::CopyResponse response{0, 14997, nullptr};
      auto ok = co_await api::copy::send_copy_in_response(s, std::move(response));
      if (!ok) co_return ok;
    }
    if (t == "copyboth") {
      // The stream has no items, so both the copy and its completion go out at once and only the
      // ReadyForQuery is left to send.
      api::copy::CopyResponse response{0, 0,
                                       std::make_unique<VectorStream>(std::deque<Result<Bytes>>{})};
      auto ok = co_await api::copy::send_copy_both_response(s, std::move(response));
      if (!ok) co_return ok;
      co_return co_await send_ready(s);
    }
    if (t == "flood") {
      // Rows until the peer, which never reads, makes a flush time out.
      const msg::HalvernBackendMessage row{msg::data::DataRow{1, std::string(1000, 'x')}};
      // About 100 MB in all, far more than the socket buffers take, so some queue() call has to
      // flush into a full connection. The first failure ends the loop and its text is recorded.
      for (int i = 0; i < 100000; ++i) {
        if (auto ok = co_await s.queue(row); !ok) {
          events.push_back("flood:" + ok.error().text());
          co_return ok;
        }
      }
    }
    if (t == "copyout" || t == "copybroken") {
      // The empty chunk in the middle checks that no CopyData message is sent for it.
      std::deque<Result<Bytes>> items = {Bytes::copy_from("a\n"), Bytes::copy_from(""),
                                         Bytes::copy_from("b\n")};
      if (t == "copyout") {
        items.push_back(Bytes::copy_from("\xff\xff"s));
      } else {
        // The error ends the copy, so the item after it must not reach the client.
        items.push_back(std::unexpected(user_error("ERROR", "22P02", "bad row")));
        items.push_back(Bytes::copy_from("never\n"));
      }
      // Format 1 and three columns; the response repeats the format for each column. The copy
      // helper sends the command completion itself, which is why the other branch alone builds
      // one.
      api::copy::CopyResponse response{1, 3, std::make_unique<VectorStream>(std::move(items))};
      auto ok = co_await api::copy::send_copy_out_response(s, std::move(response));
      if (!ok) co_return ok;
    } else {
      const msg::HalvernBackendMessage complete{
          api::results::Tag("SELECT").with_rows(0).into_command_complete()};
      if (auto ok = co_await s.queue(complete); !ok) co_return ok;
    }
    co_return co_await send_ready(s);
  }

  asio::awaitable<Result<void>> on_parse(FramedSocket&, const msg::extendedquery::Parse&) override {
    events.push_back("parse");
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_bind(FramedSocket&, const msg::extendedquery::Bind& b) override {
    events.push_back("bind:" + b.portal_name.value_or(""));
    if (b.portal_name == "bad") co_return std::unexpected(user_error("ERROR", "42P01", "no table"));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_execute(FramedSocket&,
                                           const msg::extendedquery::Execute&) override {
    events.push_back("execute");
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_describe(FramedSocket&,
                                            const msg::extendedquery::Describe&) override {
    events.push_back("describe");
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_close(FramedSocket&, const msg::extendedquery::Close&) override {
    events.push_back("close");
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_flush(FramedSocket& s,
                                         const msg::extendedquery::Flush&) override {
    // Both scripts that send a Flush expect no such event: one is discarded after a failed Bind,
    // the other is ignored during a copy.
    events.push_back("flush");
    co_return co_await s.flush();
  }
  asio::awaitable<Result<void>> on_sync(FramedSocket& s, const msg::extendedquery::Sync&) override {
    events.push_back("sync");
    // Sync does reach the handler after a failed Bind, and this is the ReadyForQuery that then
    // follows the error.
    co_return co_await send_ready(s);
  }

  asio::awaitable<Result<void>> on_copy_data(FramedSocket&, const msg::copy::CopyData& d) override {
    events.push_back("copydata:" + std::string(d.data.view()));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_copy_done(FramedSocket& s, const msg::copy::CopyDone&) override {
    events.push_back("copydone");
    const msg::HalvernBackendMessage complete{
        api::results::Tag("COPY").with_rows(1).into_command_complete()};
    // Sends the completion alone; the loop adds the ReadyForQuery after it.
    co_return co_await s.send(complete);
  }
  // Returns an error and not a Result, because a copy that the client gives up has no successful
  // outcome. The loop sends the error and then a ReadyForQuery.
  asio::awaitable<HalvernError> on_copy_fail(FramedSocket&, const msg::copy::CopyFail& f) override {
    events.push_back("copyfail:" + f.message);
    co_return user_error("ERROR", "57014", "COPY from stdin failed");
  }
  // No socket is passed in, so the handler has nothing to answer on.
  asio::awaitable<void> on_cancel_request(const msg::cancel::CancelRequest& c) override {
    events.push_back("cancel:" + std::to_string(c.pid));
    co_return;
  }
};

// ---- the connection ----

struct Connection {
  // Declared before the sockets, which are built on it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  ServerOptions options;
  // Empty until the loop has ended, which tells a loop that never finished from one that returned
  // an error.
  std::optional<Result<void>> result;

  Connection() {
    // Port 0 lets the system choose a free one. The blocking connect can finish before accept is
    // called because the listening socket queues the connection, so one thread is enough for both
    // ends.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Writes `script`, half-closes unless `keep_open`, runs the loop to its
  // end and returns all the server wrote.
  std::string run(const std::string& script, bool keep_open = false) {
    // A blocking write with no reader yet: the script has to fit in the socket buffers, or run()
    // would hang here.
    if (!script.empty()) asio::write(client, asio::buffer(script));
    // The half-close gives the server an end of file after the script while the client can still
    // read replies. With keep_open the loop must end for a reason of its own, or io.run() would
    // not return.
    if (!keep_open) client.shutdown(asio::socket_base::shutdown_send);
    // The server socket is moved into the loop, so a Connection can be run once.
    asio::co_spawn(io, process_socket(std::move(server), session, options),
                   [this](std::exception_ptr e, Result<void> r) {
                     // Carries an exception from the loop out through io.run(), so that the test
                     // fails.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    io.run();
    EXPECT_TRUE(result.has_value());
    std::error_code ec;
    std::string out = halvern::testing::read_to_end(client, ec);
    // The server's side must end in an orderly close; a connection reset would give another error
    // code.
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }
};

TEST(ProtocolLoop, NegotiationRefusesTls) {
  struct Case {
    const char* name;
    std::string script;
    size_t refusals;
    const char* after;  // reply types after the 'N's
    std::vector<std::string> events;
  } cases[] = {
      {"ssl then start-up", ssl_request() + startup("u") + terminate(), 1, "RZ", {"startup:u"}},
      {"ssl twice", ssl_request() + ssl_request() + startup("u"), 2, "RZ", {"startup:u"}},
      // After both refusals no further negotiation is read: a third request
      // is read as a start-up packet.
      {"gss then ssl", gss_request() + ssl_request() + startup("u"), 2, "RZ", {"startup:u"}},
      {"tls hello", "\x16\x03\x01\x00\x05hello"s + startup("u"), 0, "", {}},
      {"nothing but eof", "", 0, "", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    const std::string out = conn.run(c.script);
    // The refusals are cut off before split(), which would otherwise take an N for the type byte
    // of a framed message.
    EXPECT_EQ(out.substr(0, c.refusals), std::string(c.refusals, 'N'));
    EXPECT_EQ(types_of(split(out.substr(c.refusals))), c.after);
    EXPECT_EQ(conn.session->events, c.events);
  }
}

TEST(ProtocolLoop, StartupLimitEndsSilentClient) {
  for (bool negotiated : {false, true}) {
    Connection conn;
    // With the client silent and its side left open, the limit is the one thing that can end the
    // loop.
    conn.options.startup_timeout = std::chrono::seconds(0);
    const std::string out = conn.run(negotiated ? ssl_request() : "", /*keep_open=*/true);
    // The limit may strike before or after the refusal is sent; never more.
    EXPECT_TRUE(out.empty() || out == "N") << out;
    EXPECT_TRUE(conn.session->events.empty());
    // Running into the limit counts as a normal end of the loop, not as an error.
    EXPECT_TRUE(*conn.result);
  }
}

TEST(ProtocolLoop, FailedBindDiscardsUntilSync) {
  Connection conn;
  auto replies = split(conn.run(startup("u") + bind("bad") + execute() + describe() + flush_msg() +
                                sync() + bind("ok") + sync()));
  // R and Z answer the start-up, E the bad Bind and Z the first Sync. Execute, Describe and Flush
  // are dropped in between. The second Bind succeeds without a reply, so the last Z belongs to the
  // second Sync.
  EXPECT_EQ(types_of(replies), "RZEZZ");
  EXPECT_EQ(error_message(replies[2].body), "no table");
  EXPECT_EQ(conn.session->events,
            (std::vector<std::string>{"startup:u", "bind:bad", "sync", "bind:ok", "sync"}));
}

TEST(ProtocolLoop, FailedQueryStatusInReadyForQuery) {
  Connection conn;
  auto replies =
      split(conn.run(startup("u") + query("fail") + query("begin") + query("fail") + query("x")));
  ASSERT_EQ(types_of(replies),
            "RZ"
            "EZ"
            "CZ"
            "EZ"
            "CZ");
  // Replies come in pairs, so the ReadyForQuery messages sit at the odd places. A failure outside
  // a transaction block leaves I, begin gives T, and a failure inside the block turns it into E.
  EXPECT_EQ(replies[3].body, "I");
  EXPECT_EQ(replies[5].body, "T");
  EXPECT_EQ(replies[7].body, "E");
  // A failed block stays failed.
  EXPECT_EQ(replies[9].body, "E");
}

TEST(ProtocolLoop, CopyMessagesOutsideCopyIgnored) {
  Connection conn;
  auto replies =
      split(conn.run(startup("u") + copy_data("x") + copy_done() + copy_fail("no") + query("x")));
  // The three copy messages get neither a reply nor a handler call, and the query after them is
  // served as usual.
  EXPECT_EQ(types_of(replies), "RZCZ");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:u", "query:x"}));
}

TEST(ProtocolLoop, SimpleCopyIn) {
  Connection conn;
  auto replies = split(conn.run(startup("u") + query("copyin") + copy_data("1\n") + flush_msg() +
                                sync() + copy_data("2\n") + copy_done() + copy_data("late") +
                                query("copyin") + copy_fail("client gave up") + query("x")));
  // Flush and Sync sent during the copy bring no reply, and neither does the data that arrives
  // after CopyDone. The second copy ends in an error, after which the next query is served
  // normally.
  EXPECT_EQ(types_of(replies),
            "RZ"
            "G"
            "CZ"
            "G"
            "EZ"
            "CZ");
  // Overall format 0, two columns, and then a format 0 for each of them.
  EXPECT_EQ(replies[2].body, "\0"s + be16(2) + be16(0) + be16(0));
  EXPECT_EQ(
      conn.session->events,
      (std::vector<std::string>{"startup:u", "query:copyin", "copydata:1\n", "copydata:2\n",
                                "copydone", "query:copyin", "copyfail:client gave up", "query:x"}));
}

TEST(ProtocolLoop, CopyOutStream) {
  Connection conn;
  auto replies = split(conn.run(startup("u") + query("copyout") + query("copybroken")));
  // The good copy closes with c and C. The broken one goes from its second chunk straight to the
  // error, with neither of them.
  ASSERT_EQ(types_of(replies),
            "RZ"
            "HdddcCZ"
            "HddEZ");
  EXPECT_EQ(replies[2].body, "\x01"s + be16(3) + be16(1) + be16(1) + be16(1));
  EXPECT_EQ(replies[3].body, "a\n");
  EXPECT_EQ(replies[4].body, "b\n");
  // The binary trailer is sent but is no row.
  EXPECT_EQ(replies[5].body, "\xff\xff"s);
  // Of the four items, the empty chunk is not sent and the trailer is not counted, which leaves 2.
  EXPECT_EQ(replies[7].body, cstr("COPY 2"));
  EXPECT_EQ(error_message(replies[12].body), "bad row");
}

TEST(ProtocolLoop, CopyResponseLimits) {
  Connection conn;
  // Too many columns is a FATAL protocol error: it comes last.
  auto replies = split(conn.run(startup("u") + query("copyboth") + query("copywide"), true));
  // The wide response is refused before any of it is written, so no copy message comes ahead of
  // the error. The client's side stays open, so the error itself must end the loop.
  ASSERT_EQ(types_of(replies),
            "RZ"
            "WcCZ"
            "EZ");
  EXPECT_EQ(replies[2].body, "\0"s + be16(0));
  EXPECT_EQ(replies[4].body, cstr("COPY 0"));
  EXPECT_EQ(error_message(replies[6].body),
            "Invalid message length, expected max 30000, actual: 30001");
}

// A peer that stops reading cannot hold the connection: the flush that
// makes no progress within the write time-out fails and the loop ends.
TEST(ProtocolLoop, WriteTimeoutEndsStalledPeer) {
  Connection conn;
  // Small buffers at both ends fill up after few rows, so the stall comes early. run() is not used
  // here, because it reads the client to its end and expects an orderly close.
  conn.client.set_option(asio::socket_base::receive_buffer_size(4096));
  conn.server.set_option(asio::socket_base::send_buffer_size(4096));
  conn.options.write_timeout = std::chrono::milliseconds(50);
  asio::write(conn.client, asio::buffer(startup("u") + query("flood")));
  asio::co_spawn(conn.io, process_socket(std::move(conn.server), conn.session, conn.options),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   conn.result = std::move(r);
                 });
  conn.io.run();
  ASSERT_TRUE(conn.result.has_value());
  // A stalled write ends the loop with an error, unlike the start-up limit, which ends it with
  // success.
  ASSERT_FALSE(*conn.result);
  EXPECT_EQ(conn.result->error().kind(), error::ErrorKind::IoError);
  ASSERT_EQ(conn.session->events.size(), 3u);
  EXPECT_EQ(conn.session->events[2],
            "flood:" + std::make_error_code(std::errc::timed_out).message());
}

TEST(ProtocolLoop, FatalErrorEndsTheConnection) {
  Connection conn;
  auto replies = split(conn.run(startup("u") + query("fatal") + query("after"), true));
  // A ReadyForQuery still follows the FATAL error of a query; then the connection ends and the
  // second query is not served.
  EXPECT_EQ(types_of(replies), "RZEZ");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:u", "query:fatal"}));
}

TEST(ProtocolLoop, ErrorBeforeReadyEndsTheConnection) {
  Connection conn;
  auto replies = split(conn.run(startup("bad") + query("x"), true));
  // No ReadyForQuery comes after the error, unlike a failure once the connection is ready.
  EXPECT_EQ(types_of(replies), "E");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:bad"}));
}

TEST(ProtocolLoop, UnauthenticatedPeerCannotSendLargeMessages) {
  Connection conn;
  // A Query header declaring 20000 bytes while authentication is under way.
  const std::string big = "Q"s + be32(20000) + std::string(100, 'x');
  auto replies = split(conn.run(startup("auth") + big, true));
  // Just 100 of the declared 20000 bytes are sent and the client stays open, so the refusal has to
  // come from the header. A loop that first waited for the body would hang. The R is the
  // authentication request.
  ASSERT_EQ(types_of(replies), "RE");
  EXPECT_EQ(error_message(replies[1].body),
            "Invalid message length, expected max 10000, actual: 20000");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:auth"}));
}

TEST(ProtocolLoop, TerminateEndsWithoutReply) {
  Connection conn;
  // The query after the Terminate message is not served, although the client has already sent it.
  EXPECT_EQ(types_of(split(conn.run(startup("u") + terminate() + query("x"), true))), "RZ");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:u"}));
}

// A message the loop cannot read ends the connection, but never without a
// FATAL error that says why.
TEST(ProtocolLoop, UnreadableMessageEndsWithAFatalError) {
  struct Case {
    const char* name;
    std::string tail;
    std::string message;
  } cases[] = {
      {"unknown type", tagged('z', "") + query("x"), "invalid frontend message type 122"},
      {"function call", tagged('F', be32(1234) + be16(0) + be16(0) + be16(0)) + query("x"),
       "invalid frontend message type 70"},
      {"over-long query", "Q"s + be32(0x7FFFFFFF),
       "Invalid message length, expected max 1073741822, actual: 2147483647"},
      {"bind body runs short", tagged('B', cstr("") + cstr("") + be16(3)) + query("x"),
       "insufficient data left in message"},
      {"length below its own size", "Q"s + be32(2) + query("x"),
       "insufficient data left in message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    // The client's side stays open, so the loop has to stop by itself. It sends no ReadyForQuery
    // after the error, and the valid query that follows in most cases is not run.
    auto replies = split(conn.run(startup("u") + c.tail, true));
    ASSERT_EQ(types_of(replies), "RZE");
    EXPECT_EQ(error_message(replies[2].body), c.message);
    // The closing zero is part of the search, so the field's value must end there and not merely
    // begin that way.
    EXPECT_NE(replies[2].body.find("SFATAL"s + '\0'), std::string::npos);
    EXPECT_NE(replies[2].body.find("C08P01"s + '\0'), std::string::npos);
    EXPECT_EQ(conn.session->events, (std::vector<std::string>{"startup:u"}));
  }
}

TEST(ProtocolLoop, CancelRequestGetsNoBytes) {
  Connection conn;
  // A cancel request takes the place of the start-up packet: a request code, the process id 42 and
  // the key 7. The session records the process id.
  const std::string out = conn.run(packet(be32(80877102) + be32(42) + be32(7)));
  EXPECT_EQ(out, "");
  EXPECT_EQ(conn.session->events, (std::vector<std::string>{"cancel:42"}));
}

TEST(ProtocolLoop, IdleEventsAndTimeout) {
  Connection conn;
  std::vector<msg::HalvernBackendMessage> notify;
  notify.push_back({msg::response::NotificationResponse{7, "chan", "hi"}});
  // An outcome holds either messages to deliver or an error that ends the connection. The loop
  // sends the first and asks again, and so finds the second.
  conn.session->idle_outcomes.push_back({std::move(notify)});
  conn.session->idle_outcomes.push_back({error::ErrorInfo("FATAL", "57P01", "terminated")});
  auto replies = split(conn.run(startup("u"), true));
  ASSERT_EQ(types_of(replies), "RZAE");
  EXPECT_EQ(error_message(replies[3].body), "terminated");

  Connection timed;
  // A limit of zero expires at the first idle wait, and the error given with it is what the client
  // receives.
  timed.session->timeout =
      api::IdleTimeout{std::chrono::seconds(0), user_error("FATAL", "57P05", "idle too long")};
  replies = split(timed.run(startup("u"), true));
  ASSERT_EQ(types_of(replies), "RZE");
  EXPECT_EQ(error_message(replies[2].body), "idle too long");
}

msg::HalvernBackendMessage notification(std::string payload) {
  return {msg::response::NotificationResponse{7, "chan", std::move(payload)}};
}

// What becomes due while the loop waits on the socket wakes that wait and
// is sent once, without a ReadyForQuery; a wake with nothing due, or one
// given before the loop asked, only makes it ask again. The client's later
// message is still served.
TEST(ProtocolLoop, WakeDuringTheWaitDeliversOnce) {
  Connection conn;
  auto& session = *conn.session;
  // Each of the first three hooks sets up one case. Later hooks do nothing, and the loop then ends
  // on the half-close made in the third.
  session.on_hook = [&conn, &session](const std::function<void()>& wake, int hook) {
    if (hook == 1) {
      // While the loop is in its read: posted handlers run only once it
      // has suspended.
      asio::post(conn.io, [&session, wake] {
        std::vector<msg::HalvernBackendMessage> list;
        list.push_back(notification("late"));
        session.idle_outcomes.push_back({std::move(list)});
        wake();
      });
    } else if (hook == 2) {
      // Before the loop asks: taken by the question, then a wake for nothing.
      std::vector<msg::HalvernBackendMessage> list;
      list.push_back(notification("early"));
      session.idle_outcomes.push_back({std::move(list)});
      wake();
    } else if (hook == 3) {
      // Nothing is due at this wake, so it must not produce a message. The query written right
      // after it shows that the loop is still reading.
      asio::post(conn.io, [&conn, wake] {
        wake();
        asio::write(conn.client, asio::buffer(query("one")));
        conn.client.shutdown(asio::socket_base::shutdown_send);
      });
    }
  };
  auto replies = split(conn.run(startup("u"), true));
  // Each notification arrives once with no Z behind it; the final C and Z answer the query.
  ASSERT_EQ(types_of(replies), "RZAACZ");
  EXPECT_NE(replies[2].body.find("late"), std::string::npos);
  EXPECT_NE(replies[3].body.find("early"), std::string::npos);
  EXPECT_EQ(conn.session->events.back(), "query:one");
  // The last hook has been undone by the time the loop ends, so the session is not left hooked to
  // a loop that is gone.
  EXPECT_FALSE(session.hooked);
}

// A wake with nothing due does not stop the idle time-out, which ends the
// wait after it; a message that arrives first restarts the time-out.
TEST(ProtocolLoop, IdleTimeoutOutlastsWakes) {
  Connection conn;
  conn.session->timeout = api::IdleTimeout{std::chrono::milliseconds(200),
                                           user_error("FATAL", "57P05", "idle too long")};
  conn.session->on_hook = [&conn](const std::function<void()>& wake, int hook) {
    // The two posted handlers run in order: first a wake with nothing due, then the query, whose
    // arrival starts a new wait.
    if (hook == 1) {
      asio::post(conn.io, [wake] { wake(); });
      asio::post(conn.io, [&conn] { asio::write(conn.client, asio::buffer(query("one"))); });
    } else {
      // From the second hook on, the wake comes before the loop has asked and again finds nothing
      // due. The client sends no more and stays open, so the time-out must end the loop.
      wake();
    }
  };
  auto replies = split(conn.run(startup("u"), true));
  ASSERT_EQ(types_of(replies), "RZCZE");
  EXPECT_EQ(error_message(replies[4].body), "idle too long");
  EXPECT_EQ(conn.session->events.back(), "query:one");
}

// A message is queued at once only while the write buffer is below the
// flush threshold; past it nothing is written and queue() is the way, which
// flushes first. Either way the peer gets every message in order.
TEST(FramedSocketWrites, QueueNowStopsAtTheFlushThreshold) {
  Connection conn;
  FramedSocket socket(std::move(conn.server), {}, std::chrono::seconds(5));
  const msg::HalvernBackendMessage small{msg::response::ReadyForQuery{'I'}};
  const msg::HalvernBackendMessage wide{msg::data::DataRow{1, std::string(9000, 'x')}};
  auto queued = socket.queue_now(small);
  // Two checks in one: an empty optional means that the message was not taken, and the Result
  // inside says whether encoding it worked.
  ASSERT_TRUE(queued && *queued);
  // Six bytes: the type, a length of 5 that counts itself and the status, and the status byte.
  EXPECT_EQ(socket.write_buffer().view(), "Z"s + be32(5) + "I");
  queued = socket.queue_now(wide);
  // Accepted because the buffer held just 6 bytes when it was checked. The test is made before the
  // message is added, so one message can carry the buffer past the threshold.
  ASSERT_TRUE(queued && *queued);
  const size_t full = socket.write_buffer().size();
  ASSERT_GE(full, FramedSocket::kFlushThreshold);
  EXPECT_FALSE(socket.queue_now(small).has_value());
  // A refused message leaves no partial bytes behind.
  EXPECT_EQ(socket.write_buffer().size(), full);

  std::optional<Result<void>> sent;
  // The message is a local of the test, which outlives the coroutine because io.run() returns
  // before the test goes on.
  asio::co_spawn(conn.io, socket.send(small), [&](std::exception_ptr e, Result<void> r) {
    if (e) std::rethrow_exception(e);
    sent = std::move(r);
  });
  conn.io.run();
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE(socket.write_buffer().empty());
  (void)socket.shutdown_send();
  std::error_code ec;
  // The second Z is the one given to send(). The refused attempt left no trace, or there would be
  // a third.
  EXPECT_EQ(types_of(split(halvern::testing::read_to_end(conn.client, ec))), "ZDZ");
}

TEST(ProtocolLoop, TranscoderConvertsErrorTexts) {
  Connection conn;
  auto replies = split(conn.run(startup("latin") + query("fail")));
  ASSERT_EQ(types_of(replies), "RZEZ");
  // The handler raised "boom"; the transcoder that the "latin" start-up installed changed it on
  // the way out.
  EXPECT_EQ(error_message(replies[2].body), "BOOM");
}

TEST(TranscodedFields, EmptyAndCut) {
  api::BackendMessageTranscoder upper([](std::string_view t) -> std::optional<std::string> {
    if (t == "a") return "A";
    return std::nullopt;
  });
  WriteBuffer buf;
  ASSERT_TRUE(encode_transcoded_fields('E', {}, upper, buf));
  // Without fields the body is just the closing zero, so the length is 4 + 1 = 5.
  EXPECT_EQ(buf.view(), "E"s + be32(5) + '\0');
  buf.clear();
  // The second text has a zero byte inside. It must be cut there, since a reader would end the
  // string at that byte and take the c for the next field code.
  ASSERT_TRUE(encode_transcoded_fields('N', {{'M', "a"}, {'D', "b\0c"s}}, upper, buf));
  // The length is 4 for itself, 3 for M with its text and zero, 3 for D likewise and 1 for the
  // closing zero, 11 in all.
  EXPECT_EQ(buf.view(), "N"s + be32(4 + 3 + 3 + 1) + "MA\0"s + "Db\0"s + '\0');
}

}  // namespace
}  // namespace halvern::server
