/*
 * Takes a command document, whose first field names the command, through a chain of checks, runs
 * its handler and finishes the reply. One scan of the body yields the envelope fields;
 * dispatch_checked reads them for its checks and decorate reads them again for the reply. A failed
 * check returns an error that is turned into a reply document, so callers get a document either
 * way. The order of steps matters: names and concerns are checked before the table lookup,
 * authorization after it, journal flush and profiling after the handler. Cluster-time fields are
 * appended last, or handed to the caller to add.
 */
#include "morvalen_commands/lib.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <chrono>
#include <thread>

#include "morvalen_commands/admin.h"
#include "morvalen_commands/admin_archive.h"
#include "morvalen_commands/admin_stats.h"
#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/bulkwrite.h"
#include "morvalen_commands/crud.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/diagnostics.h"
#include "morvalen_commands/diagnostics_ops.h"
#include "morvalen_commands/diagnostics_status.h"
#include "morvalen_commands/distinct.h"
#include "morvalen_commands/explain.h"
#include "morvalen_commands/failpoints.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/findandmodify.h"
#include "morvalen_commands/handshake.h"
#include "morvalen_commands/logbuf.h"
#include "morvalen_commands/mapreduce.h"
#include "morvalen_commands/operations.h"
#include "morvalen_commands/profiler.h"
#include "morvalen_commands/rbac.h"
#include "morvalen_commands/roles.h"
#include "morvalen_commands/sessions.h"
#include "morvalen_commands/topstats.h"
#include "morvalen_commands/util.h"
#include "dispatch/envelope_fields.h"

namespace morvalen_commands {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

using Check = std::expected<void, CommandError>;

// The command-name table. A name that is not listed answers CommandNotFound.
constexpr auto kCommands = std::to_array<CommandEntry>({
    {"abortTransaction", abort_transaction},
    {"aggregate", aggregate::aggregate},
    {"authenticate", auth::authenticate},
    {"buildInfo", handshake::build_info},
    {"buildinfo", handshake::build_info},
    {"bulkWrite", bulkwrite::bulk_write},
    {"collMod", admin::coll_mod},
    {"collStats", admin::coll_stats},
    {"collmod", admin::coll_mod},
    {"commitTransaction", commit_transaction},
    {"configureFailPoint", configure_fail_point},
    {"connectionStatus", diagnostics::connection_status},
    {"count", crud::count},
    {"create", admin::create},
    {"createIndexes", admin::create_indexes},
    {"createRole", roles::create_role},
    {"createSearchIndexes", admin::search_index_not_supported},
    {"createUser", auth::create_user},
    {"currentOp", admin::current_op},
    {"dbStats", admin::db_stats},
    {"dbstats", admin::db_stats},
    {"delete", crud::delete_},
    {"distinct", distinct::distinct},
    {"drop", admin::drop},
    {"dropAllRolesFromDatabase", roles::drop_all_roles_from_database},
    {"dropAllUsersFromDatabase", auth::drop_all_users_from_database},
    {"dropDatabase", admin::drop_database},
    {"dropIndexes", admin::drop_indexes},
    {"dropRole", roles::drop_role},
    {"dropSearchIndex", admin::search_index_not_supported},
    {"dropUser", auth::drop_user},
    {"endSessions", end_sessions},
    {"explain", admin::explain},
    {"find", find::find},
    {"findAndModify", findandmodify::find_and_modify},
    {"findandmodify", findandmodify::find_and_modify},
    {"fsync", diagnostics::fsync},
    {"getCmdLineOpts", diagnostics::get_cmd_line_opts},
    {"getLog", diagnostics::get_log},
    {"getMore", cursors::get_more},
    {"getParameter", diagnostics::get_parameter},
    {"grantPrivilegesToRole", roles::grant_privileges_to_role},
    {"grantRolesToRole", roles::grant_roles_to_role},
    {"grantRolesToUser", auth::grant_roles_to_user},
    {"hello", handshake::hello},
    {"hostInfo", diagnostics::host_info},
    {"insert", crud::insert},
    {"isMaster", handshake::hello},
    {"ismaster", handshake::hello},
    {"killAllSessions", kill_all_sessions},
    {"killAllSessionsByPattern", kill_all_sessions},
    {"killCursors", cursors::kill_cursors},
    {"killOp", diagnostics::kill_op},
    {"killSessions", kill_sessions},
    {"listCollections", admin::list_collections},
    {"listDatabases", admin::list_databases},
    {"listIndexes", admin::list_indexes},
    {"mapReduce", mapreduce::map_reduce},
    {"mapreduce", mapreduce::map_reduce},
    {"morvalenAdmin.archiveBaseSnapshot", admin::archive_base_snapshot},
    {"morvalenAdmin.backupArchive", admin::backup_archive},
    {"morvalenAdmin.pruneOplog", admin::prune_oplog},
    {"morvalenAdmin.pruneTtl", admin::prune_ttl},
    {"morvalenAdmin.restoreArchive", admin::restore_archive},
    {"ping", diagnostics::ok_session_noop},
    {"profile", admin::profile},
    {"refreshSessions", diagnostics::ok_session_noop},
    {"renameCollection", admin::rename_collection},
    {"replSetGetStatus", handshake::repl_set_get_status},
    {"revokePrivilegesFromRole", roles::revoke_privileges_from_role},
    {"revokeRolesFromRole", roles::revoke_roles_from_role},
    {"revokeRolesFromUser", auth::revoke_roles_from_user},
    {"rolesInfo", roles::roles_info},
    {"saslContinue", auth::sasl_continue},
    {"saslStart", auth::sasl_start},
    {"serverStatus", admin::server_status},
    {"startSession", diagnostics::start_session},
    {"top", diagnostics::top},
    {"update", crud::update},
    {"updateRole", roles::update_role},
    {"updateSearchIndex", admin::search_index_not_supported},
    {"updateUser", auth::update_user},
    {"usersInfo", auth::users_info},
    {"validate", admin::validate},
    {"whatsmyuri", diagnostics::whatsmyuri},
});

// Lengths first, in line: every command passes several of these lists,
// and most entries differ from its name in length.
template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  for (const std::string_view entry : list) {
    // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes,
    // so an empty name is matched by its length alone.
    if (entry.size() == name.size() &&
        (name.empty() || std::memcmp(entry.data(), name.data(), name.size()) == 0)) {
      return true;
    }
  }
  return false;
}

