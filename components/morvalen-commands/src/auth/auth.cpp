/*
 * Signs a connection in as a stored user, either by a SCRAM exchange or by the subject of its TLS
 * client certificate. For SCRAM, sasl_start leaves the exchange state on the connection, and
 * sasl_continue must follow to finish it and add the principal and its roles. The certificate
 * route does this in one step through verify_x509, which sasl_start and authenticate share. The
 * connection's state is changed under its mutex, while the record locks and the generation counter
 * belong to the whole process.
 */
#include "morvalen_commands/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

#include "auth_internal.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {

bool is_pre_auth_command(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "ping",      "hello",        "isMaster",     "ismaster",   "buildInfo",  "buildinfo",
      "saslStart", "saslContinue", "authenticate", "whatsmyuri", "endSessions"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

namespace records {

// Returns a held lock, which the caller keeps for as long as it works on the record. It excludes
// only code that also locks through this function.
std::unique_lock<std::mutex> lock_record(std::string_view table, std::string_view db,
                                         std::string_view name) {
  // Records share 64 mutexes by hash, so two unrelated records can fall on the same one. A thread
  // that holds one of these locks must not ask for another: std::mutex is not recursive, and a
  // shared stripe would block it forever.
  static std::array<std::mutex, 64> stripes;
  size_t h = std::hash<std::string_view>{}(table);
  // Multiplying between the parts makes their order count, so swapping the database and the name
  // normally gives another hash.
  h = h * 31 + std::hash<std::string_view>{}(db);
  h = h * 31 + std::hash<std::string_view>{}(name);
  return std::unique_lock(stripes[h % stripes.size()]);
}

// The return value tells only whether the selection is a string, document or array; the result of
// the lookups goes to `outcome`. An empty array, or one with no strings or documents, returns true
// without writing `outcome`, so the caller has to initialize it.
bool walk_named_selection(const morvalen_core::BsonValue& selection, std::string_view db,
                          std::string_view name_field, const RecordLookup& lookup,
                          std::expected<void, CommandError>& outcome) {
  const std::string name_label = std::string(name_field) + " name";
  auto lookup_named = [&](std::string_view name_db,
                          std::string_view name) -> std::expected<void, CommandError> {
    // Names are checked before the callback runs, so `lookup` is not called for a name that fails
    // the check.
    if (auto nul = nul_in_names(name_db, name_label, name); !nul) return nul;
    return lookup(name_db, name);
  };
  auto by_document = [&](const morvalen_core::BsonDocument& selector)
      -> std::expected<void, CommandError> {
    const morvalen_core::BsonValue* name = selector.get(name_field);
    // A selector without a string name counts as success and causes no lookup.
    if (!name || !name->is_string()) return {};
    const morvalen_core::BsonValue* name_db = selector.get("db");
    // A selector's own `db` wins over the command's database, so one array can name records in
    // several databases.
    return lookup_named(name_db && name_db->is_string() ? name_db->as_string() : db,
                        name->as_string());
  };
  if (selection.is_string()) {
    outcome = lookup_named(db, selection.as_string());
  } else if (selection.is_document()) {
    outcome = by_document(selection.as_document());
  } else if (selection.is_array()) {
    for (const auto& element : selection.as_array()) {
      if (element.is_string()) {
        outcome = lookup_named(db, element.as_string());
      } else if (element.is_document()) {
        outcome = by_document(element.as_document());
      }
      // Stopping here keeps the first failure from being overwritten by a later success. Lookups
      // for earlier elements have already run.
      if (!outcome) break;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace records
}  // namespace morvalen_commands

namespace morvalen_commands::auth {

using records::target_db;

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kScram = "SCRAM-SHA-256";
constexpr std::string_view kX509 = "MONGODB-X509";

// A different value on a second read means that records were bumped in between; it does not tell
// which record.
std::atomic<uint64_t> g_user_records_generation{0};

CommandError authentication_failed(std::string message) {
  return CommandError(18, "AuthenticationFailed", std::move(message));
}

CommandError no_auth_state() {
  return CommandError::internal("connection auth state not configured");
}

// A missing payload and one of another type both come back empty, which the X.509 branch of
// sasl_start takes as no claimed name.
std::string binary_payload(const BsonDocument& body) {
  const BsonValue* payload = body.get("payload");
  if (payload && payload->type() == morvalen_core::BsonType::kBinary)
    return payload->as_binary().bytes;
  return {};
}

std::string string_or_empty(const BsonDocument& body, std::string_view name) {
  const BsonValue* v = body.get(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The user's stored SCRAM-SHA-256 credentials; none whenever anything is
// missing or malformed, so that the exchange goes on as for an unknown user.
std::optional<morvalen_auth::StoredCredentials> scram_credentials(const BsonDocument& record) {
  const BsonValue* credentials = record.get("credentials");
  if (!credentials || !credentials->is_document()) return std::nullopt;
  const BsonValue* scram = credentials->as_document().get(kScram);
  if (!scram || !scram->is_document()) return std::nullopt;
  const BsonDocument& s = scram->as_document();
  const BsonValue* iterations = s.get(morvalen_auth::kIterationCountField);
  const BsonValue* salt = s.get(morvalen_auth::kSaltField);
  const BsonValue* stored_key = s.get(morvalen_auth::kStoredKeyField);
  const BsonValue* server_key = s.get(morvalen_auth::kServerKeyField);
  // The types have to match exactly: an iteration count stored as a double or a 64-bit integer
  // gives no credentials.
  if (!iterations || !iterations->is_int32() || !salt || !salt->is_string() || !stored_key ||
      !stored_key->is_string() || !server_key || !server_key->is_string()) {
    return std::nullopt;
  }
  auto decoded = morvalen_auth::StoredCredentials::from_b64(
      static_cast<uint32_t>(iterations->as_int32()), salt->as_string(), stored_key->as_string(),
      server_key->as_string());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Subtype 0 is BSON's generic binary.
BsonBinary generic_binary(std::string bytes) { return BsonBinary{0, std::move(bytes)}; }

}  // namespace

void bump_user_records_generation() { g_user_records_generation.fetch_add(1); }

uint64_t user_records_generation() { return g_user_records_generation.load(); }

// Takes no lock itself: sasl_continue and verify_x509 call it while holding `mu`. Signing in again
// as the same user adds no second entry.
void ConnectionAuth::add_principal(std::string db, std::string user) {
  PrincipalPair pair{std::move(db), std::move(user)};
  if (std::find(principals.begin(), principals.end(), pair) == principals.end()) {
    principals.push_back(std::move(pair));
  }
}

// Roles add up over all principals of the connection, without duplicates, and nothing is removed
// here. Elements that are not a role and database pair are skipped. The caller holds `mu`.
void ConnectionAuth::add_principal_roles(const BsonArray& granted) {
  for (const auto& element : granted) {
    auto pair = role_pair(element);
    if (pair && std::find(roles.begin(), roles.end(), *pair) == roles.end()) {
      roles.push_back(std::move(*pair));
    }
  }
}

std::optional<RolePair> role_pair(const BsonValue& value) {
  if (!value.is_document()) return std::nullopt;
  const BsonValue* role = value.as_document().get("role");
  const BsonValue* db = value.as_document().get("db");
  if (!role || !role->is_string() || !db || !db->is_string()) return std::nullopt;
  return RolePair{role->as_string(), db->as_string()};
}

// No store, a failed read, an absent user and an undecodable record all give nullopt, so callers
// cannot tell a storage failure from an unknown user.
std::optional<BsonDocument> lookup_user_doc(const std::shared_ptr<storage::Storage>& store,
                                            std::string_view db, std::string_view user) {
  if (!store) return std::nullopt;
  auto raw = store->get_user(db, user);
  // There are two layers to test: the outer one says whether the read worked, the inner one
  // whether a record was found.
  if (!raw || !*raw) return std::nullopt;
  auto doc = morvalen_core::decode_document(**raw);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<BsonArray> lookup_roles(const std::shared_ptr<storage::Storage>& store,
                                      std::string_view db, std::string_view user) {
  auto record = lookup_user_doc(store, db, user);
  if (!record) return std::nullopt;
  const BsonValue* roles = record->get("roles");
  // An empty array is still a result, unlike a missing or mistyped field, which gives nullopt.
  if (!roles || !roles->is_array()) return std::nullopt;
  return roles->as_array();
}

HandlerResult sasl_start(const BsonDocument& body, CommandContext& ctx) {
  const std::string mechanism = string_or_empty(body, "mechanism");
  if (mechanism == kScram) {
    const std::string payload = binary_payload(body);
    const std::string db = target_db(ctx);
    // A payload with no readable user name gives an empty name here; begin_scram still receives
    // the payload and decides whether the exchange starts.
    const std::string user = morvalen_auth::peek_username(payload).value_or(std::string());
    // The record is read before the connection's state is locked.
    std::optional<morvalen_auth::StoredCredentials> credentials;
    if (auto record = lookup_user_doc(ctx.storage, db, user))
      credentials = scram_credentials(*record);
    if (!ctx.auth) return std::unexpected(no_auth_state());
    std::lock_guard lock(ctx.auth->mu);
    // Incremented before use, so the first conversation has id 1. An id is used up even when
    // begin_scram fails.
    const uint32_t id = ++ctx.auth->conversation_counter;
    auto started = morvalen_auth::begin_scram(id, db, payload, credentials);
    if (!started) return std::unexpected(authentication_failed(started.error().message));
    // A connection holds one conversation, so a second start replaces the first. After starts with
    // ids 1 and 2, continuing with 1 is a mismatch and 2 remains usable.
    ctx.auth->conversation = std::move(started->state);
    return BsonDocument{{"conversationId", static_cast<int32_t>(id)},
                        {"done", false},
                        {"payload", generic_binary(std::move(started->server_first))},
                        {"ok", 1.0}};
  }
  if (mechanism == kX509) {
    std::optional<std::string> claimed;
    const std::string payload = binary_payload(body);
    if (!payload.empty()) {
      std::string_view name = payload;
      // The `n,,` prefix is the SASL header, not part of the name: `n,,CN=app` claims `CN=app`. A
      // payload of just the prefix leaves an empty claim, which verify_x509 treats like none.
      if (name.starts_with("n,,")) name.remove_prefix(3);
      claimed = morvalen_auth::utf8_lossy(name);
    }
    // This call locks `mu` itself, so it has to finish before the lock below is taken; otherwise
    // one thread would lock it twice.
    auto principal = verify_x509(ctx, claimed);
    if (!principal) return std::unexpected(principal.error());
    uint32_t id = 1;
    if (ctx.auth) {
      std::lock_guard lock(ctx.auth->mu);
      id = ++ctx.auth->conversation_counter;
    }
    // `done` is already true because the certificate settles everything in one step, and no
    // saslContinue follows.
    return BsonDocument{{"conversationId", static_cast<int32_t>(id)},
                        {"done", true},
                        {"payload", generic_binary({})},
                        {"ok", 1.0}};
  }
  return std::unexpected(authentication_failed(fmt::format(
      "Unsupported SASL mechanism: '{}' (supported: SCRAM-SHA-256, MONGODB-X509)", mechanism)));
}

HandlerResult sasl_continue(const BsonDocument& body, CommandContext& ctx) {
  const std::string payload = binary_payload(body);
  const BsonValue* id_field = body.get("conversationId");
  std::optional<uint32_t> id;
  // An id that is missing or not a 32-bit integer stays empty and is later answered as a mismatch.
  if (id_field && id_field->is_int32()) id = static_cast<uint32_t>(id_field->as_int32());
  if (!ctx.auth) return std::unexpected(no_auth_state());
  std::lock_guard lock(ctx.auth->mu);
  std::optional<morvalen_auth::ScramState> conversation = std::move(ctx.auth->conversation);
  // Moving from an optional leaves it engaged, so the reset is needed to really clear the slot.
  // Every later return then drops the conversation unless it is put back explicitly.
  ctx.auth->conversation.reset();
  if (!conversation)
    return std::unexpected(authentication_failed("No SCRAM conversation in progress"));
  if (!id || *id != conversation->conversation_id) {
    // A wrong id does not end the exchange: the state goes back, and the client can still continue
    // with the right id.
    ctx.auth->conversation = std::move(conversation);
    return std::unexpected(authentication_failed("SCRAM conversation id mismatch"));
  }
  // A failed step drops the conversation: the client starts again.
  auto server_final = morvalen_auth::continue_scram(*conversation, payload);
  if (!server_final) return std::unexpected(authentication_failed(server_final.error().message));
  ctx.auth->add_principal(conversation->database, conversation->user);
  // Without a readable roles array the principal is still added, and the connection's roles stay
  // as they were.
  if (auto roles = lookup_roles(ctx.storage, conversation->database, conversation->user)) {
    ctx.auth->add_principal_roles(*roles);
  }
  return BsonDocument{{"conversationId", static_cast<int32_t>(conversation->conversation_id)},
                      {"done", true},
                      {"payload", generic_binary(std::move(*server_final))},
                      {"ok", 1.0}};
}

HandlerResult authenticate(const BsonDocument& body, CommandContext& ctx) {
  // A missing mechanism reads as an empty string and is refused here too.
  if (string_or_empty(body, "mechanism") != kX509) {
    return std::unexpected(CommandError::bad_value(
        "authenticate: only 'MONGODB-X509' is supported on this command path; use saslStart for "
        "'SCRAM-SHA-256'"));
  }
  std::optional<std::string> claimed;
  if (const BsonValue* user = body.get("user"); user && user->is_string())
    claimed = user->as_string();
  auto principal = verify_x509(ctx, claimed);
  if (!principal) return std::unexpected(principal.error());
  return BsonDocument{{"dbname", principal->first}, {"user", principal->second}, {"ok", 1.0}};
}

// The identity comes from the certificate subject; a claimed name is only compared with it and
// never used for the lookup. The principal is added after the record and its X.509 entry have been
// found.
std::expected<PrincipalPair, CommandError> verify_x509(CommandContext& ctx,
                                                       std::optional<std::string_view> claimed) {
  if (!ctx.client_subject) {
    return std::unexpected(authentication_failed(
        "MONGODB-X509 requires the client to present a verified TLS cert (connection is "
        "plaintext or no client cert was offered)"));
  }
  const std::string& subject = *ctx.client_subject;
  // A missing or empty claim passes, since the subject already names the user. Any other claim
  // must equal it exactly.
  if (claimed && !claimed->empty() && *claimed != subject) {
    return std::unexpected(authentication_failed(fmt::format(
        "MONGODB-X509: claimed user '{}' doesn't match cert DN '{}'", *claimed, subject)));
  }
  const std::string db = ctx.db.empty() ? "$external" : ctx.db;
  std::string found_db = db;
  auto record = lookup_user_doc(ctx.storage, db, subject);
  // Only `$external` falls back to `admin`; a request on another database looks there alone. If
  // `CN=app` exists only in `admin`, the result is the pair of `admin` and `CN=app`, so the
  // principal carries the database where the record was found.
  if (!record && db == "$external") {
    record = lookup_user_doc(ctx.storage, "admin", subject);
    if (record) found_db = "admin";
  }
  if (!record) {
    return std::unexpected(authentication_failed(
        fmt::format("MONGODB-X509: no user found with name '{}' on '{}'", subject, db)));
  }
  const BsonValue* credentials = record->get("credentials");
  // The X.509 entry only has to be present; its value is not read.
  if (!credentials || !credentials->is_document() || !credentials->as_document().contains(kX509)) {
    return std::unexpected(authentication_failed(fmt::format(
        "MONGODB-X509: user '{}' on '{}' is not configured for X509 auth", subject, found_db)));
  }
  if (ctx.auth) {
    // Locked only after the storage reads, and released on return, so sasl_start can lock again
    // for its conversation id.
    std::lock_guard lock(ctx.auth->mu);
    ctx.auth->add_principal(found_db, subject);
    const BsonValue* roles = record->get("roles");
    if (roles && roles->is_array()) ctx.auth->add_principal_roles(roles->as_array());
  }
  return PrincipalPair{found_db, subject};
}

}  // namespace morvalen_commands::auth
