// Constant SELECT rows and the session functions they evaluate.
#include "morvalen_pgserver/const_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../catalog/catalog_test_support.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonValue;
using morvalen_pgplan::ConstCol;
using morvalen_pgplan::ConstColumn;
using morvalen_pgplan::ConstSelect;
using testing::info_of;
using Kind = ConstCol::Kind;

// The flag means two things, depending on the kind: for CurrentSetting a missing name gives null
// instead of an error, for SetConfig it is is_local.
ConstCol setting_col(Kind kind, std::string name, BsonValue value = {}, bool flag = false) {
  ConstCol c = ConstCol::of(kind);
  c.name = std::move(name);
  c.value = std::move(value);
  c.flag = flag;
  return c;
}

// The pid is itself a column expression, pushed into a container on the outer column, so a test
// can pass a null, a string or a fraction where a number belongs.
ConstCol signal_col(Kind kind, BsonValue pid) {
  ConstCol c = ConstCol::of(kind);
  c.pid.push_back(ConstCol::of_value(std::move(pid)));
  return c;
}

// Every column is declared as text, whatever its value. The tests compare the BSON values that
// const_rows returns, so an int32 still shows up as a number.
ConstSelect plan_of(std::vector<ConstCol> cols) {
  ConstSelect plan;
  for (auto& c : cols) plan.columns.push_back(ConstColumn{"c", std::move(c), "text", -1});
  return plan;
}

// The single value of a one-column, one-row plan, in display form, or the
// error as "SQLSTATE message".
std::string value_of(PgHandler& s, ConstCol col) {
  // Evaluating the column really acts on the session: settings change, signals are sent and
  // notifications are queued. Calls on the same session therefore build on each other.
  auto rows = const_rows(s, plan_of({std::move(col)}));
  if (!rows) return info_of(rows).code + " " + info_of(rows).message;
  // A wrong shape comes back as text, so it fails the caller's comparison instead of reading a row
  // that is not there.
  if (rows->size() != 1 || rows->front().size() != 1)
    return "rows: " + std::to_string(rows->size());
  // The display form puts strings in quotes, so "\"42\"" and "42" tell a string from a number.
  return morvalen_core::debug_string(rows->front().front());
}

class ConstRowsTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // Each session gets a pid of its own, by which the signal tests address one backend from
    // another.
    for (auto* s : {&a_, &b_}) (*s)->register_backend(PID_GENERATOR().next_pid(), "key");
  }
};

