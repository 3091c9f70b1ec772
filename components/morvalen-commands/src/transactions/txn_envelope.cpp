// The transaction envelope: the last step of dispatch before a handler
// runs. It reads the command's session fields and runs the handler plainly,
// as a statement of a multi-document transaction, or as a retryable write.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <cstring>
#include <vector>

#include "morvalen_commands/auth.h"
#include "morvalen_commands/bulkwrite.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"
#include "dispatch/envelope_fields.h"

namespace morvalen_commands {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using transactions::SharedTransaction;
using transactions::TransactionRegistry;

namespace {

constexpr std::string_view kTransientLabel = "TransientTransactionError";
// The largest fingerprint buffer a thread keeps between statements.
constexpr size_t kKeptFingerprintBuffer = 64 * 1024;

// A 160-bit digest of a statement's bytes: four 64-bit lanes that take
// its words in turn, and two that mix each piece's length and then the
// lanes. It tells a retried statement from a different one under the same
// transaction number; only the session's own statements are ever compared,
// so no one gains by forging a collision, and a cryptographic digest would
// cost more than the write it guards. Each step is a bijection of its lane
// for a given word, so statements that differ in one word never meet
// before the final fold.
class StatementDigest {
 public:
  void update(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    // Whole blocks go one word to a lane, so the lanes' multiplies run
    // side by side; a bulk insert's documents are mostly blocks.
    for (; n >= 32; p += 32, n -= 32) {
      for (int i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], load(p + 8 * i, 8));
    }
    // The words left, the last one padded, go on in lane order.
    int lane = 0;
    for (; n >= 8; p += 8, n -= 8, ++lane) lanes_[lane] = round(lanes_[lane], load(p, 8));
    if (n > 0) lanes_[lane] = round(lanes_[lane], load(p, n));
    // The length closes each piece, so that pieces cut differently differ.
    mix(bytes.size());
    length_ += bytes.size();
  }
  transactions::Fingerprint finish() const {
    StatementDigest d = *this;
    for (uint64_t lane : lanes_) d.mix(lane);
    return d.fold();
  }

 private:
  transactions::Fingerprint fold() const {
    const uint64_t a = fmix(a_ ^ length_);
    const uint64_t b = fmix(b_ + a);
    const auto c = static_cast<uint32_t>(fmix(a ^ std::rotl(b, 17) ^ (length_ * kP1)));
    transactions::Fingerprint out{};
    static_assert(std::tuple_size_v<transactions::Fingerprint> == 20);
    std::memcpy(out.data(), &a, 8);
    std::memcpy(out.data() + 8, &b, 8);
    std::memcpy(out.data() + 16, &c, 4);
    return out;
  }

  static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
  static constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
  static constexpr uint64_t kP4 = 0xD6E8FEB86659FD93ULL;

  static uint64_t load(const char* p, size_t n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  }
  static uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
  }
  void mix(uint64_t w) {
    a_ = std::rotl(a_ ^ (w * kP2), 31) * kP1;
    b_ = std::rotl(b_ + (w * kP4), 27) * kP3 + a_;
  }
  static uint64_t round(uint64_t lane, uint64_t w) { return std::rotl(lane + w * kP2, 31) * kP1; }

  uint64_t a_ = 0x243F6A8885A308D3ULL;
  uint64_t b_ = 0x13198A2E03707344ULL;
  uint64_t lanes_[4] = {0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL, 0x452821E638D01377ULL,
                        0xBE5466CF34E90C6CULL};
  uint64_t length_ = 0;
};

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Failures after which the driver may retry the whole transaction, a write
// conflict among them. TransactionTooLargeForCache (313) is one: the engine
// rolls a transaction back when the cache it shares with every other open
// transaction is under pressure, so the same transaction can fit once the
// others are done, and drivers expect the label on it.
bool is_transient_code(int32_t code) {
  static constexpr std::array<int32_t, 16> kCodes = {
      6, 7, 24, 89, 91, 112, 189, 246, 251, 313, 9001, 10107, 11600, 11602, 13435, 13436};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool ok_is_one(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  return ok && ok->is_double() && ok->as_double() == 1.0;
}

// startTransaction means start for 1 (int32 or int64) or true.
bool starts_transaction(const BsonDocument& body) {
  const BsonValue* v = body.get("startTransaction");
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int32()) return v->as_int32() == 1;
  if (v->is_int64()) return v->as_int64() == 1;
  return false;
}