// Success means the command may go on. A read concern that is absent, not a document or without a
// level passes; a level that is not a known string is a parse error, and "snapshot" depends on the
// command and the deployment.
Check read_concern(std::string_view name, const envelope::EnvelopeFields& fields,
                   const CommandContext& ctx) {
  const BsonValue* rc = fields.read_concern;
  if (!rc || !rc->is_document()) return {};
  const BsonValue* level = rc->as_document().get("level");
  if (!level) return {};
  static constexpr std::array<std::string_view, 4> kLevels = {"local", "majority", "available",
                                                              "linearizable"};
  if (level->is_string() && one_of(level->as_string(), kLevels)) return {};
  if (!level->is_string() || level->as_string() != "snapshot") {
    return std::unexpected(CommandError::failed_to_parse(
        fmt::format("Specified readConcern level {} is not valid", py_repr(*level))));
  }
  // Only an autocommit that is the boolean false lets a snapshot read through whatever the command
  // is. A missing one, or one of another type, falls through to the command list below.
  const BsonValue* autocommit = fields.autocommit;
  if (autocommit && autocommit->is_bool() && !autocommit->as_bool()) return {};
  static constexpr std::array<std::string_view, 5> kSnapshotCommands = {
      "find", "getMore", "distinct", "aggregate", "killCursors"};
  // Both conditions are needed: a find at level "snapshot" passes when the context has a replica
  // set name and gets error 246 when it has none, and an insert gets 246 either way.
  if (one_of(name, kSnapshotCommands) && ctx.repl_set_name) return {};
  return std::unexpected(CommandError(246, "SnapshotUnavailable",
                                      "Snapshot read concern is not supported on standalone"));
}

// Absent is fine; otherwise only the string "1" passes. The number 1 is refused, since the type is
// tested before the text.
Check api_version(const BsonValue* v) {
  if (!v || (v->is_string() && v->as_string() == "1")) return {};
  return std::unexpected(CommandError(
      322, "APIVersionError",
      fmt::format("Provided apiVersion {} is not supported. Supported versions: [\"1\"]",
                  py_repr(*v))));
}

// Strict mode is on only for a boolean true. It refuses distinct outright and checks the stages of
// aggregate; other commands pass through untouched.
Check api_strict(std::string_view name, const BsonDocument& body, const BsonValue* strict) {
  if (!strict || !strict->is_bool() || !strict->as_bool()) return {};
  if (name == "distinct") {
    return std::unexpected(CommandError(
        323, "APIStrictError", fmt::format("Provided command {} is not in API Version 1", name)));
  }
  if (name != "aggregate") return {};
  const BsonValue* pipeline = body.get("pipeline");
  // A missing or malformed pipeline is not this check's concern, so it passes here and goes on to
  // the later steps.
  if (!pipeline || !pipeline->is_array()) return {};
  static constexpr std::array<std::string_view, 32> kStages = {
      "$out",         "$set",         "$fill",         "$skip",
      "$sort",        "$count",       "$facet",        "$group",
      "$limit",       "$match",       "$merge",        "$unset",
      "$bucket",      "$lookup",      "$redact",       "$sample",
      "$unwind",      "$densify",     "$geoNear",      "$project",
      "$addFields",   "$collStats",   "$documents",    "$unionWith",
      "$bucketAuto",  "$indexStats",  "$graphLookup",  "$replaceRoot",
      "$replaceWith", "$sortByCount", "$changeStream", "$setWindowFields"};
  for (const auto& stage : pipeline->as_array()) {
    // Skipping empty documents keeps at(0) on the next line within bounds.
    if (!stage.is_document() || stage.as_document().empty()) continue;
    // The first field of a stage document is its name. A reference is enough, because the body
    // outlives the loop.
    const std::string& stage_name = stage.as_document().at(0).first;
    if (!one_of(stage_name, kStages)) {
      return std::unexpected(
          CommandError(323, "APIStrictError",
                       fmt::format("Provided aggregation pipeline stage {} is not in API Version 1",
                                   stage_name)));
    }
  }
  return {};
}

// FNV-1a over a command name.
constexpr uint64_t command_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    // The cast matters where char is signed: a byte above 0x7f would otherwise be sign-extended
    // and flip the upper bits of the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The server's own table as an open-addressing hash built at compile time:
// each slot holds a position in kCommands plus one, 0 when empty. Every
// request looks its name up here, in a hash and a compare or two. An entry
// is placed before any later entry of the same name, so the first wins as
// in a scan.
constexpr size_t kCommandSlots = 256;
// The bound does two jobs. At least 128 slots stay empty, so the probe loop in find_command, which
// has no other exit for an unknown name, reaches one; and positions plus one stay at or below 128,
// which fits the uint8_t slots.
static_assert(kCommands.size() <= kCommandSlots / 2, "the command hash needs free slots");
constexpr auto kCommandIndex = [] {
  std::array<uint8_t, kCommandSlots> slots{};
  for (size_t i = 0; i < kCommands.size(); ++i) {
    // The mask works as a modulo because the slot count is a power of two; the count must stay one
    // if it is changed. On a collision the next slot is tried, wrapping from 255 to 0.
    size_t slot = command_hash(kCommands[i].name) & (kCommandSlots - 1);
    while (slots[slot] != 0) slot = (slot + 1) & (kCommandSlots - 1);
    slots[slot] = static_cast<uint8_t>(i + 1);
  }
  return slots;
}();

