/*
 * Checks the state one client session keeps and what it sends because of it. A PgHandler holds
 * settings, transaction marks and queues of notices and parameter reports, while its BackendEntry
 * holds the activity, secret key and notifications and can be found by pid in a registry shared by
 * the process. Most tests change a session and then take its queues as lines of text; one sends
 * them over a loopback connection and reads the bytes. Settings are changed through
 * store_setting(), or removed through edit() with the settings' mutex held.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <variant>

#include "morvalen_pgserver/lib.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;
using testing::info_of;

// The session has no store behind it, so the tests here keep to work that needs none.
std::shared_ptr<PgHandler> session() {
  return PgHandler::create(nullptr, std::make_shared<DatabaseRegistry>());
}

using Messages = std::vector<msg::HalvernBackendMessage>;

// One line per message: what the client would read.
std::string describe(const msg::HalvernBackendMessage& m) {
  if (auto* n = std::get_if<msg::response::NoticeResponse>(&m.kind)) {
    std::string out = "N";
    // V carries the severity a second time, as the wire test below shows, so it is left out of the
    // line.
    for (const auto& [type, text] : n->fields)
      if (type != 'V') out += std::string(" ") + type + "=" + text;
    return out;
  }
  if (auto* p = std::get_if<msg::startup::ParameterStatus>(&m.kind))
    return "S " + p->name + "=" + p->value;
  if (auto* a = std::get_if<msg::response::NotificationResponse>(&m.kind))
    return "A " + std::to_string(a->pid) + " " + a->channel + " " + a->payload;
  // A message of another kind shows as "?", which makes the comparison fail instead of passing
  // unseen.
  return "?";
}

std::vector<std::string> lines(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(describe(m));
  return out;
}

// Runs alone in a fresh process, so its session is the process's first.
TEST(SessionDeathTest, FirstSessionIsNumberOne) {
  // The threadsafe style starts the test binary again instead of going on from a fork, so sessions
  // made by earlier tests have not moved the counter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto a = session();
        auto b = session();
        std::exit(a->session_id() == 1 && b->session_id() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SessionTest, NewSessionState) {
  auto before = wall_clock_ms();
  auto s = session();
  auto t = session();
  // Numbers are handed out one by one across the process, so nothing else may create a session
  // between the two calls above.
  EXPECT_EQ(t->session_id(), s->session_id() + 1);
  // The pid stays 0 and the key unset until register_backend() is called.
  EXPECT_EQ(s->pid(), 0);
  EXPECT_FALSE(s->backend()->secret_key());
  auto act = s->backend()->activity();
  EXPECT_EQ(act.state, "idle");
  EXPECT_GE(act.backend_start, before);
  // Both times are empty until a statement has run; backend_start is set at creation.
  EXPECT_FALSE(act.query_start || act.state_change);
  EXPECT_EQ(s->setting("server_version"), "15.0");
  EXPECT_EQ(s->client_encoding(), encoding::Kind::Utf8);
  // Sessions never share their settings.
  s->store_setting("TimeZone", "Europe/Paris");
  EXPECT_EQ(t->setting("TimeZone"), "UTC");
}

TEST(SessionTest, RegistryFollowsTheSession) {
  const int32_t pid = PID_GENERATOR().next_pid();
  EXPECT_GE(pid, 100000);
  auto s = session();
  s->register_backend(pid, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(backend_registry::find(pid), s->backend());
  EXPECT_EQ(s->backend()->secret_key(), std::string("\x01\x02\x03\x04", 4));
  // The weak pointer shows who owns the entry: once the session is gone and the registry has
  // dropped it, nothing keeps it alive. A strong pointer here would hide a leftover owner.
  std::weak_ptr<BackendEntry> entry = s->backend();
  s.reset();
  EXPECT_EQ(backend_registry::find(pid), nullptr);
  EXPECT_TRUE(entry.expired());

  // An unregistered session leaves whatever is registered alone.
  auto other = std::make_shared<BackendEntry>(0);
  backend_registry::insert(pid, other);
  // This session never registered, so its end must not remove an entry by pid.
  session().reset();
  EXPECT_EQ(backend_registry::find(pid), other);
  // The registry outlives the test, so the entry put in by hand is taken out by hand.
  backend_registry::remove(pid);
}

// The first value stays and later ones are ignored without an error.
TEST(SessionTest, SetOnceFields) {
  auto s = session();
  s->set_current_database("a");
  s->set_current_database("b");
  EXPECT_EQ(s->current_database(), "a");
  s->backend()->set_secret_key("k1");
  s->backend()->set_secret_key("k2");
  EXPECT_EQ(s->backend()->secret_key(), "k1");
}

TEST(SessionTest, BeforeReadyForQueryOrder) {
  auto s = session();
  s->notice("00000", "first", "more");
  s->notice("01000", "second");
  s->note_reportable_guc("TimeZone", "Asia/Tokyo");
  s->note_reportable_guc("TimeZone", "UTC");  // repeats are kept
  // search_path is not a setting the client is told about, so it leaves no line in the result.
  s->note_reportable_guc("search_path", "x");
  s->backend()->push_notification({100123, "ch", "hello"});
  std::vector<std::string> got = lines(s->take_notices());
  for (auto& l : lines(s->take_pending_params())) got.push_back(l);
  for (auto& l : lines(s->take_notifications())) got.push_back(l);
  std::vector<std::string> want = {"N S=NOTICE C=00000 M=first D=more",
                                   "N S=NOTICE C=01000 M=second", "S TimeZone=Asia/Tokyo",
                                   "S TimeZone=UTC", "A 100123 ch hello"};
  EXPECT_EQ(got, want);
  // Everything was taken: a second round sends nothing.
  EXPECT_TRUE(s->take_notices().empty());
  EXPECT_TRUE(s->take_pending_params().empty());
  EXPECT_TRUE(s->take_notifications().empty());
}

TEST(SessionTest, LaterNoticesWaitForTheNextFlush) {
  auto s = session();
  for (auto m : {"a", "b"}) s->notice("00000", m);
  // Taking the notices empties the queue, so "c" lands in a new batch and does not join the two
  // already taken.
  auto first = s->take_notices();
  s->notice("00000", "c");
  EXPECT_EQ(lines(first),
            (std::vector<std::string>{"N S=NOTICE C=00000 M=a", "N S=NOTICE C=00000 M=b"}));
  EXPECT_EQ(lines(s->take_notices()), std::vector<std::string>{"N S=NOTICE C=00000 M=c"});
}

// The three queues as the client reads them: notices, then parameter
// reports, then notifications.
TEST(SessionTest, QueuesReachTheWireInOrder) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which connect() below reads back from the acceptor.
  // One thread can connect and then accept because the listening socket completes the connection
  // by itself.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // Read before the socket is moved away, since server has no connection to ask about afterwards.
  auto peer = server.remote_endpoint();
  halvern::server::FramedSocket framed(std::move(server), peer, std::chrono::seconds(10));

  auto s = session();
  // The queues are filled in mixed order, the notification first, so that the order on the wire
  // must come from the sending steps and not from the order of arrival.
  s->backend()->push_notification({100001, "ch", "p"});
  s->note_reportable_guc("client_encoding", "LATIN1");
  s->notice("00000", "n1");
  s->note_reportable_guc("DateStyle", "sql");
  s->notice("00000", "n2");

  std::optional<halvern::Result<void>> result;
  // Each step ends the flow at its first failure, and the last flush pushes out what is still
  // buffered. The lambda captures by reference and has to outlive its coroutine, which it does
  // because io.run() returns before this scope ends.
  auto flow = [&]() -> asio::awaitable<halvern::Result<void>> {
    if (auto ok = co_await s->flush_notices(framed); !ok) co_return ok;
    if (auto ok = co_await s->report_pending_params(framed); !ok) co_return ok;
    if (auto ok = co_await s->before_ready_for_query(framed); !ok) co_return ok;
    co_return co_await framed.flush();
  };
  asio::co_spawn(io, flow(), [&](std::exception_ptr e, halvern::Result<void> r) {
    // An exception from the coroutine is thrown again here so that it leaves io.run() and fails
    // the test.
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  ASSERT_TRUE(result && *result);
  // Closing the sending side gives the client an end of file, which ends the read loop below;
  // without it the last read would wait for ever.
  ASSERT_TRUE(framed.shutdown_send());

  std::string bytes;
  std::error_code ec;
  char buf[1024];
  while (!ec) bytes.append(buf, client.read_some(asio::buffer(buf), ec));
  std::vector<std::string> got;
  // A message is a type byte, a four-byte big-endian length that counts itself but not the type,
  // and the body. For client_encoding the body is 15 + 1 + 6 + 1 = 23 bytes, the length is 27 and
  // the next message starts 28 bytes on.
  for (size_t i = 0; i + 5 <= bytes.size();) {
    uint32_t len = (uint8_t(bytes[i + 1]) << 24) | (uint8_t(bytes[i + 2]) << 16) |
                   (uint8_t(bytes[i + 3]) << 8) | uint8_t(bytes[i + 4]);
    std::string body = bytes.substr(i + 5, len - 4);
    for (char& c : body)
      if (c == '\0') c = '|';
    got.push_back(std::string(1, bytes[i]) + " " + body);
    i += 1 + len;
  }
  // 100001 is 00 01 86 A1; NULs show as '|'.
  std::vector<std::string> want = {"N SNOTICE|VNOTICE|C00000|Mn1||",
                                   "N SNOTICE|VNOTICE|C00000|Mn2||", "S client_encoding|LATIN1|",
                                   "S DateStyle|SQL, MDY|",
                                   "A |\x01\x86\xa1"
                                   "ch|p|"};
  EXPECT_EQ(got, want);
}

// The startup, query and copy handlers are one session object seen through different bases. The
// casts are needed because each base may sit at its own address inside the object. Cancel requests
// get an object of a separate class.
TEST(SessionTest, FactoryHandsOutTheSession) {
  auto s = session();
  HandlerFactory factory(s);
  EXPECT_EQ(factory.startup_handler().get(),
            static_cast<halvern::api::auth::StartupHandler*>(s.get()));
  EXPECT_EQ(factory.simple_query_handler().get(),
            static_cast<halvern::api::query::SimpleQueryHandler*>(s.get()));
  EXPECT_EQ(factory.extended_query_handler().get(),
            static_cast<halvern::api::query::ExtendedQueryHandler*>(s.get()));
  EXPECT_EQ(factory.copy_handler().get(), static_cast<halvern::api::copy::CopyHandler*>(s.get()));
  EXPECT_NE(dynamic_cast<CancelBackend*>(factory.cancel_handler().get()), nullptr);
  EXPECT_TRUE(factory.idle_event());     // termination and notifications wake it
  EXPECT_FALSE(factory.idle_timeout());  // both time-outs default to 0
}

TEST(SessionTest, ReportableSettings) {
  // A DateStyle value is completed before it is reported: "german" names no field order, so the
  // session's default MDY is filled in. Settings outside the reported set, such as IntervalStyle,
  // give no message.
  const std::tuple<std::string_view, std::string_view, std::optional<std::string>> cases[] = {
      {"DateStyle", "german", "German, MDY"},
      {"DateStyle", "sql,dmy", "SQL, DMY"},
      {"TimeZone", "Europe/Oslo", "Europe/Oslo"},
      {"client_encoding", "LATIN1", "LATIN1"},
      {"standard_conforming_strings", "off", "off"},
      {"IntervalStyle", "iso_8601", std::nullopt},
      {"search_path", "a", std::nullopt},
      {"timezone", "UTC", std::nullopt},  // names are compared exactly
  };
  for (auto [name, value, reported] : cases) {
    // A new session for each case keeps one case's queue and DateStyle out of the next.
    auto s = session();
    s->note_reportable_guc(name, value);
    std::vector<std::string> want;
    if (reported) want.push_back("S " + std::string(name) + "=" + *reported);
    EXPECT_EQ(lines(s->take_pending_params()), want) << name << " " << value;
  }
}

// The reset copies each default_transaction_ setting over its transaction_ counterpart, so
// "serializable" gives way to "repeatable read". With the default removed, the setting becomes
// empty instead of keeping "on". None of this is reported to the client.
TEST(SessionTest, ResetTransactionSettings) {
  auto s = session();
  s->store_setting("transaction_isolation", "serializable");
  s->store_setting("transaction_read_only", "on");
  s->store_setting("default_transaction_isolation", "repeatable read");
  {
    // Removing a setting changes the map in place, so mu is held around the edit and given up
    // before the session is used again.
    std::lock_guard lock(s->settings()->mu);
    s->settings()->edit().erase("default_transaction_deferrable");
  }
  s->store_setting("transaction_deferrable", "on");
  s->reset_transaction_gucs();
  EXPECT_EQ(s->setting("transaction_isolation"), "repeatable read");
  EXPECT_EQ(s->setting("transaction_read_only"), "off");
  EXPECT_EQ(s->setting("transaction_deferrable"), "");
  EXPECT_TRUE(s->take_pending_params().empty());
}

TEST(SessionTest, ZoneAndStyleReaders) {
  auto s = session();
  EXPECT_EQ(s->session_timezone().kind(), morvalen_pgplan::TimeZoneSetting::Kind::Utc);
  s->store_setting("TimeZone", "+02:00");
  EXPECT_EQ(s->session_timezone().kind(), morvalen_pgplan::TimeZoneSetting::Kind::Fixed);
  // A zone that cannot be found reads as UTC instead of failing, as does a missing setting further
  // down.
  s->store_setting("TimeZone", "No/Such_Zone");
  EXPECT_EQ(s->session_timezone().kind(), morvalen_pgplan::TimeZoneSetting::Kind::Utc);
  {
    std::lock_guard lock(s->settings()->mu);
    s->settings()->edit().erase("TimeZone");
    s->settings()->edit().erase("DateStyle");
  }
  EXPECT_EQ(s->session_timezone().kind(), morvalen_pgplan::TimeZoneSetting::Kind::Utc);
  // Without a DateStyle setting the reader gives the default style.
  EXPECT_EQ(PgHandler::session_datestyle(*s->settings()), morvalen_pgplan::DateStyle{});
  s->store_setting("DateStyle", "SQL, DMY");
  EXPECT_EQ(datestyle_text(PgHandler::session_datestyle(*s->settings())), "SQL, DMY");
}

// The encoding and DateStyle readers keep what they worked out between
// changes: every change on the same session shows at the next read.
TEST(SessionTest, EncodingAndStyleFollowEveryChange) {
  auto s = session();
  struct Step {
    const char* name;
    const char* value;  // nullptr: the setting is removed
    encoding::Kind encoding;
    const char* style;
  } steps[] = {
      {"client_encoding", "LATIN1", encoding::Kind::Latin1, "ISO, MDY"},
      {"DateStyle", "German, DMY", encoding::Kind::Latin1, "German, DMY"},
      {"client_encoding", "LATIN9", encoding::Kind::Latin9, "German, DMY"},
      {"DateStyle", "SQL, YMD", encoding::Kind::Latin9, "SQL, YMD"},
      {"client_encoding", nullptr, encoding::Kind::Utf8, "SQL, YMD"},
      {"DateStyle", nullptr, encoding::Kind::Utf8, "ISO, MDY"},
      {"client_encoding", "UTF8", encoding::Kind::Utf8, "ISO, MDY"},
  };
  // Both readers are checked after each step, so a change to one setting must show at once and
  // must also leave the other reader's answer as it was.
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.name) + " " + (step.value ? step.value : "(removed)"));
    if (step.value) {
      s->store_setting(step.name, step.value);
    } else {
      std::lock_guard lock(s->settings()->mu);
      s->settings()->edit().erase(step.name);
    }
    EXPECT_EQ(s->client_encoding(), step.encoding);
    EXPECT_EQ(datestyle_text(PgHandler::session_datestyle(*s->settings())), step.style);
  }
}

TEST(SessionTest, ZoneText) {
  using morvalen_pgplan::DateStyle;
  auto utc = morvalen_pgplan::TimeZoneSetting::utc();
  auto plus2 = morvalen_pgplan::TimeZoneSetting::fixed(7200);
  // BSON dates count milliseconds from 1970-01-01 UTC, so 0 is midnight there and 02:00 under the
  // fixed offset of 7200 seconds.
  morvalen_core::BsonValue instant(morvalen_core::BsonDateTime{0});
  EXPECT_EQ(session_zone_text(instant, "timestamptz", utc, DateStyle{}), "1970-01-01 00:00:00+00");
  EXPECT_EQ(session_zone_text(instant, "timestamptz", plus2, DateStyle{}),
            "1970-01-01 02:00:00+02");
  // A range already held as text comes back unchanged.
  EXPECT_EQ(session_zone_text(morvalen_core::BsonValue("[1,2)"), "tstzrange", utc, DateStyle{}),
            "[1,2)");
  // Anything else is cast to text.
  EXPECT_EQ(session_zone_text(morvalen_core::BsonValue(int32_t{5}), "tstzrange", utc, DateStyle{}),
            "5");
}

TEST(SessionTest, StringSyntax) {
  auto s = session();
  // Standard strings: the text is planned as written, warnings or not.
  auto same = s->apply_string_syntax("SELECT 'a\\b'");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "SELECT 'a\\b'");
  // Standard strings off: plain literals become escape strings, each
  // backslash literal warned about at its position.
  s->store_setting("standard_conforming_strings", "off");
  // The plain literal has a backslash and gains an E; the escape string and the dollar-quoted text
  // stay as they are, backslash or not. The warning's position counts from 1 in the text as the
  // client sent it, which puts the first quote at 8.
  auto rewritten = s->apply_string_syntax("SELECT 'a\\b', E'c', $$d\\$$");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, "SELECT E'a\\b', E'c', $$d\\$$");
  EXPECT_EQ(lines(s->take_notices()),
            (std::vector<std::string>{
                "N S=WARNING C=22P06 M=nonstandard use of escape in a string literal "
                "H=Use the escape string syntax for escapes, e.g., E'\\r\\n'. P=8"}));
  // Without the warning the text is rewritten the same, silently.
  s->store_setting("escape_string_warning", "off");
  auto quiet = s->apply_string_syntax("SELECT 'a\\b'");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "SELECT E'a\\b'");
  EXPECT_TRUE(s->take_notices().empty());
  // A literal the rewrite cannot read fails the text and queues nothing.
  s->store_setting("escape_string_warning", "on");
  // The first literal alone would give a warning, but the U& literal after it fails the whole
  // text, so the warning must not be left in the queue. The literal that is never closed is a
  // syntax error instead, 42601.
  auto refused = s->apply_string_syntax("SELECT 'x\\y', U&'d'");
  EXPECT_EQ(info_of(refused).code, "0A000");
  auto open = s->apply_string_syntax("SELECT 'open");
  EXPECT_EQ(info_of(open).code, "42601");
  EXPECT_TRUE(s->take_notices().empty());
}

TEST(SessionTest, EscapeWarningsBecomeNotices) {
  auto s = session();
  // An empty hint leaves the H field out altogether, and the number becomes the P field.
  s->queue_escape_warnings({{"nonstandard use of \\\\ in a string literal", "Use E'...'.", 8},
                            {"nonstandard use of escape in a string literal", "", 20}});
  EXPECT_EQ(
      lines(s->take_notices()),
      (std::vector<std::string>{
          "N S=WARNING C=22P06 M=nonstandard use of \\\\ in a string literal H=Use E'...'. P=8",
          "N S=WARNING C=22P06 M=nonstandard use of escape in a string literal P=20"}));
}

// A successful change stores the canonical name, switches the conversion and queues one report for
// the client.
TEST(SessionTest, ClientEncodingChanges) {
  const std::tuple<std::string_view, std::string_view, encoding::Kind> cases[] = {
      {"latin-1", "LATIN1", encoding::Kind::Latin1},
      {"iso8859_15", "LATIN9", encoding::Kind::Latin9},
      {"sql ascii", "SQL_ASCII", encoding::Kind::Other},
      {"unicode", "UTF8", encoding::Kind::Utf8},
  };
  for (auto [value, stored, kind] : cases) {
    auto s = session();
    ASSERT_TRUE(s->apply_client_encoding(value)) << value;
    EXPECT_EQ(s->setting("client_encoding"), stored);
    EXPECT_EQ(s->client_encoding(), kind);
    EXPECT_EQ(lines(s->take_pending_params()),
              std::vector<std::string>{"S client_encoding=" + std::string(stored)});
  }
  // A refused name leaves all three alone: the setting stays UTF8 and nothing is queued.
  for (std::string_view refused : {"mule_internal", "WIN1252", "klingon"}) {
    auto s = session();
    EXPECT_FALSE(s->apply_client_encoding(refused));
    EXPECT_EQ(s->setting("client_encoding"), "UTF8");
    EXPECT_TRUE(s->take_pending_params().empty());
  }
}

TEST(SessionTest, FailedStatementMarks) {
  // The columns are: in a transaction, in an extended group, then the two marks expected. A
  // failure marks just what is open at that moment, so outside both nothing is marked.
  const std::tuple<bool, bool, bool, bool> cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, false, true},
      {true, true, true, true},
  };
  for (auto [txn, group, txn_failed, group_failed] : cases) {
    auto s = session();
    s->in_transaction = txn;
    s->extended_group = group;
    s->mark_failed();
    EXPECT_EQ(s->txn_failed.load(), txn_failed);
    EXPECT_EQ(s->extended_group_failed.load(), group_failed);
  }
}

TEST(SessionTest, OutgoingTranscoder) {
  auto s = session();
  // Taken once while the session is still UTF8, yet it follows the changes below, so it looks up
  // the encoding when it is called. No value means the field is sent with the bytes it has.
  auto transcode = s->outgoing_transcoder();
  EXPECT_EQ(transcode("caf\u00e9"), std::nullopt);  // UTF8 goes as it is
  ASSERT_TRUE(s->apply_client_encoding("LATIN1"));
  EXPECT_EQ(transcode("caf\u00e9"), std::string("caf\xe9"));
  EXPECT_EQ(transcode("5 \u20ac"), std::nullopt);  // no equivalent: the field stays UTF-8
  ASSERT_TRUE(s->apply_client_encoding("LATIN9"));
  EXPECT_EQ(transcode("5 \u20ac"), std::string("5 \xa4"));
  ASSERT_TRUE(s->apply_client_encoding("SQL_ASCII"));
  EXPECT_EQ(transcode("caf\u00e9"), std::nullopt);
}

// A signal sent while nobody waits is kept for the next wait, but two of them make a single
// permit: the first wait after them succeeds and the second finds nothing. The zero time-outs make
// each wait a plain check.
TEST(SessionTest, WakeSignalKeepsOnePermit) {
  WakeSignal w;
  EXPECT_FALSE(w.wait_for(std::chrono::milliseconds(0)));
  w.notify_one();
  w.notify_one();
  EXPECT_TRUE(w.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(w.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace morvalen_pgserver