// The rows run in order on one session and depend on it: "DATESTYLE" reads what the "DateStyle"
// row set, and "my.thing" is known because "My.Thing" was set before. Setting names ignore case.
// Values are normalised, "sql, dmy" to "SQL, DMY" and the prefix "of" to "off", and an unusable
// DateStyle gives "ISO, MDY" where a bad Boolean is an error.
TEST_F(ConstRowsTest, Settings) {
  struct Case {
    ConstCol col;
    std::string expected;
  };
  const Case cases[] = {
      {setting_col(Kind::CurrentSetting, "timezone"), "\"UTC\""},
      {setting_col(Kind::CurrentSetting, "no_such"),
       "42704 unrecognized configuration parameter \"no_such\""},
      {setting_col(Kind::CurrentSetting, "no_such", {}, true), "null"},
      {setting_col(Kind::SetConfig, "DateStyle", BsonValue("sql, dmy")), "\"SQL, DMY\""},
      {setting_col(Kind::CurrentSetting, "DATESTYLE"), "\"SQL, DMY\""},
      {setting_col(Kind::SetConfig, "datestyle", BsonValue("nonsense")), "\"ISO, MDY\""},
      {setting_col(Kind::SetConfig, "standard_conforming_strings", BsonValue("of")), "\"off\""},
      {setting_col(Kind::SetConfig, "escape_string_warning", BsonValue("maybe")),
       "22023 parameter \"escape_string_warning\" requires a Boolean value"},
      {setting_col(Kind::SetConfig, "client_encoding", BsonValue("latin1")), "\"LATIN1\""},
      {setting_col(Kind::SetConfig, "client_encoding", BsonValue("klingon")),
       "22023 invalid value for parameter \"client_encoding\": \"klingon\""},
      // Any name is accepted; with is_local outside a block the value
      // lasts only for the statement, and the name stays known, empty.
      {setting_col(Kind::SetConfig, "My.Thing", BsonValue(), true), "\"\""},
      {setting_col(Kind::SetConfig, "my.local", BsonValue("x"), true), "\"x\""},
      {setting_col(Kind::CurrentSetting, "my.local"), "\"\""},
      {setting_col(Kind::SetConfig, "my.number", BsonValue(int32_t{42})), "\"42\""},
      {setting_col(Kind::CurrentSetting, "my.thing"), "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(*a_, c.col), c.expected) << c.col.name;
  // DateStyle changes reach the client as ParameterStatus.
  bool reported = false;
  // Other parameters changed too, and DateStyle changed again after this value, so the loop looks
  // for one matching report and does not expect it at a fixed place.
  for (const auto& m : a_->take_pending_params())
    if (auto* p = std::get_if<halvern::messages::startup::ParameterStatus>(&m.kind))
      reported = reported || (p->name == "DateStyle" && p->value == "SQL, DMY");
  EXPECT_TRUE(reported);
}

TEST_F(ConstRowsTest, Identity) {
  a_->set_session_user("alice");
  a_->set_current_database("app");
  // The pid is compared without quotes, so it must come back as a number and not as text.
  EXPECT_EQ(value_of(*a_, ConstCol::of(Kind::BackendPid)), std::to_string(a_->pid()));
  EXPECT_EQ(value_of(*a_, ConstCol::of(Kind::SessionUser)), "\"alice\"");
  EXPECT_EQ(value_of(*a_, ConstCol::of(Kind::CurrentDatabase)), "\"app\"");
  EXPECT_EQ(value_of(*a_, ConstCol::of_value(BsonValue(int32_t{1}))), "1");
}

TEST_F(ConstRowsTest, Signals) {
  a_->set_session_user("postgres");
  b_->set_session_user("bob");
  // The activity record gets the same user name as the session, so both agree on whose backend a
  // signal would reach.
  for (auto* s : {&a_, &b_})
    (*s)->backend()->update_activity(
        [&](Activity& act) { act.usename = (*s)->session_user_name(); });
  const BsonValue b_pid(b_->pid());
  const BsonValue a_pid(a_->pid());
  struct Case {
    PgHandler* from;
    ConstCol col;
    std::string expected;
  };
  // A session that signals itself gets the error as the result of that very statement, not "true".
  // A double with a fraction is cut down to the whole pid: b's pid plus 0.7 still reaches b, where
  // rounding would give the next pid. A numeric with a fraction is refused instead.
  const Case cases[] = {
      {a_.get(), signal_col(Kind::CancelBackend, BsonValue()), "null"},
      {a_.get(), signal_col(Kind::CancelBackend, BsonValue("12")),
       "22023 pg_cancel_backend() PID must be an integer, not \"12\""},
      {a_.get(), signal_col(Kind::CancelBackend, a_pid),
       "57014 canceling statement due to user request"},
      {a_.get(), signal_col(Kind::TerminateBackend, a_pid),
       "57P01 terminating connection due to administrator command"},
      {a_.get(), signal_col(Kind::CancelBackend, BsonValue(int64_t{1} << 40)), "false"},
      // A numeric holding a whole number (5e9) is read as that number; a
      // fraction is refused showing its text.
      {a_.get(),
       signal_col(Kind::CancelBackend, morvalen_pgplan::numeric::numeric_bson("5000000000")),
       "false"},
      {a_.get(), signal_col(Kind::CancelBackend, morvalen_pgplan::numeric::numeric_bson("1.5")),
       "22023 pg_cancel_backend() PID must be an integer, not 1.5"},
      {a_.get(), signal_col(Kind::CancelBackend, BsonValue(double(b_->pid()) + 0.7)), "true"},
      // Another role's backend, and a superuser's, are refused.
      {b_.get(), signal_col(Kind::CancelBackend, a_pid),
       "42501 must be a superuser to cancel superuser query"},
      {b_.get(), signal_col(Kind::TerminateBackend, a_pid),
       "42501 must be a superuser to terminate superuser process"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(*c.from, c.col), c.expected);
  // The exchange checks that the request arrived and clears it in one step. The next line shows
  // that a's request to cancel itself was used up and left no flag behind.
  EXPECT_TRUE(b_->backend()->cancel_requested.exchange(false));
  EXPECT_FALSE(a_->backend()->cancel_requested.load());

  // The unknown pids (narrowed to 0) left warnings naming the routine.
  auto notices = a_->take_notices();
  // The two notices come from 2^40 and 5000000000, both too large for a 32-bit pid. The null pid
  // and the refused ones add none. The test stops on a wrong count because the first notice is
  // read next.
  ASSERT_EQ(notices.size(), 2u);
  auto* n = std::get_if<halvern::messages::response::NoticeResponse>(&notices[0].kind);
  ASSERT_NE(n, nullptr);
  std::string fields;
  // Joining the fields into "C=01000;M=...;" lets one search check the code and the message
  // together, and also that they are adjacent and in that order.
  for (const auto& [type, text] : n->fields) fields += std::string(1, type) + "=" + text + ";";
  EXPECT_NE(fields.find("C=01000;M=PID 0 is not a PostgreSQL backend process;"), std::string::npos)
      << fields;
  EXPECT_NE(fields.find("R=pg_signal_backend;"), std::string::npos) << fields;

  // Carol is neither a superuser nor bob, so bob's refusal names the role membership he lacks,
  // unlike the refusal for a superuser's backend above. She may end her own backend, and the
  // superuser may end hers.
  auto carol = session();
  carol->register_backend(PID_GENERATOR().next_pid(), "key");
  carol->set_session_user("carol");
  carol->backend()->update_activity([](Activity& act) { act.usename = "carol"; });
  EXPECT_EQ(value_of(*b_, signal_col(Kind::CancelBackend, BsonValue(carol->pid()))),
            "42501 must be a member of the role whose query is being canceled or member of "
            "pg_signal_backend");
  EXPECT_EQ(value_of(*carol, signal_col(Kind::TerminateBackend, BsonValue(carol->pid()))),
            "57P01 terminating connection due to administrator command");
  EXPECT_EQ(value_of(*a_, signal_col(Kind::TerminateBackend, BsonValue(carol->pid()))), "true");
  EXPECT_TRUE(carol->backend()->terminate_requested.load());
}

TEST_F(ConstRowsTest, SleepStopsWhenCancelled) {
  ConstCol col = ConstCol::of(Kind::Sleep);
  // A null duration gives null. A negative one, zero and a text that is no number give the empty
  // string, the same result as a finished sleep.
  for (auto v : {BsonValue(), BsonValue(-1.0), BsonValue(0), BsonValue("x")})
    EXPECT_EQ(value_of(*a_,
                       [&] {
                         col.value = v;
                         return col;
                       }()),
              v.is_null() ? "null" : "\"\"");
  col.value = BsonValue(0.01);
  EXPECT_EQ(value_of(*a_, col), "\"\"");

  // Sixty seconds is far longer than the test should take, so the cancel has to break into the
  // wait and not be noticed after it.
  col.value = BsonValue(60);
  std::string result;
  std::thread sleeper([&] { result = value_of(*a_, col); });
  // The pause gives the thread time to get into its sleep before the flag is set. The result is
  // read after the join, so the thread has finished writing it by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a_->backend()->cancel_requested = true;
  sleeper.join();
  EXPECT_EQ(result, "57014 canceling statement due to user request");
  EXPECT_FALSE(a_->backend()->cancel_requested.load());  // acted on
  // With both requests pending, termination wins over cancelling. The column still asks for 60
  // seconds, and the flags are set before the call.
  a_->backend()->terminate_requested = true;
  a_->backend()->cancel_requested = true;
  EXPECT_EQ(value_of(*a_, col), "57P01 terminating connection due to administrator command");
}

TEST_F(ConstRowsTest, NotifyAndChannels) {
  ConstCol notify = ConstCol::of(Kind::Notify);
  notify.value = BsonValue("c");
  // A null payload is queued as an empty string, as the pair checked below shows.
  notify.payload = BsonValue();
  EXPECT_EQ(value_of(*a_, notify), "\"\"");
  // A channel that is not a string counts as empty. The refused call queues nothing, so the list
  // keeps its one entry.
  notify.value = BsonValue(int32_t{3});
  EXPECT_EQ(value_of(*a_, notify), "22023 channel name cannot be empty");
  ASSERT_EQ(a_->pending_notifies.value.size(), 1u);
  EXPECT_EQ(a_->pending_notifies.value[0], std::make_pair(std::string("c"), std::string()));

  // The function returns a set: no channels means no rows, not one row holding null.
  auto channels = plan_of({ConstCol::of(Kind::ListeningChannels)});
  EXPECT_TRUE(const_rows(*a_, channels)->empty());
  a_->backend()->set_channels({"x", "y"});
  auto rows = const_rows(*a_, channels);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1][0], BsonValue("y"));

  // As the FROM source, beside a constant: one row per channel.
  auto from = plan_of({ConstCol::of(Kind::SourceValue), ConstCol::of_value(BsonValue(7))});
  from.source = ConstCol::of(Kind::ListeningChannels);
  rows = const_rows(*a_, from);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (std::vector<BsonValue>{BsonValue("x"), BsonValue(7)}));

  // Without a FROM source, a set-returning column next to another column is refused as
  // unsupported.
  auto beside = plan_of({ConstCol::of(Kind::ListeningChannels), ConstCol::of_value(BsonValue(1))});
  EXPECT_EQ(info_of(const_rows(*a_, beside)).code, "0A000");
  auto lone = const_rows(*a_, plan_of({ConstCol::of(Kind::SourceValue)}));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->front().front(), BsonValue());  // no FROM: NULL
  // A source that refers to the source value has no row to take it from, which is reported as an
  // internal error.
  auto self_source = plan_of({ConstCol::of(Kind::SourceValue)});
  self_source.source = ConstCol::of(Kind::SourceValue);
  EXPECT_EQ(info_of(const_rows(*a_, self_source)).code, "XX000");

  // A false WHERE evaluates nothing.
  auto none = plan_of({setting_col(Kind::SetConfig, "z", BsonValue("1"))});
  none.where_holds = false;
  EXPECT_TRUE(const_rows(*a_, none)->empty());
  // The setting is still unknown, so set_config did not run at all; an empty row list alone would
  // not show that.
  EXPECT_FALSE(a_->setting("z"));
}

}  // namespace
}  // namespace morvalen_pgserver
