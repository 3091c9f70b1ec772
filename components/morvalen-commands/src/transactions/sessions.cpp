/*
 * Turns transaction and session commands into calls on the registry in ctx.transactions. Commit,
 * abort and the listed kills build the registry key with owned_session_key, so they work on the
 * caller's own sessions. Ending or killing a session here rolls back its open transaction but
 * leaves its entry in the registry. start_session stands apart and registers nothing.
 */
#include "morvalen_commands/sessions.h"

#include <openssl/rand.h>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/rbac.h"
#include "morvalen_commands/transactions.h"

namespace morvalen_commands {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Only reported to the client; the registry forgets idle sessions by its own kRetentionSecs.
constexpr int32_t kSessionTimeoutMinutes = 30;
constexpr size_t kSessionIdBytes = 16;

BsonDocument ok_reply() { return BsonDocument{{"ok", 1.0}}; }

// Whether any user is authenticated on the connection.
bool authenticated(const CommandContext& ctx) {
  if (!ctx.auth) return false;
  std::lock_guard lock(ctx.auth->mu);
  return !ctx.auth->principals.empty();
}

// Under access control an unauthenticated connection owns no session, so
// it may end or kill none.
bool may_touch_sessions(const CommandContext& ctx) {
  return !ctx.require_auth || authenticated(ctx);
}

// Commit and abort share the lookup of the session fields.
template <typename Finish>
HandlerResult finish_transaction(const BsonDocument& body, CommandContext& ctx, Finish finish) {
  TxnFields fields = txn_envelope(body);
  // Without a registry, a session or a number there is nothing to finish, and the command still
  // succeeds.
  if (!ctx.transactions || !fields.session || !fields.txn_number) return ok_reply();
  auto done =
      finish(*ctx.transactions, owned_session_key(*fields.session, ctx), *fields.txn_number);
  // The registry's error is already a complete reply document with ok 0, so it goes out as a
  // reply, not as a CommandError.
  if (!done) return std::move(done.error());
  return ok_reply();
}

HandlerResult abort_listed_sessions(const BsonDocument& body, std::string_view field,
                                    CommandContext& ctx) {
  const BsonValue* list = body.get(field);
  if (!ctx.transactions || !list || !list->is_array() || !may_touch_sessions(ctx)) {
    return ok_reply();
  }
  for (const auto& element : list->as_array()) {
    // Malformed entries are skipped, so one bad id does not keep the rest of the list from being
    // aborted.
    if (!element.is_document()) continue;
    const BsonValue* id = element.as_document().get("id");
    const auto* bytes = id ? id->get_if<morvalen_core::BsonBinary>() : nullptr;
    if (!bytes) continue;
    // Waits for a statement running in the transaction; an unknown session or a finished
    // transaction is left as it is.
    ctx.transactions->abort_for_session(owned_session_key(bytes->bytes, ctx));
  }
  return ok_reply();
}

}  // namespace

// Repeating a successful commit returns ok again without a second run of the commit hook.
HandlerResult commit_transaction(const BsonDocument& body, CommandContext& ctx) {
  return finish_transaction(body, ctx, [](auto& registry, const std::string& key, int64_t n) {
    return registry.commit(key, n);
  });
}

// Unlike commit, a second abort of the same number fails with NoSuchTransaction.
HandlerResult abort_transaction(const BsonDocument& body, CommandContext& ctx) {
  return finish_transaction(body, ctx, [](auto& registry, const std::string& key, int64_t n) {
    return registry.abort(key, n);
  });
}

HandlerResult end_sessions(const BsonDocument& body, CommandContext& ctx) {
  return abort_listed_sessions(body, "endSessions", ctx);
}

HandlerResult kill_sessions(const BsonDocument& body, CommandContext& ctx) {
  return abort_listed_sessions(body, "killSessions", ctx);
}

HandlerResult kill_all_sessions(const BsonDocument& body, CommandContext& ctx) {
  if (!ctx.transactions || !may_touch_sessions(ctx)) return ok_reply();
  // The first field names the command; the fallback keeps at(0) off an empty body.
  const std::string name = body.empty() ? std::string("killAllSessions") : body.at(0).first;
  // Killing other users' sessions takes the privilege to kill any session;
  // without it the caller's own sessions are all that go.
  if (!ctx.require_auth || authorize(name, body, ctx)) {
    ctx.transactions->abort_all();
  } else {
    ctx.transactions->abort_with_prefix(session_owner_prefix(ctx));
  }
  return ok_reply();
}

}  // namespace morvalen_commands

namespace morvalen_commands::diagnostics {

HandlerResult start_session(const BsonDocument& /*body*/, CommandContext& /*ctx*/) {
  std::string id(kSessionIdBytes, '\0');
  // RAND_bytes returns 1 only on success; otherwise the buffer could still hold its zeros, and
  // sessions would share an id.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1) {
    return std::unexpected(CommandError::internal("secure random generator unavailable"));
  }
  return BsonDocument{{"id", BsonDocument{{"id", morvalen_core::BsonBinary{4, std::move(id)}}}},
                      {"timeoutMinutes", kSessionTimeoutMinutes},
                      {"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