// A storage error met while beginning or running a transaction statement.
// Its code survives, so a write conflict stays 112 and a transaction too
// large for the cache stays 313, and both then carry the transient label.
BsonDocument storage_failure_reply(const storage::StorageError& err) {
  if (err.get_if<storage::Internal>())
    return CommandError::internal(err.debug_string()).into_reply();
  return util::command_error_during(err, "").into_reply();
}

bool has_principals(const CommandContext& ctx) {
  if (!ctx.auth) return false;
  std::lock_guard lock(ctx.auth->mu);
  return !ctx.auth->principals.empty();
}

BsonDocument invalid_options(std::string errmsg) {
  return CommandError(72, "InvalidOptions", std::move(errmsg)).into_reply();
}

BsonDocument run_transaction_statement(std::string_view name, Handler handler,
                                       const BsonDocument& body, CommandContext& ctx,
                                       const std::string& key, int64_t txn_number) {
  if (name == "abortTransaction" || name == "commitTransaction") {
    return run_handler(handler, body, ctx);
  }
  if (body.contains("writeConcern")) {
    return invalid_options("Cannot set write concern after starting a transaction");
  }
  const bool start = starts_transaction(body);
  if (!start && body.contains("readConcern")) {
    return invalid_options("Cannot set read concern after starting a transaction");
  }
  TransactionRegistry& registry = *ctx.transactions;
  auto txn = registry.for_statement(key, txn_number, start);
  if (!txn) return std::move(txn.error());
  if (auto reason = txn_unsupported_reason(name, body)) {
    registry.abort_locked(*txn);
    return CommandError(263, "OperationNotSupportedInTransaction", std::move(*reason)).into_reply();
  }
  if (!ctx.storage) return run_handler(handler, body, ctx);

  BsonDocument reply;
  {
    // One statement of a transaction at a time; pruning and other
    // statements of this transaction wait for it.
    std::lock_guard lock((*txn)->mu);
    if ((*txn)->state != transactions::TransactionState::Open) {
      // Aborted between for_statement and here (killed or expired).
      return transactions::no_such_transaction_reply(txn_number, true);
    }
    if (!(*txn)->handle) {
      auto handle = ctx.storage->begin_user_transaction();
      // A failed begin leaves the transaction as it is: the next statement
      // tries again.
      if (!handle) return storage_failure_reply(handle.error());
      (*txn)->handle = std::move(*handle);
    }
    auto ran = ctx.storage->run_in_user_transaction(
        (*txn)->handle, [&] { return run_handler(handler, body, ctx); });
    reply = ran ? std::move(*ran) : storage_failure_reply(ran.error());
  }
  finish_txn_statement(registry, *txn, reply);
  return reply;
}

BsonDocument run_retryable(std::string_view name, Handler handler, const BsonDocument& body,
                           CommandContext& ctx, const std::string& key, int64_t txn_number) {
  TransactionRegistry& registry = *ctx.transactions;
  registry.on_retryable_write(key, txn_number);
  if (name == "bulkWrite") return bulkwrite::run_retryable(body, ctx, key, txn_number);
  static constexpr std::array<std::string_view, 4> kRetryable = {"insert", "update", "delete",
                                                                 "findAndModify"};
  if (!one_of(name, kRetryable)) return run_handler(handler, body, ctx);
  // The request's bytes are taken here, so that a later write of this
  // dispatch cannot read them.
  const RawBody raw = std::exchange(ctx.raw_body, RawBody{});
  const RawBody* arrived = raw.body == &body ? &raw : nullptr;
  const transactions::Fingerprint fingerprint = retry_fingerprint(
      body, ctx.raw_sequences ? *ctx.raw_sequences : std::span<const std::string>{}, arrived);
  // Two attempts of one write never run at once: the second waits for the
  // first and is then answered from its record.
  std::optional<BsonDocument> stored;
  transactions::RetryClaim claim = registry.claim_retryable(key, txn_number, fingerprint, stored);
  if (stored) return std::move(*stored);
  BsonDocument reply = run_handler(handler, body, ctx);
  registry.record_retryable(claim, fingerprint, reply);
  return reply;
}

}  // namespace