// Returns a pointer into the table, good for as long as the table is, or null for an unknown name.
// The hash is used only when the span is the built-in table itself, compared by address and
// length; a copy with the same entries is scanned in order.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  if (table.data() == kCommands.data() && table.size() == kCommands.size()) {
    // The start slot and the step must match those used to fill kCommandIndex, or names that
    // collided at build time would not be found.
    for (size_t slot = command_hash(name) & (kCommandSlots - 1);;
         slot = (slot + 1) & (kCommandSlots - 1)) {
      const uint8_t entry = kCommandIndex[slot];
      // An empty slot ends the search: had the name been in the table, the builder would have
      // placed it here or earlier on this path.
      if (entry == 0) return nullptr;
      if (kCommands[entry - 1].name == name) return &kCommands[entry - 1];
    }
  }
  // A table a caller passes in is searched in order.
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Wider than the success test in decorate, which takes only the double 1.0: here a non-zero int32
// or int64 counts too. A missing ok, or one of another type such as a boolean, counts as failure.
bool ok_is_nonzero(const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  if (!ok) return false;
  if (ok->is_double()) return ok->as_double() != 0.0;  // NaN counts as non-zero
  if (ok->is_int32()) return ok->as_int32() != 0;
  if (ok->is_int64()) return ok->as_int64() != 0;
  return false;
}

// What decorate reads of a reply, found in one pass over its fields
// rather than a lookup each: the first `ok`, and which of the fields it
// may add are there already.
struct ReplyMarks {
  // Points into the reply, so it goes stale once a field is appended and the reply's storage
  // moves. decorate reads it before adding anything.
  const BsonValue* ok = nullptr;
  bool write_concern_error = false;
  bool cluster_time = false;
  bool operation_time = false;
};

// The marks describe the reply at the time of the call and are not updated by later appends.
ReplyMarks reply_marks(const BsonDocument& reply) {
  ReplyMarks marks;
  // Compared as views: lengths first, no strlen.
  using std::string_view_literals::operator""sv;
  for (const auto& [name, value] : reply) {
    const std::string_view n = name;
    if (n == "ok"sv) {
      if (!marks.ok) marks.ok = &value;
    } else if (n == "writeConcernError"sv) {
      marks.write_concern_error = true;
    } else if (n == "$clusterTime"sv) {
      marks.cluster_time = true;
    } else if (n == "operationTime"sv) {
      marks.operation_time = true;
    }
  }
  return marks;
}

// With `deferred`, the cluster-time fields are described there instead of
// added, unless a snapshot read's atClusterTime would follow them.
void decorate(const envelope::EnvelopeFields& fields, const CommandContext& ctx,
              BsonDocument& reply, std::optional<ClusterTimeFields>* deferred = nullptr) {
  const ReplyMarks marks = reply_marks(reply);
  const BsonValue* wc = fields.write_concern;
  const BsonValue* rc = fields.read_concern;
  // An ok of int32 1 does not count here, so such a reply gets no write concern error from the
  // step below.
  const bool ok_one = marks.ok && marks.ok->is_double() && marks.ok->as_double() == 1.0;
  if (ok_one && !marks.write_concern_error) {
    const BsonValue* w = wc && wc->is_document() ? wc->as_document().get("w") : nullptr;
    // A w of 2 on a successful reply adds the error; 0, 1 and "majority" do not. The command has
    // already run by now, so the error goes in beside ok: 1 instead of replacing the answer.
    const bool above_one =
        w && ((w->is_int32() && w->as_int32() > 1) || (w->is_int64() && w->as_int64() > 1));
    if (above_one) {
      reply.append("writeConcernError", BsonDocument{{"code", int32_t{100}},
                                                     {"codeName", "CannotSatisfyWriteConcern"},
                                                     {"errmsg", "Not enough data-bearing nodes"}});
    }
  }
  // Without a replica set name the reply gets no time fields at all, and that includes
  // atClusterTime.
  if (!ctx.repl_set_name) return;
  morvalen_core::BsonTimestamp ts =
      ctx.storage ? ctx.storage->peek_cluster_time() : ctx.fallback_cluster_time;
  // The flags say which fields are still to be added: one that the handler already put in the
  // reply is kept, not doubled.
  const ClusterTimeFields times{ts, !marks.cluster_time, !marks.operation_time};
  const BsonValue* level = rc && rc->is_document() ? rc->as_document().get("level") : nullptr;
  const bool snapshot = level && level->is_string() && level->as_string() == "snapshot";
  if (deferred && !snapshot) {
    // When the reply already holds both fields there is nothing to hand over and the optional is
    // left as it was, which is why the deferring overload of dispatch_using resets it first.
    if (times.cluster_time || times.operation_time) *deferred = times;
    return;
  }
  append_cluster_time(reply, times);
  // A failed snapshot read has the cluster time but no atClusterTime.
  if (snapshot && ok_is_nonzero(reply)) {
    // Looked up only after the append above, since adding fields to the reply may move the ones it
    // holds. The time goes inside the cursor document when there is one, else at the top level.
    BsonValue* cursor = reply.get("cursor");
    BsonDocument& target = cursor && cursor->is_document() ? cursor->as_document() : reply;
    // The same timestamp as the cluster time just added, unless the handler already set its own,
    // which is kept.
    if (!target.contains("atClusterTime")) target.append("atClusterTime", ts);
  }
}

// Writes a timestamp's 8 bytes at `at`, as its BSON value: the increment,
// then the seconds, each little-endian.
char* put_timestamp(char* at, morvalen_core::BsonTimestamp ts) {
  // Shifting gives the same bytes on any host. An increment of 1 and 258 seconds come out as 01 00
  // 00 00 02 01 00 00. The caller must have 8 bytes free at the pointer and goes on from the
  // returned position.
  for (const uint32_t v : {ts.increment, ts.seconds}) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return at;
}

}  // namespace

