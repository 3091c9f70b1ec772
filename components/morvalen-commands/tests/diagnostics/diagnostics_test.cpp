/*
 * Checks the replies of the diagnostics commands, most of which are constants that clients expect
 * in a given shape. Most tests call a handler directly through the fixture, after setting the
 * storage or access control they need on its context; the last one sends the same names through
 * dispatch. Replies are compared by encoded bytes or by key list where field order matters. The
 * fsync tests swap storage fakes and count checkpoints, and the host tests change HOSTNAME in the
 * process environment and restore it afterwards.
 */
#include "morvalen_commands/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../fake_txn_storage.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Keeps the document's order and any repeated name, so a comparison catches a field that is
// misplaced or returned twice.
std::vector<std::string> keys(const BsonDocument& doc) {
  std::vector<std::string> out;
  for (const auto& [name, value] : doc) out.push_back(name);
  return out;
}

// Documents compare equal whatever their field order; replies must also
// keep theirs, so compare the encoded bytes.
std::string exact(const BsonDocument& doc) { return morvalen_core::encode_document(doc); }

// The reply order when everything is selected. It ends with ok because keys() lists that field as
// well.
const std::vector<std::string> kAllParameters = {"featureCompatibilityVersion",
                                                 "enableTestCommands",
                                                 "logLevel",
                                                 "quiet",
                                                 "authenticationMechanisms",
                                                 "version",
                                                 "ok"};

class DiagnosticsTest : public ::testing::Test {
 protected:
  // For handlers expected to return a reply, including one that carries ok 0.0. A returned
  // CommandError fails the test here and yields an empty document, so tests of such errors call
  // the handler themselves.
  BsonDocument call(Handler handler, const BsonDocument& body) {
    auto reply = handler(body, ctx_);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BsonDocument{});
  }

  // Googletest builds a new fixture for each test, so changes to the context do not carry over to
  // the next one.
  CommandContext ctx_;
};

// The string "*" selects everything, whatever else is in the body. With another value the
// remaining field names select, in the order of the request, and a body with no name besides $db
// also gets everything.
TEST_F(DiagnosticsTest, GetParameterSelectsByFieldNames) {
  struct Case {
    BsonDocument body;
    std::vector<std::string> keys;
  };
  // An unknown or empty name still counts as a selection, so it gives a bare ok and not the full
  // list. The value beside a name is ignored: version with 0 is returned. A name asked for twice
  // is returned once.
  const std::vector<Case> cases = {
      {{{"getParameter", "*"}}, kAllParameters},
      {{{"getParameter", 1}}, kAllParameters},
      {{{"getParameter", "*"}, {"logLevel", 1}}, kAllParameters},
      {{{"getParameter", 1}, {"$db", "admin"}}, kAllParameters},
      {{{"getParameter", 1}, {"logLevel", 1}}, {"logLevel", "ok"}},
      {{{"getParameter", 1}, {"quiet", 1}, {"logLevel", 1}}, {"quiet", "logLevel", "ok"}},
      {{{"getParameter", 1}, {"nosuchParameter", 1}}, {"ok"}},
      {{{"getParameter", 1}, {"", 1}}, {"ok"}},
      // Fields a driver adds are requested names too; they match nothing.
      {{{"getParameter", true}, {"lsid", BsonDocument{}}, {"version", 0}, {"$db", "admin"}},
       {"version", "ok"}},
      {{{"getParameter", BsonDocument{}}, {"logLevel", 1}, {"logLevel", 1}}, {"logLevel", "ok"}},
  };
  for (const auto& c : cases) {
    const BsonDocument reply = call(diagnostics::get_parameter, c.body);
    EXPECT_EQ(keys(reply), c.keys) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0));
  }
}

TEST_F(DiagnosticsTest, GetParameterValuesAreFixed) {
  const BsonDocument expected{
      {"featureCompatibilityVersion", BsonDocument{{"version", "7.0"}}},
      {"enableTestCommands", true},
      {"logLevel", int32_t{0}},
      {"quiet", false},
      {"authenticationMechanisms", BsonArray{"SCRAM-SHA-256", "MONGODB-X509"}},
      {"version", "8.2.11"},
      {"ok", 1.0},
  };
  // Comparing bytes pins the numeric types and the field order along with the values.
  EXPECT_EQ(exact(call(diagnostics::get_parameter, {{"getParameter", "*"}})), exact(expected));
  const BsonDocument one = call(diagnostics::get_parameter, {{"getParameter", 1}, {"logLevel", 1}});
  // The type is asserted before as_int32 reads the value.
  ASSERT_TRUE(one.get("logLevel")->is_int32());
  EXPECT_EQ(one.get("logLevel")->as_int32(), 0);
}