namespace {

TxnFields txn_fields_of(const BsonValue* lsid, const BsonValue* n) {
  TxnFields fields;
  if (lsid && lsid->is_document()) {
    const BsonValue* id = lsid->as_document().get("id");
    if (const auto* bytes = id ? id->get_if<morvalen_core::BsonBinary>() : nullptr) {
      fields.session = bytes->bytes;
    }
  }
  if (n) {
    if (n->is_int64()) fields.txn_number = n->as_int64();
    if (n->is_int32()) fields.txn_number = n->as_int32();
  }
  return fields;
}

}  // namespace

TxnFields txn_envelope(const BsonDocument& body) {
  return txn_fields_of(body.get("lsid"), body.get("txnNumber"));
}

std::string session_owner_prefix(const CommandContext& ctx) {
  std::vector<std::string> users;
  if (ctx.auth) {
    std::lock_guard lock(ctx.auth->mu);
    // No one authenticated, as on a server without access control: the
    // prefix is the count 0 alone, made without the list.
    if (ctx.auth->principals.empty()) return std::string(sizeof(uint32_t), '\0');
    for (const auto& principal : ctx.auth->principals) {
      std::string user = principal.second;
      user += '\0';
      user += principal.first;
      users.push_back(std::move(user));
    }
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::string owner;
  for (const auto& user : users) {
    // Each name with its length, so that no two user lists share a prefix.
    const auto len = static_cast<uint32_t>(user.size());
    owner.append(reinterpret_cast<const char*>(&len), sizeof(len));
    owner += user;
  }
  const auto count = static_cast<uint32_t>(users.size());
  std::string prefix(reinterpret_cast<const char*>(&count), sizeof(count));
  prefix += owner;
  return prefix;
}

std::string owned_session_key(std::string_view session_id, const CommandContext& ctx) {
  if (!has_principals(ctx)) {
    // No one authenticated: the count 0, then the id, made at once.
    std::string key(sizeof(uint32_t) + session_id.size(), '\0');
    std::memcpy(key.data() + sizeof(uint32_t), session_id.data(), session_id.size());
    return key;
  }
  std::string key = session_owner_prefix(ctx);
  key += session_id;
  return key;
}

std::optional<std::string> txn_unsupported_reason(std::string_view name, const BsonDocument& body) {
  static constexpr std::array<std::string_view, 13> kAllowed = {
      "find",          "insert",        "update",       "delete",    "create",
      "getMore",       "distinct",      "aggregate",    "bulkWrite", "killCursors",
      "findAndModify", "findandmodify", "createIndexes"};
  if (!one_of(name, kAllowed)) {
    return "Cannot run '" + std::string(name) + "' in a multi-document transaction.";
  }
  if (name != "aggregate") return std::nullopt;
  const BsonValue* pipeline = body.get("pipeline");
  if (!pipeline || !pipeline->is_array()) return std::nullopt;
  static constexpr std::array<std::string_view, 8> kRefused = {
      "$out",        "$merge",        "$collStats",    "$currentOp",
      "$indexStats", "$changeStream", "$listSessions", "$listLocalSessions"};
  for (const auto& stage : pipeline->as_array()) {
    if (!stage.is_document() || stage.as_document().empty()) continue;
    const std::string& stage_name = stage.as_document().at(0).first;
    if (one_of(stage_name, kRefused)) {
      return "Operation not permitted in transaction :: caused by :: Aggregation stage " +
             stage_name + " cannot run within a multi-document transaction.";
    }
  }
  return std::nullopt;
}

void finish_txn_statement(TransactionRegistry& registry, const SharedTransaction& txn,
                          BsonDocument& reply) {
  if (ok_is_one(reply)) {
    if (reply.contains("writeErrors")) registry.abort_locked(txn);
    return;
  }
  registry.abort_locked(txn);
  const BsonValue* code = reply.get("code");
  if (!code || !code->is_int32() || !is_transient_code(code->as_int32())) return;
  BsonValue* labels = reply.get("errorLabels");
  if (!labels) {
    reply.append("errorLabels", BsonArray{});
    labels = reply.get("errorLabels");
  } else if (!labels->is_array()) {
    *labels = BsonArray{};
  }
  BsonArray& array = labels->as_array();
  const BsonValue label(kTransientLabel);
  if (std::find(array.begin(), array.end(), label) == array.end()) array.push_back(label);
}

namespace {

// The envelope fields: a retry may change them and still be the same write.
// Every element of every retryable write is asked, so the name's length
// picks the one or two candidates before any bytes are compared.
bool retry_ignores(std::string_view name) {
  using std::string_view_literals::operator""sv;
  switch (name.size()) {
    case 3: return name == "$db"sv;
    case 4: return name == "lsid"sv;
    case 7: return name == "comment"sv;
    case 9: return name == "txnNumber"sv || name == "apiStrict"sv;
    case 10: return name == "apiVersion"sv;
    case 11: return name == "readConcern"sv;
    case 12: return name == "$clusterTime"sv || name == "writeConcern"sv;
    case 15: return name == "$readPreference"sv;
    case 20: return name == "apiDeprecationErrors"sv;
    default: return false;
  }
}

// Writes the length of the document that starts at `at` and runs to the
// end of `out` into its first four bytes.
void close_document_length(std::string& out, size_t at) {
  const auto length = static_cast<uint32_t>(out.size() - at);
  for (size_t b = 0; b < 4; ++b) out[at + b] = static_cast<char>(length >> (8 * b));
}

// Appends the kept fields as the body's own encoding would write them,
// copied from the bytes it was decoded from: each kept element of the body
// section in place, then each merged sequence as the array field the body
// holds it as. False, with `out` to be discarded, when the decoded body is
// not laid out so: a sequence that replaced a field of the same name, or
// bytes that do not read.
// A little-endian int32 length at `p`, as a size; nullopt when negative.
std::optional<size_t> length_at(const char* p) {
  uint32_t u = 0;
  for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(p[b]);
  if (u > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return u;
}

// The size of the value of BSON type `type` starting at `v`, with `avail`
// bytes left before the document's end; nullopt when it would run past
// them or for a type not sized here. The body was decoded from these bytes
// already, so this walk only finds where each element ends; anything it
// cannot size sends the caller to the decoded body.
std::optional<size_t> element_value_size(uint8_t type, const char* v, size_t avail) {
  size_t size = 0;
  switch (type) {
    case 0x06: case 0x0A: case 0x7F: case 0xFF:  // undefined, null, max, min
      size = 0;
      break;
    case 0x08:  // bool
      size = 1;
      break;
    case 0x10:  // int32
      size = 4;
      break;
    case 0x01: case 0x09: case 0x11: case 0x12:  // double, date, timestamp, int64
      size = 8;
      break;
    case 0x07:  // object id
      size = 12;
      break;
    case 0x13:  // decimal128
      size = 16;
      break;
    case 0x02: case 0x0D: case 0x0E: case 0x0C: {  // string, code, symbol, db pointer
      if (avail < 4) return std::nullopt;
      const auto n = length_at(v);
      if (!n || *n == 0) return std::nullopt;
      size = 4 + *n + (type == 0x0C ? 12 : 0);
      break;
    }
    case 0x03: case 0x04: case 0x0F: {  // document, array, code with scope
      if (avail < 4) return std::nullopt;
      const auto n = length_at(v);
      if (!n || *n < 5) return std::nullopt;
      size = *n;
      break;
    }
    case 0x05: {  // binary: length, subtype, bytes
      if (avail < 4) return std::nullopt;
      const auto n = length_at(v);
      if (!n) return std::nullopt;
      size = 5 + *n;
      break;
    }
    case 0x0B: {  // regex: two C strings
      const void* first = std::memchr(v, '\0', avail);
      if (!first) return std::nullopt;
      const char* options = static_cast<const char*>(first) + 1;
      const void* second = std::memchr(options, '\0', avail - static_cast<size_t>(options - v));
      if (!second) return std::nullopt;
      size = static_cast<size_t>(static_cast<const char*>(second) + 1 - v);
      break;
    }
    default:
      return std::nullopt;
  }
  if (size > avail) return std::nullopt;
  return size;
}

bool append_kept_raw(std::string& out, const RawBody& raw) {
  const std::string_view bytes = raw.bytes;
  if (bytes.size() < 5 || length_at(bytes.data()) != bytes.size() || bytes.back() != '\0') {
    return false;
  }
  const auto merged_as = [&](std::string_view name) {
    return std::any_of(raw.merged.begin(), raw.merged.end(),
                       [&](const auto& seq) { return seq.first == name; });
  };
  // Kept elements that follow one another are copied as one run.
  const char* run = nullptr;
  const char* run_end = nullptr;
  const char* p = bytes.data() + 4;
  const char* const end = bytes.data() + bytes.size() - 1;
  while (p < end) {
    // An element: its type byte, its name and the NUL after it, its value.
    const char* const name = p + 1;
    const void* nul = std::memchr(name, '\0', static_cast<size_t>(end - name));
    if (!nul) return false;
    const char* const value = static_cast<const char*>(nul) + 1;
    const auto size =
        element_value_size(static_cast<uint8_t>(*p), value, static_cast<size_t>(end - value));
    if (!size) return false;
    const std::string_view element_name(name, static_cast<size_t>(value - 1 - name));
    if (merged_as(element_name)) return false;
    if (retry_ignores(element_name)) {
      if (run) out.append(run, static_cast<size_t>(run_end - run));
      run = nullptr;
    } else if (!run) {
      run = p;
    }
    p = value + *size;
    run_end = p;
  }
  if (run) out.append(run, static_cast<size_t>(run_end - run));
  for (size_t i = 0; i < raw.merged.size(); ++i) {
    const auto& [identifier, documents] = raw.merged[i];
    for (size_t j = i + 1; j < raw.merged.size(); ++j) {
      if (raw.merged[j].first == identifier) return false;
    }
    if (retry_ignores(identifier)) continue;
    out.push_back(static_cast<char>(morvalen_core::BsonType::kArray));
    out.append(identifier);
    out.push_back('\0');
    const size_t length_at = out.size();
    out.append(4, '\0');
    for (size_t k = 0; k < documents.size(); ++k) {
      out.push_back(static_cast<char>(morvalen_core::BsonType::kDocument));
      char key[24];
      const auto written = std::to_chars(key, key + sizeof key, k).ptr;
      out.append(key, static_cast<size_t>(written - key));
      out.push_back('\0');
      out.append(documents[k]);
    }
    out.push_back('\0');
    close_document_length(out, length_at);
  }
  return true;
}

}  // namespace

transactions::Fingerprint retry_fingerprint(const BsonDocument& body,
                                            std::span<const std::string> raw_documents,
                                            const RawBody* raw) {
  // The kept fields written straight out as one document, without copying
  // them into a new one first, into a buffer each thread keeps. The bytes
  // the body arrived as give the same document without encoding it again.
  thread_local std::string bytes;
  bytes.assign(4, '\0');
  if (raw == nullptr || !append_kept_raw(bytes, *raw)) {
    bytes.resize(4);
    for (const auto& [field, value] : body) {
      if (!retry_ignores(field)) morvalen_core::append_element(bytes, field, value);
    }
  }
  bytes.push_back('\0');
  close_document_length(bytes, 0);
  StatementDigest digest;
  digest.update(bytes);
  // An insert's documents that arrived as a raw document sequence are part
  // of what it writes, so they are part of its fingerprint.
  for (const std::string& raw : raw_documents) digest.update(raw);
  // A large statement's buffer is not held on to.
  if (bytes.capacity() > kKeptFingerprintBuffer) std::string().swap(bytes);
  return digest.finish();
}

BsonDocument run_with_txn_envelope(std::string_view name, Handler handler, const BsonDocument& body,
                                   CommandContext& ctx) {
  return envelope::run_with_txn_envelope(name, handler, body, ctx, envelope::scan(body));
}

BsonDocument envelope::run_with_txn_envelope(std::string_view name, Handler handler,
                                             const BsonDocument& body, CommandContext& ctx,
                                             const EnvelopeFields& envelope) {
  if (!ctx.transactions || !envelope.txn_number) return run_handler(handler, body, ctx);
  // Under access control a connection that has not authenticated runs only
  // the handshake commands, which need no session state; keeping none for
  // it stops unauthenticated clients from filling the session tables.
  if (ctx.require_auth && !has_principals(ctx)) return run_handler(handler, body, ctx);
  TxnFields fields = txn_fields_of(envelope.lsid, envelope.txn_number);
  if (!fields.session || !fields.txn_number) return run_handler(handler, body, ctx);
  const std::string key = owned_session_key(*fields.session, ctx);
  const BsonValue* autocommit = envelope.autocommit;
  if (autocommit && autocommit->is_bool() && !autocommit->as_bool()) {
    return run_transaction_statement(name, handler, body, ctx, key, *fields.txn_number);
  }
  return run_retryable(name, handler, body, ctx, key, *fields.txn_number);
}

}  // namespace morvalen_commands
