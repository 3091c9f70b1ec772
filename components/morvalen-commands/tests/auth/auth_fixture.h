// A fixture for the authentication, user, role and privilege tests: an
// in-memory store shared by any number of connections, each with its own
// authentication state, all driven through the dispatch entry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../fake_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "test_client.h"

namespace morvalen_commands::testing {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The fake store, with a way to plant records that the commands could not
// have written.
class AuthStorage : public FakeStorage {
 public:
  void put_raw_user(const std::string& db, const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    users_[ns(db, name)] = std::move(bytes);
  }
  void put_raw_role(const std::string& db, const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    roles_[ns(db, name)] = std::move(bytes);
  }
  size_t user_count() {
    std::lock_guard lock(mu_);
    return users_.size();
  }
  size_t role_count() {
    std::lock_guard lock(mu_);
    return roles_.size();
  }
};

inline HandlerResult ok_handler(const BsonDocument&, CommandContext&) {
  return BsonDocument{{"ok", 1.0}};
}

// The server's table plus stand-ins for commands other modules serve.
inline const std::vector<CommandEntry>& auth_test_table() {
  static const std::vector<CommandEntry> table = [] {
    // The gate is under test here, not the aggregate handler, whose write
    // stages the in-memory store cannot run: it answers ok like the others.
    std::vector<CommandEntry> t;
    for (const auto& e : command_table()) {
      if (e.name != "aggregate") t.push_back(e);
    }
    for (std::string_view name : {"find", "insert", "update", "delete", "aggregate", "bulkWrite",
                                  "explain", "getMore", "listDatabases", "dropDatabase",
                                  "renameCollection", "validate", "morvalenAdmin.backupArchive"}) {
      bool present = false;
      for (const auto& e : t) present = present || e.name == name;
      if (!present) t.push_back({name, ok_handler});
    }
    // The gate tests run these on namespaces the auth store never holds
    // (and it cannot rename): stand-ins keep them about the gate.
    for (auto& e : t) {
      if (e.name == "renameCollection" || e.name == "validate" ||
          e.name == "morvalenAdmin.backupArchive")
        e.handler = ok_handler;
    }
    return t;
  }();
  return table;
}

class AuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthStorage> store_ = std::make_shared<AuthStorage>();
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();

  // A fresh connection over the shared store.
  CommandContext connection(bool require_auth = true) {
    CommandContext ctx;
    ctx.storage = store_;
    ctx.cursors = cursors_;
    ctx.auth = std::make_shared<auth::ConnectionAuth>();
    ctx.require_auth = require_auth;
    return ctx;
  }

  BsonDocument run(CommandContext& ctx, std::string_view db, const BsonDocument& body) {
    ctx.db = std::string(db);
    return dispatch_using(auth_test_table(), body, ctx);
  }

  // Runs a command on a connection without access control (setup).
  BsonDocument admin(std::string_view db, const BsonDocument& body) {
    CommandContext ctx = connection(false);
    return run(ctx, db, body);
  }

  // Stores a user record as createUser would, with a cheap iteration count
  // so that tests stay fast; createUser itself is tested on its own.
  void create_user(std::string_view db, std::string_view user, std::string_view pwd,
                   BsonArray roles = {}) {
    auto credentials = morvalen_auth::derive_credentials(pwd, 64);
    ASSERT_TRUE(credentials);
    BsonDocument record{
        {"_id", std::string(db) + "." + std::string(user)},
        {"user", user},
        {"db", db},
        {"credentials", BsonDocument{{"SCRAM-SHA-256", credentials->to_document()}}},
        {"roles", std::move(roles)},
        {"mechanisms", BsonArray{"SCRAM-SHA-256"}}};
    store_->put_raw_user(std::string(db), std::string(user),
                         morvalen_core::encode_document(record));
  }

  // The full SCRAM-SHA-256 exchange; returns the saslContinue reply.
  BsonDocument login(CommandContext& ctx, std::string_view db, std::string_view user,
                     std::string_view pwd) {
    const std::string bare = "n=" + std::string(user) + ",r=fyko+d2lbbFgONRv9qkxdawL";
    BsonDocument first = run(ctx, db,
                             BsonDocument{{"saslStart", 1},
                                          {"mechanism", "SCRAM-SHA-256"},
                                          {"payload", BsonBinary{0, "n,," + bare}}});
    if (!first.contains("conversationId")) return first;
    const std::string server_first = first.get("payload")->as_binary().bytes;
    const std::string final_message = morvalen_auth::testing::client_final(pwd, bare, server_first);
    return run(ctx, db,
               BsonDocument{{"saslContinue", 1},
                            {"conversationId", *first.get("conversationId")},
                            {"payload", BsonBinary{0, final_message}}});
  }

  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("ok")->as_double(), 0.0);
    EXPECT_EQ(reply.get("code")->as_int32(), code) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }
  static void expect_ok(const BsonDocument& reply) {
    ASSERT_NE(reply.get("ok"), nullptr);
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  }
  static BsonDocument role(std::string_view name, std::string_view db) {
    return BsonDocument{{"role", name}, {"db", db}};
  }
};

}  // namespace morvalen_commands::testing