// The address and port set here must not show up: whatsmyuri answers with the same constant
// whatever the context holds.
TEST_F(DiagnosticsTest, WhatsmyuriAndConnectionStatusAreFixed) {
  ctx_.server_address = "10.1.2.3";
  ctx_.port = 27017;
  const BsonDocument uri{{"you", "127.0.0.1:0"}, {"ok", 1.0}};
  EXPECT_EQ(exact(call(diagnostics::whatsmyuri, {{"whatsmyuri", 1}})), exact(uri));
  const BsonDocument status{
      {"authInfo", BsonDocument{{"authenticatedUsers", BsonArray{}},
                                {"authenticatedUserRoles", BsonArray{}},
                                {"authenticatedUserPrivileges", BsonArray{}}}},
      {"ok", 1.0}};
  // Asking for privileges changes nothing; the three arrays are present and empty.
  const BsonDocument body{{"connectionStatus", 1}, {"showPrivileges", true}};
  EXPECT_EQ(exact(call(diagnostics::connection_status, body)), exact(status));
}

// The reply reflects require_auth and nothing else. Without it there is no --auth argument and no
// security section at all, rather than one marked disabled.
TEST_F(DiagnosticsTest, GetCmdLineOptsShowsOnlyAccessControl) {
  const BsonDocument open{
      {"argv", BsonArray{"morvalen"}},
      {"parsed", BsonDocument{{"net", BsonDocument{}}, {"storage", BsonDocument{}}}},
      {"ok", 1.0}};
  EXPECT_EQ(exact(call(diagnostics::get_cmd_line_opts, {{"getCmdLineOpts", 1}})), exact(open));
  ctx_.require_auth = true;
  const BsonDocument secured{
      {"argv", BsonArray{"morvalen", "--auth"}},
      {"parsed", BsonDocument{{"net", BsonDocument{}},
                              {"storage", BsonDocument{}},
                              {"security", BsonDocument{{"authorization", "enabled"}}}}},
      {"ok", 1.0}};
  EXPECT_EQ(exact(call(diagnostics::get_cmd_line_opts, {{"getCmdLineOpts", 1}})), exact(secured));
}

// Only the boolean true is refused as a lock. The number 1 and the string "true" are accepted and
// run a plain checkpoint.
TEST_F(DiagnosticsTest, FsyncCheckpointsAndRefusesOnlyBooleanLock) {
  auto store = std::make_shared<testing::FakeTxnStorage>();
  ctx_.storage = store;
  // This refusal is a finished reply with ok 0.0, not a CommandError, which is why call() can
  // fetch it.
  const BsonDocument refused{{"ok", 0.0},
                             {"errmsg", "fsync with lock:true is not supported by MorvalenDB"},
                             {"code", int32_t{9}},
                             {"codeName", "FailedToParse"}};
  const BsonDocument accepted{{"numFiles", int32_t{1}}, {"ok", 1.0}};
  EXPECT_EQ(exact(call(diagnostics::fsync, {{"fsync", 1}, {"lock", true}})), exact(refused));
  // The refusal must come before any work on the store.
  EXPECT_EQ(store->checkpoints, 0);
  for (const BsonValue& lock : {BsonValue(false), BsonValue(int32_t{1}), BsonValue("true")}) {
    EXPECT_EQ(exact(call(diagnostics::fsync, {{"fsync", 1}, {"lock", lock}})), exact(accepted));
  }
  EXPECT_EQ(exact(call(diagnostics::fsync, {{"fsync", 1}})), exact(accepted));
  // Three calls with an accepted lock value and one without the field make four; the refused call
  // adds none.
  EXPECT_EQ(store->checkpoints, 4);
}

// fsync answers ok only once the store has checkpointed.
TEST_F(DiagnosticsTest, FsyncFailsWithoutACheckpoint) {
  auto store = std::make_shared<testing::FakeTxnStorage>();
  // The store's message must reach the client unchanged inside an internal error.
  store->checkpoint_failure = storage::StorageError::internal("disk full");
  ctx_.storage = store;
  EXPECT_EQ(diagnostics::fsync({{"fsync", 1}}, ctx_).error(), CommandError::internal("disk full"));
  ctx_.storage = std::make_shared<testing::FakeStorage>();  // cannot checkpoint at all
  EXPECT_EQ(diagnostics::fsync({{"fsync", 1}}, ctx_).error().code, 1);
  // A missing backend has its own message, distinct from that of a store that fails.
  ctx_.storage = nullptr;
  EXPECT_EQ(diagnostics::fsync({{"fsync", 1}}, ctx_).error(),
            CommandError::internal("storage backend not configured"));
}

