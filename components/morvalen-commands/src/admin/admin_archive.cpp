/*
 * Turns admin commands for archives, restores and pruning into calls on the storage engine and
 * shapes their replies. The handlers follow one path: check any arguments, ask the context for the
 * store, make a single storage call, then convert its error or its result. Arguments come first,
 * so a malformed command gets TypeMismatch before the store is even requested. No state is kept
 * here between calls.
 */
#include "morvalen_commands/admin_archive.h"

#include <fmt/format.h>

#include "morvalen_commands/util.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kBackup = "morvalenAdmin.backupArchive";
constexpr std::string_view kRestore = "morvalenAdmin.restoreArchive";
constexpr std::string_view kBaseSnapshot = "morvalenAdmin.archiveBaseSnapshot";

// A required non-empty string field, else TypeMismatch naming it.
std::expected<std::string, CommandError> path_field(const BsonDocument& body,
                                                    std::string_view command,
                                                    std::string_view field) {
  // A missing field, a value of another type and an empty string are refused alike: {outputPath:
  // ""} on a backup gives "morvalenAdmin.backupArchive requires outputPath: <string>".
  const BsonValue* v = body.get(field);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) {
    return std::unexpected(
        CommandError::type_mismatch(fmt::format("{} requires {}: <string>", command, field)));
  }
  return v->as_string();
}

CommandError storage_failure(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

BsonDocument written_reply(const storage::ArchiveWritten& w) {
  // BSON has no plain unsigned 64-bit integer, so the byte count is cast to a signed one before it
  // goes in.
  return BsonDocument{{"path", w.path}, {"sizeBytes", static_cast<int64_t>(w.bytes)}, {"ok", 1.0}};
}

BsonDocument pruned_reply(uint64_t n) {
  return BsonDocument{{"pruned", static_cast<int64_t>(n)}, {"ok", 1.0}};
}

}  // namespace

HandlerResult backup_archive(const BsonDocument& body, CommandContext& ctx) {
  auto out = path_field(body, kBackup, "outputPath");
  if (!out) return std::unexpected(std::move(out.error()));
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(std::move(store.error()));
  auto written = (*store)->create_archive(*out);
  if (!written) return std::unexpected(storage_failure(written.error()));
  return written_reply(*written);
}

HandlerResult archive_base_snapshot(const BsonDocument& body, CommandContext& ctx) {
  auto dir = path_field(body, kBaseSnapshot, "archiveDir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(std::move(store.error()));
  auto written = (*store)->archive_base_snapshot(*dir);
  if (!written) return std::unexpected(storage_failure(written.error()));
  return written_reply(*written);
}

// Every refusal of an extraction is IllegalOperation, whatever the store
// called it: the client asked for something this archive or target cannot do.
HandlerResult restore_archive(const BsonDocument& body, CommandContext& ctx) {
  // The two paths are checked in this order, so a body lacking both is told about archivePath
  // only.
  auto archive = path_field(body, kRestore, "archivePath");
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto target = path_field(body, kRestore, "targetDir");
  if (!target) return std::unexpected(std::move(target.error()));
  const BsonValue* allow = body.get("allowExisting");
  // Only a real boolean true sets the flag; a missing field, or a number such as 1, counts as
  // false.
  const bool allow_existing = allow != nullptr && allow->is_bool() && allow->as_bool();
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(std::move(store.error()));
  auto restored = (*store)->restore_archive(*archive, *target, allow_existing);
  if (!restored) {
    // The store's error is converted first to obtain its message, then wrapped again under code
    // 20, so the converted code is dropped. A missing store, refused above, keeps its own error.
    CommandError converted = storage_failure(restored.error());
    return std::unexpected(CommandError(20, "IllegalOperation", std::move(converted.errmsg)));
  }
  // Both paths in the reply come from the store's result, not from the request strings.
  return BsonDocument{{"targetDir", restored->target_dir},
                      {"fileCount", static_cast<int64_t>(restored->files)},
                      {"archive", restored->archive_path},
                      {"ok", 1.0}};
}

// The body is ignored, so the first thing that can fail is getting the store.
HandlerResult prune_oplog(const BsonDocument&, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(std::move(store.error()));
  auto n = (*store)->prune_oplog();
  if (!n) return std::unexpected(storage_failure(n.error()));
  return pruned_reply(*n);
}

HandlerResult prune_ttl(const BsonDocument&, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(std::move(store.error()));
  auto n = (*store)->prune_ttl_all();
  if (!n) return std::unexpected(storage_failure(n.error()));
  return pruned_reply(*n);
}

}  // namespace morvalen_commands::admin