// The tree form of the fields that append_cluster_time_elements writes as bytes. Names, types and
// order must stay the same in both, or a reply would differ by the path it took.
void append_cluster_time(BsonDocument& reply, const ClusterTimeFields& fields) {
  // Room for both fields at once: growing the reply one field at a time
  // would move every field it holds twice.
  reply.reserve(reply.size() + 2);
  if (fields.cluster_time) {
    // Built in place, field by field: a list of fields would copy each
    // name and value once more.
    BsonDocument& cluster_time =
        reply.emplace_back("$clusterTime", std::in_place_type<BsonDocument>).as_document();
    // Reserved for exactly the two fields that follow, so adding the signature does not move the
    // time.
    cluster_time.reserve(2);
    cluster_time.emplace_back("clusterTime", fields.ts);
    // The reference stays good while the signature is filled because cluster_time gets no further
    // field after it.
    BsonDocument& signature =
        cluster_time.emplace_back("signature", std::in_place_type<BsonDocument>).as_document();
    signature.reserve(2);
    signature.emplace_back("hash", morvalen_core::BsonBinary{0, std::string(20, '\0')});
    signature.emplace_back("keyId", int64_t{0});
  }
  if (fields.operation_time) reply.emplace_back("operationTime", fields.ts);
}

// Appends bare BSON elements to an encoded document. The enclosing document's length prefix and
// closing zero byte are left alone, so the caller has to account for the added bytes there.
void append_cluster_time_elements(std::string& out, const ClusterTimeFields& fields) {
  using std::string_view_literals::operator""sv;
  // $clusterTime: {clusterTime: <ts>, signature: {hash: <20 zero bytes,
  // subtype 0>, keyId: <int64 0>}}, whose length is fixed; then
  // operationTime: <ts>. Put together in one buffer and appended at once.
  constexpr std::string_view kHead = "\x03$clusterTime\0"sv;
  // The literal is split after \x11 because a hex escape takes in all the hex digits that follow,
  // and the c of clusterTime is one. The sv suffix keeps the trailing zero byte in the size, where
  // a plain C string would stop.
  constexpr std::string_view kTime = "\x11" "clusterTime\0"sv;
  // The signature document: 4 + (1 + 5 + 4 + 1 + 20) + (1 + 6 + 8) + 1 = 51.
  constexpr std::string_view kSignature =
      "\x03signature\0" "\x33\0\0\0"
      "\x05hash\0" "\x14\0\0\0" "\0"
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
      "\x12keyId\0" "\0\0\0\0\0\0\0\0" "\0"sv;
  constexpr std::string_view kOperationTime = "\x11operationTime\0"sv;
  // BSON lengths count their own 4 bytes and the closing zero: 4 + 13 for the element head + 8 for
  // the timestamp + 62 for the signature element + 1 = 88. Since it is derived from the literals,
  // it follows them if they change.
  constexpr size_t kClusterTimeLength = 4 + kTime.size() + 8 + kSignature.size() + 1;
  // Sized for both fields: 14 + 88 for $clusterTime and 15 + 8 for operationTime, 125 bytes in
  // all. Each block below writes exactly its share, so the pointer cannot pass the end.
  char buffer[kHead.size() + kClusterTimeLength + kOperationTime.size() + 8];
  char* at = buffer;
  if (fields.cluster_time) {
    at = std::copy(kHead.begin(), kHead.end(), at);
    // The document's length as a little-endian int32; 88 becomes 58 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) *at++ = static_cast<char>((kClusterTimeLength >> (8 * i)) & 0xff);
    at = std::copy(kTime.begin(), kTime.end(), at);
    at = put_timestamp(at, fields.ts);
    at = std::copy(kSignature.begin(), kSignature.end(), at);
    *at++ = '\0';
  }
  if (fields.operation_time) {
    at = std::copy(kOperationTime.begin(), kOperationTime.end(), at);
    at = put_timestamp(at, fields.ts);
  }
  // Only the part that was filled is appended: 125 bytes with both fields, 23 with operationTime
  // alone, none with neither.
  out.append(buffer, static_cast<size_t>(at - buffer));
}

