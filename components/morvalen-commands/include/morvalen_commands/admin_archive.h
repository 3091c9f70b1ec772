// Backups, point-in-time archives and pruning on demand:
// morvalenAdmin.backupArchive, .restoreArchive, .archiveBaseSnapshot,
// .pruneOplog and .pruneTtl. Each handler checks its fields and calls one
// storage interface operation; the formats, paths allowed and sweep rules
// belong to the store. None is in the privilege table: only a user with
// cluster administration may run them.
//
// Thread safety: stateless functions.
#pragma once

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::admin {

HandlerResult backup_archive(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult restore_archive(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult archive_base_snapshot(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult prune_oplog(const morvalen_core::BsonDocument& body, CommandContext& ctx);
HandlerResult prune_ttl(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::admin