// Sets or clears HOSTNAME for one test and puts the old value back.
class ScopedHostname {
 public:
  // An empty optional means HOSTNAME is unset for the scope, which differs from setting it to an
  // empty string.
  explicit ScopedHostname(std::optional<std::string> value) {
    // Copies the text, because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    if (const char* old = std::getenv("HOSTNAME")) saved_ = old;
    if (value) {
      setenv("HOSTNAME", value->c_str(), 1);
    } else {
      unsetenv("HOSTNAME");
    }
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedHostname() {
    if (saved_) {
      setenv("HOSTNAME", saved_->c_str(), 1);
    } else {
      unsetenv("HOSTNAME");
    }
  }
  // A copy would restore the old value a second time, possibly while another scope is still
  // active.
  ScopedHostname(const ScopedHostname&) = delete;
  ScopedHostname& operator=(const ScopedHostname&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Pins the order of the fields at both levels. Values that depend on the machine are checked
// loosely or only where the build target is known.
TEST_F(DiagnosticsTest, HostInfoShape) {
  ScopedHostname env("db-host-1");
  const BsonDocument reply = call(diagnostics::host_info, {{"hostInfo", 1}});
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"system", "os", "extra", "ok"}));
  const BsonDocument& system = reply.get("system")->as_document();
  EXPECT_EQ(keys(system),
            (std::vector<std::string>{"hostname", "cpuArch", "numCores", "memSizeMB"}));
  EXPECT_EQ(*system.get("hostname"), BsonValue("db-host-1"));
  ASSERT_TRUE(system.get("numCores")->is_int32());
  // The core count varies by host, so only the type and a lower bound can be tested.
  EXPECT_GE(system.get("numCores")->as_int32(), 1);
  EXPECT_EQ(*system.get("memSizeMB"), BsonValue(int64_t{0}));
#if defined(__x86_64__)
  EXPECT_EQ(*system.get("cpuArch"), BsonValue("x86_64"));
#endif
  EXPECT_EQ(*reply.get("os"),
            BsonValue(BsonDocument{{"type", "linux"}, {"name", "linux"}, {"version", ""}}));
  EXPECT_EQ(*reply.get("extra"), BsonValue(BsonDocument{}));
  EXPECT_EQ(*reply.get("ok"), BsonValue(1.0));
}

// Covers an unset variable and one that is not valid UTF-8, since the byte 0xff never occurs in
// UTF-8. Both must give the default name.
TEST_F(DiagnosticsTest, HostInfoFallsBackWhenHostnameUnusable) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{"bad\xff"}}) {
    // Lives for one pass of the loop, so the old value is back before the next case starts.
    ScopedHostname env(value);
    const BsonDocument reply = call(diagnostics::host_info, {{"hostInfo", 1}});
    EXPECT_EQ(*reply.get("system")->as_document().get("hostname"), BsonValue("morvalen"));
  }
}

// The names reach their handlers through dispatch.
TEST_F(DiagnosticsTest, DispatchRoutesEveryName) {
  // The loop below includes fsync, which needs a store that can checkpoint.
  auto store = std::make_shared<testing::FakeTxnStorage>();
  ctx_.storage = store;
  EXPECT_EQ(*dispatch({{"whatsmyuri", 1}, {"$db", "admin"}}, ctx_).get("you"),
            BsonValue("127.0.0.1:0"));
  EXPECT_EQ(keys(dispatch({{"getParameter", 1}, {"quiet", 1}, {"$db", "admin"}}, ctx_)),
            (std::vector<std::string>{"quiet", "ok"}));
  // A driver's session fields do not narrow "*".
  EXPECT_EQ(keys(dispatch({{"getParameter", "*"},
                           {"lsid", BsonDocument{{"id", morvalen_core::BsonBinary{4, "x"}}}},
                           {"$db", "admin"}},
                          ctx_)),
            kAllParameters);
  for (const char* name : {"connectionStatus", "getCmdLineOpts", "hostInfo", "fsync"}) {
    const BsonDocument reply = dispatch({{name, 1}, {"$db", "admin"}}, ctx_);
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0))
        << name << " " << morvalen_core::debug_string(reply);
  }
  // Through dispatch the refusal arrives as an ordinary reply document with its code.
  const BsonDocument locked = dispatch({{"fsync", 1}, {"lock", true}, {"$db", "admin"}}, ctx_);
  EXPECT_EQ(*locked.get("code"), BsonValue(int32_t{9}));
}

}  // namespace
}  // namespace morvalen_commands