namespace {

// Calls `visit(db, collection)` for each namespace a command writes to, for
// the synthetic-view refusal, until it answers true; answers whether it did.
// Views into the body and `db`: every write passes through here, and a list
// of copied names cost more than the check it fed.
template <typename Visit>
bool any_written_namespace(std::string_view name, const BsonDocument& body, std::string_view db,
                           Visit&& visit) {
  static constexpr std::array<std::string_view, 5> kDirect = {"insert", "update", "delete",
                                                              "findAndModify", "findandmodify"};
  // Gives a pointer into the document instead of a copy, so the views made from it last as long as
  // the body. Null stands for a field that is missing or not a string.
  auto string_field = [](const BsonDocument& d, std::string_view f) -> const std::string* {
    const BsonValue* v = d.get(f);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  if (one_of(name, kDirect)) {
    // These commands hold the collection's name as the value of their first field. When it is not
    // a string, nothing is visited and the answer is false.
    return !body.empty() && body.at(0).second.is_string() &&
           visit(db, std::string_view(body.at(0).second.as_string()));
  }
  if (name == "aggregate") {
    const BsonValue* pipeline = body.get("pipeline");
    if (!pipeline || !pipeline->is_array()) return false;
    for (const auto& stage : pipeline->as_array()) {
      if (!stage.is_document() || stage.as_document().empty()) continue;
      // A stage is known by its first field; its value is the specification.
      const auto& [stage_name, spec] = stage.as_document().at(0);
      if (stage_name != "$out" && stage_name != "$merge") continue;
      // $merge comes in two forms, a bare target or a document holding the target under "into".
      // After this step both forms, and $out, are handled alike. A document without "into" names
      // no target and is skipped.
      const BsonValue* target = &spec;
      if (stage_name == "$merge" && spec.is_document()) {
        target = spec.as_document().get("into");
        if (!target) continue;
      }
      if (target->is_string()) {
        if (visit(db, std::string_view(target->as_string()))) return true;
      } else if (target->is_document()) {
        const std::string* target_db = string_field(target->as_document(), "db");
        const std::string* coll = string_field(target->as_document(), "coll");
        // A target document without a db means the command's own database. {into: {db: "local",
        // coll: "oplog.rs"}} visits ("local", "oplog.rs"); one without a string coll is not
        // visited.
        if (coll && visit(target_db ? std::string_view(*target_db) : db, std::string_view(*coll))) {
          return true;
        }
      }
    }
    return false;
  }
  if (name == "bulkWrite") {
    const BsonValue* ns_info = body.get("nsInfo");
    if (!ns_info || !ns_info->is_array()) return false;
    for (const auto& entry : ns_info->as_array()) {
      if (!entry.is_document()) continue;
      const std::string* ns = string_field(entry.as_document(), "ns");
      if (!ns) continue;
      const std::string_view full = *ns;
      // Split at the first dot, because collection names may hold dots themselves:
      // "local.oplog.rs" is database "local" and collection "oplog.rs". An entry without a dot is
      // passed over.
      const size_t dot = full.find('.');
      if (dot != std::string_view::npos && visit(full.substr(0, dot), full.substr(dot + 1))) {
        return true;
      }
    }
  }
  return false;
}

// Adds an (action, database) pair for each thing a pipeline's stages need beyond reading the
// collection the command names, and calls itself for nested pipelines. Repeats are left in;
// pipeline_secondary_requirements removes them.
void walk_requirements(const BsonValue& value, std::string_view db,
                       std::vector<PrivilegePair>& list) {
  if (!value.is_array()) return;
  // Reads the database from a target document. A target given as a plain string, or none at all,
  // falls back to the command's database.
  auto db_of = [&](const BsonValue* v) -> std::string {
    if (v && v->is_document()) {
      const BsonValue* d = v->as_document().get("db");
      if (d && d->is_string()) return d->as_string();
    }
    return std::string(db);
  };
  for (const auto& element : value.as_array()) {
    if (!element.is_document()) continue;
    // Goes through all the fields of a stage, not just the first, so a second operator in the same
    // document is counted as well.
    for (const auto& [field, spec] : element.as_document()) {
      if (field == "$out") {
        // $out replaces the whole target collection, creating it if needed.
        std::string target = db_of(&spec);
        list.emplace_back("insert", target);
        list.emplace_back("remove", target);
      } else if (field == "$merge") {
        // $merge may insert into and update its target whatever its modes;
        // one that deletes what it matches also removes.
        const BsonDocument* merge = spec.is_document() ? &spec.as_document() : nullptr;
        // When $merge is given as a string, merge is null and the pair falls to the command's
        // database.
        std::string target = db_of(merge ? merge->get("into") : nullptr);
        list.emplace_back("insert", target);
        list.emplace_back("update", target);
        const BsonValue* matched = merge ? merge->get("whenMatched") : nullptr;
        if (matched && matched->is_string() && matched->as_string() == "delete") {
          list.emplace_back("remove", target);
        }
      } else if (field == "$lookup" || field == "$unionWith" || field == "$graphLookup") {
        // The source of these stages is taken to be in the command's own database, and the same
        // database is passed down to the nested pipeline.
        list.emplace_back("find", std::string(db));
        if (spec.is_document()) {
          if (const BsonValue* inner = spec.as_document().get("pipeline")) {
            walk_requirements(*inner, db, list);
          }
        }
      } else if (field == "$facet" && spec.is_document()) {
        // Each field of $facet is a named pipeline of its own, so each value is walked. A value
        // that is not an array adds nothing.
        for (const auto& [name, sub] : spec.as_document()) walk_requirements(sub, db, list);
      }
    }
  }
}

}  // namespace

// The span views the constant table itself and not a copy; find_command knows it by its address
// and then uses the hash.
std::span<const CommandEntry> command_table() { return kCommands; }

// As with the other name checks here, an empty result means the name passed. The label only words
// the message, which leaves the offending name out.
std::expected<void, CommandError> nul_in_namespace(std::string_view label, std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return {};
  return std::unexpected(
      CommandError(73, "InvalidNamespace",
                   fmt::format("Invalid {}: names cannot contain a NUL ('\\0') byte.", label)));
}

std::expected<void, CommandError> nul_in_names(std::string_view db, std::string_view label,
                                               std::string_view name) {
  // The database is checked first, so when both names hold a NUL the error is about the database.
  if (auto nul = nul_in_namespace("database name", db); !nul) return nul;
  return nul_in_namespace(label, name);
}

namespace {

bool has_control_character(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    // Without the cast, the bytes of a non-ASCII UTF-8 name would be negative where char is
    // signed, and so below 0x20, and the name would be refused.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The commands that create or write the collection their first field names.
constexpr std::array<std::string_view, 8> kCollectionWriters = {
    "insert",        "update", "delete",        "findAndModify",
    "findandmodify", "create", "createIndexes", "collMod"};

}  // namespace

// Returns an error when the name is invalid and an empty result when it is fine. With allow_empty
// an empty name passes; control characters are refused in either case.
std::expected<void, CommandError> invalid_database_name(std::string_view db, bool allow_empty) {
  if ((allow_empty || !db.empty()) && !has_control_character(db)) return {};
  return std::unexpected(CommandError(
      73, "InvalidNamespace",
      fmt::format("Invalid database name: '{}'. Database names cannot be empty or contain "
                  "control characters.",
                  db)));
}

std::expected<void, CommandError> invalid_collection_name(std::string_view db,
                                                          std::string_view coll) {
  // The empty test has to come first, as front() and back() are undefined on an empty view. "a.b"
  // passes; ".a", "a." and "a..b" each have an empty segment and are refused.
  const bool empty_segment = coll.empty() || coll.front() == '.' || coll.back() == '.' ||
                             coll.find("..") != std::string_view::npos;
  if (!empty_segment && !has_control_character(coll)) return {};
  return std::unexpected(CommandError(
      73, "InvalidNamespace", fmt::format("Invalid namespace specified '{}.{}'", db, coll)));
}

// Checks the names a command would create or write: the collection in the first field for the
// listed writers, the target for renameCollection. Other commands pass without a look.
std::expected<void, CommandError> invalid_written_namespace(std::string_view name,
                                                            const BsonDocument& body,
                                                            std::string_view db) {
  if (one_of(name, kCollectionWriters)) {
    // The command's name is its body's first field, as a rule: the first
    // field of that name without a search.
    const BsonValue* coll =
        !body.empty() && body.at(0).first == name ? &body.at(0).second : body.get(name);
    // A value that is missing or not a string is no name to judge, so it passes this check.
    if (!coll || !coll->is_string()) return {};
    // An empty database is refused here, though dispatch_checked lets it through for commands that
    // do not name a new namespace.
    if (auto c = invalid_database_name(db, false); !c) return c;
    return invalid_collection_name(db, coll->as_string());
  }
  if (name == "renameCollection") {
    const BsonValue* to = body.get("to");
    if (!to || !to->is_string()) return {};
    const std::string_view target = to->as_string();
    const size_t dot = target.find('.');
    // Without a dot, find gives npos and substr takes the whole string, so the database check
    // still runs on it. "shop.items.old" splits into "shop" and "items.old".
    const std::string_view target_db = target.substr(0, dot);
    if (auto c = invalid_database_name(target_db, false); !c) return c;
    if (dot == std::string_view::npos) return {};  // the command's own refusal
    return invalid_collection_name(target_db, target.substr(dot + 1));
  }
  return {};
}

// Renders a value for an error message. Strings are put in single quotes as they stand, so
// majority becomes 'majority'; other types go through the stage renderer.
std::string py_repr(const BsonValue& value) {
  if (value.is_string()) return "'" + value.as_string() + "'";
  return argtypes::render_stage_value(value);
}

// Decides only whether dispatch_checked validates the writeConcern field. The journal flush and
// the w test in decorate read that field for any command, listed or not.
bool is_write_concern_command(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "insert",        "update",      "delete",          "findAndModify", "findandmodify",
      "create",        "drop",        "dropDatabase",    "collMod",       "collmod",
      "createIndexes", "dropIndexes", "renameCollection"};
  return one_of(name, kNames);
}

// For callers that hold just the body; dispatch_checked uses the envelope form, which takes the
// field already found by the scan.
std::expected<void, CommandError> validate_write_concern(const BsonDocument& body,
                                                         std::string_view name) {
  return envelope::validate_write_concern(body.get("writeConcern"), name);
}

// An explicit null counts as absent. The error for a value that is not a document names the
// command, as in 'insert.writeConcern'. Fields are checked in the order w, j, wtimeout, and the
// first bad one is reported.
std::expected<void, CommandError> envelope::validate_write_concern(const BsonValue* wc,
                                                                   std::string_view name) {
  if (!wc || wc->is_null()) return {};
  if (!wc->is_document()) {
    return std::unexpected(CommandError::type_mismatch(
        fmt::format("BSON field '{}.writeConcern' is the wrong type '{}', expected type 'object'",
                    name, argtypes::type_name(*wc))));
  }
  const BsonDocument& doc = wc->as_document();
  if (const BsonValue* w = doc.get("w")) {
    if (w->is_string()) {
      // "majority" is the only named mode that is accepted; any other string gets error 79.
      if (w->as_string() != "majority") {
        return std::unexpected(CommandError(
            79, "UnknownReplWriteConcern",
            fmt::format("No write concern mode named '{}' found in replica set configuration",
                        w->as_string())));
      }
    } else if (w->is_int32() || w->is_int64()) {
      // Both integer types are widened to int64 so that one range test serves them: 0 and 50 pass,
      // -1 and 51 do not.
      int64_t n = w->is_int32() ? w->as_int32() : w->as_int64();
      if (n < 0 || n > 50) {
        return std::unexpected(CommandError::failed_to_parse(
            "w has to be a non-negative number and not greater than 50"));
      }
    } else {
      return std::unexpected(
          CommandError::type_mismatch("writeConcern.w must be a number or string"));
    }
  }
  if (const BsonValue* j = doc.get("j")) {
    // Integers are let through beside booleans, and write_concern_wants_journal reads the same
    // three types. A type added here needs a branch there too.
    if (!j->is_bool() && !j->is_int32() && !j->is_int64()) {
      return std::unexpected(
          CommandError::type_mismatch("writeConcern.j must be a boolean or integer"));
    }
  }
  if (const BsonValue* wt = doc.get("wtimeout")) {
    // Only the type is tested; the value is neither range-checked nor kept.
    if (!wt->is_double() && !wt->is_int32() && !wt->is_int64()) {
      return std::unexpected(CommandError::type_mismatch("writeConcern.wtimeout must be a number"));
    }
  }
  return {};
}

bool write_concern_wants_journal(const BsonDocument& body) {
  return envelope::write_concern_wants_journal(body.get("writeConcern"));
}

// Tells whether the reply has to wait for a journal flush. It may be given a write concern that
// was not validated, since dispatch_checked calls it for commands outside the validated list, so
// it checks types itself.
bool envelope::write_concern_wants_journal(const BsonValue* wc) {
  if (!wc || !wc->is_document()) return false;
  const BsonDocument& doc = wc->as_document();
  // When j is present it decides alone: {w: "majority", j: false} asks for no flush, while {w:
  // "majority"} does. A j of an unexpected type means no, without looking at w.
  if (const BsonValue* j = doc.get("j")) {
    if (j->is_bool()) return j->as_bool();
    if (j->is_int32()) return j->as_int32() != 0;
    if (j->is_int64()) return j->as_int64() != 0;
    return false;
  }
  const BsonValue* w = doc.get("w");
  return w && w->is_string() && w->as_string() == "majority";
}

// Refuses writes aimed at the two read-only views. The visitor returns true on the first match,
// which ends the walk, so one bad target among several is enough to refuse the whole command
// before its handler runs.
std::expected<void, CommandError> reject_synthetic_view_write(std::string_view name,
                                                              const BsonDocument& body,
                                                              std::string_view db) {
  // Filled in by the visitor when it refuses. It views string literals, so it is still good when
  // the message is built below.
  std::string_view view;
  const bool refused = any_written_namespace(
      name, body, db, [&](std::string_view ns_db, std::string_view coll) {
        if (ns_db == "local" && coll == "oplog.rs") {
          view = "local.oplog.rs (synthetic read-only view of the MorvalenDB oplog)";
        } else if (ns_db == "admin" && coll == "system.users") {
          view =
              "admin.system.users (synthetic read-only view \u2014 use createUser / updateUser / "
              "dropUser instead)";
        } else {
          return false;
        }
        return true;
      });
  if (!refused) return {};
  return std::unexpected(
      CommandError(13, "Unauthorized", fmt::format("not authorized for {} on {}", name, view)));
}

// The result is sorted and free of repeats: two $lookup stages give a single ("find", db) pair. A
// missing pipeline gives an empty list.
std::vector<PrivilegePair> pipeline_secondary_requirements(const BsonDocument& body,
                                                           std::string_view db) {
  std::vector<PrivilegePair> list;
  if (const BsonValue* pipeline = body.get("pipeline")) walk_requirements(*pipeline, db, list);
  // unique drops only neighbours that are equal, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

namespace {

// Whether a command that was told to stop answers with the stop. A failed
// command does: whatever error the stop caused on its way out, the stop is
// the cause. A read that succeeded does too, since a path that swallowed
// the stop may have answered from part of the data; a write that finished
// keeps its answer, which tells what it wrote.
bool answer_stopped(std::string_view name, const BsonDocument& body, const BsonDocument& reply) {
  const BsonValue* ok = reply.get("ok");
  // Success is strictly the double 1.0; any other ok, or none, is treated as a failed command.
  if (!ok || !ok->is_double() || ok->as_double() != 1.0) return true;
  if (name == "find" || name == "count" || name == "distinct") return true;
  if (name != "aggregate") return false;
  const BsonValue* pipeline = body.get("pipeline");
  // With no pipeline, or an empty one, there is no stage that could write, so the command counts
  // as a read.
  if (!pipeline || !pipeline->is_array() || pipeline->as_array().empty()) return true;
  // Only the last stage is looked at to tell whether the aggregate wrote its result somewhere.
  const BsonValue& last = pipeline->as_array().back();
  return !last.is_document() ||
         (!last.as_document().contains("$out") && !last.as_document().contains("$merge"));
}

// The cursor a replaced reply opened would otherwise wait for its idle
// time-out.
void drop_reply_cursor(const BsonDocument& reply, CommandContext& ctx) {
  const BsonValue* cursor = reply.get("cursor");
  if (!ctx.cursors || !cursor || !cursor->is_document()) return;
  const BsonValue* id = cursor->as_document().get("id");
  // An id that is missing or does not convert leaves nothing to close, and neither does 0, which
  // stands for a cursor that is already exhausted.
  const auto cursor_id = id ? util::as_i64(*id) : std::nullopt;
  if (cursor_id && *cursor_id != 0) ctx.cursors->kill({*cursor_id});
}

// Every step before the reply decoration.
BsonDocument dispatch_checked(std::span<const CommandEntry> table, const BsonDocument& body,
                              const envelope::EnvelopeFields& fields, CommandContext& ctx) {
  // A view into the body, so the body must outlive the call. An empty document gives an empty
  // name, which the built-in table does not hold and which ends as CommandNotFound.
  const std::string_view name = body.empty() ? std::string_view() : body.at(0).first;
  // A time limit counts from the command's arrival.
  const auto arrival = std::chrono::steady_clock::now();
  // Filled in partway through run and read again near its end, where the match may add a write
  // concern error to the handler's reply.
  std::optional<failpoints::FailPointMatch> fail_point;
  // Holding the steps in one lambda lets each return its error early, while a single place below
  // turns errors into replies.
  auto run = [&]() -> HandlerResult {
    // Counts bytes, not characters: 63 pass and 64 do not, and a non-ASCII character takes more
    // than one.
    if (ctx.db.size() > 63) {
      return std::unexpected(CommandError(
          73, "InvalidNamespace",
          fmt::format("Invalid database name: '{}'. Database names must be at most 63 characters.",
                      ctx.db)));
    }
    if (auto c = nul_in_namespace("database name", ctx.db); !c) return std::unexpected(c.error());
    // Tested for any command whose first value is a string, whether or not the command writes.
    if (!body.empty() && body.at(0).second.is_string()) {
      if (auto c = nul_in_namespace("collection name", body.at(0).second.as_string()); !c) {
        return std::unexpected(c.error());
      }
    }
    // An empty name stands for admin, except where it would name a new
    // namespace.
    if (auto c = invalid_database_name(ctx.db, true); !c) return std::unexpected(c.error());
    if (auto c = invalid_written_namespace(name, body, ctx.db); !c) {
      return std::unexpected(c.error());
    }
    // These three checks come before the lookup, so an unknown command with a bad read concern is
    // told of the read concern.
    if (auto c = read_concern(name, fields, ctx); !c) return std::unexpected(c.error());
    if (auto c = api_version(fields.api_version); !c) return std::unexpected(c.error());
    if (auto c = api_strict(name, body, fields.api_strict); !c) return std::unexpected(c.error());
    // A null entry must return before the handler call further down, which dereferences it.
    const CommandEntry* entry = find_command(table, name);
    if (!entry) {
      return std::unexpected(
          CommandError(59, "CommandNotFound", fmt::format("no such command: '{}'", name)));
    }
    if (auto c = argtypes::require_max_time_ms(fields.max_time_ms, name); !c) return std::unexpected(c.error());
    // Stands ahead of the fail points and the write checks, so a caller who is refused sets off no
    // sleep and learns nothing from the later errors.
    if (ctx.require_auth) {
      if (auto c = authorize(name, body, ctx); !c) return std::unexpected(c.error());
    }
    // configureFailPoint is exempt, or a fail point that matches all commands could block the very
    // command that turns it off. The armed test spares the lock and the name lookup when nothing
    // is set.
    if (name != "configureFailPoint" && ctx.fail_points &&
        ctx.fail_points->command_entry_armed()) {
      // The name is read under the lock, without copying the metadata.
      std::optional<std::string> app_name;
      if (ctx.auth) {
        // Guards client_metadata only while the name is read. The block closes before the match
        // and the sleep, so neither holds up others who need this lock.
        std::lock_guard lock(ctx.auth->mu);
        app_name = failpoints::failpoint_app_name(name, body, ctx.auth->client_metadata);
      } else {
        app_name = failpoints::failpoint_app_name(name, body, std::nullopt);
      }
      fail_point = ctx.fail_points->match_command(name, app_name);
      if (fail_point) {
        // Sleep with no lock held: the match has released the table.
        if (fail_point->block_time_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(fail_point->block_time_ms));
        }
        // Closing takes precedence over an error code, and it comes after any sleep. The handler
        // does not run; the context's flag carries the request to close.
        if (fail_point->close_connection) {
          ctx.close_connection = true;
          return BsonDocument{{"ok", 1.0}};
        }
        // A match without an error code goes on to the handler, delayed at most, and may still add
        // a write concern error at the end.
        if (fail_point->error_code) {
          return std::unexpected(failpoints::fail_command_error(*fail_point));
        }
      }
    }
    if (max_time_forced_to_expire(name, body, ctx)) {
      return std::unexpected(CommandError(50, "MaxTimeMSExpired", "operation exceeded time limit"));
    }
    // Validated before the handler, so a malformed write concern stops the command while nothing
    // has been written.
    if (is_write_concern_command(name)) {
      if (auto c = envelope::validate_write_concern(fields.write_concern, name); !c) return std::unexpected(c.error());
    }
    if (auto c = reject_synthetic_view_write(name, body, ctx.db); !c) {
      return std::unexpected(c.error());
    }
    std::optional<std::chrono::steady_clock::time_point> start;
    // The profiled time starts here, so it leaves out the checks and a fail point's sleep, unlike
    // the time limit, which counts from arrival.
    if (profile_eligible(name, body)) start = std::chrono::steady_clock::now();
    BsonDocument reply;
    {
      // The inner block bounds the life of this object: it covers the handler and the stop test,
      // and has ended before the journal flush and the profiling.
      operations::RunningOperation running(
          body, ctx, operations::command_deadline(name, fields.max_time_ms, arrival), arrival);
      reply = envelope::run_with_txn_envelope(name, entry->handler, body, ctx, fields);
      if (auto stopped = running.reason();
          stopped != morvalen_core::interrupt::Reason::kNone && answer_stopped(name, body, reply)) {
        // Must come before the reply is overwritten below, as the cursor's id is read from it.
        drop_reply_cursor(reply, ctx);
        // The stop is answered as any failure is: made durable when asked
        // and profiled.
        ctx.pending.reset();
        reply = operations::stopped_error(stopped).into_reply();
      }
    }
    // Whatever the command wrote, failed or not, is made durable before
    // the answer, when the write concern asks for it.
    if (ctx.storage && envelope::write_concern_wants_journal(fields.write_concern)) {
      // The flush runs even when the reply already holds a writeConcernError; only the report of a
      // failed flush is left out then, so the field is not doubled. The handler's own answer
      // stays, because its writes have been applied.
      if (auto flushed = ctx.storage->flush_journal();
          !flushed && !reply.contains("writeConcernError")) {
        const CommandError error = util::command_error_during(flushed.error(), "");
        reply.append("writeConcernError", BsonDocument{{"code", error.code},
                                                       {"codeName", error.code_name},
                                                       {"errmsg", error.errmsg}});
      }
    }
    if (fail_point) failpoints::add_write_concern_error(*fail_point, reply);
    // Last, so the profile sees the reply with its write concern errors. The cluster-time fields
    // are not in it yet, since decorate runs after this function.
    if (start) maybe_record_profile(name, body, reply, *start, ctx);
    return reply;
  };
  HandlerResult result = run();
  // An error from a check arrives here without having passed the flush or the profiler, which only
  // follow a handler's run.
  return result ? std::move(*result) : result.error().into_reply();
}

}  // namespace

// Scans the body once and uses the result for both steps. The fields point into the body, which
// must stay unchanged until decorate is done.
BsonDocument dispatch_using(std::span<const CommandEntry> table, const BsonDocument& body,
                            CommandContext& ctx) {
  const envelope::EnvelopeFields fields = envelope::scan(body);
  BsonDocument reply = dispatch_checked(table, body, fields, ctx);
  decorate(fields, ctx, reply);
  return reply;
}

// Gives the reply without decoration: no cluster-time fields, and no error for a w above 1. The
// temporary scan result lives until the call returns, which is as long as it is needed.
BsonDocument dispatch_inner(const BsonDocument& body, CommandContext& ctx) {
  return dispatch_checked(command_table(), body, envelope::scan(body), ctx);
}

BsonDocument dispatch(const BsonDocument& body, CommandContext& ctx) {
  return dispatch_using(command_table(), body, ctx);
}

// Same path as the other overload, but the time fields are described in `deferred` for the caller
// to add, for instance as bytes with append_cluster_time_elements. If it comes back empty, there
// is nothing to add.
BsonDocument dispatch_using(std::span<const CommandEntry> table, const BsonDocument& body,
                            CommandContext& ctx, std::optional<ClusterTimeFields>& deferred) {
  // Clears what an earlier request may have left, since decorate sets the value only when there is
  // something to defer.
  deferred.reset();
  const envelope::EnvelopeFields fields = envelope::scan(body);
  BsonDocument reply = dispatch_checked(table, body, fields, ctx);
  decorate(fields, ctx, reply, &deferred);
  return reply;
}

BsonDocument dispatch_deferring_cluster_time(const BsonDocument& body, CommandContext& ctx,
                                             std::optional<ClusterTimeFields>& deferred) {
  return dispatch_using(command_table(), body, ctx, deferred);
}

}  // namespace morvalen_commands
