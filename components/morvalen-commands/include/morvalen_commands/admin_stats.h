// Size statistics and profiler settings: collStats, dbStats and profile.
// All sizes are in bytes; no scale argument is read. The statistics
// commands send no partial figures: the first storage failure ends them.
//
// Thread safety: stateless; each storage call is separate, so a dbStats
// running beside writes adds up figures taken at slightly different moments.
#pragma once

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::admin {

// One collection's count, data size and index sizes.
HandlerResult coll_stats(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// The same figures summed over every collection of the context's database.
HandlerResult db_stats(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// Reports the database's profiler settings as they were, and changes them
// for a level of 0, 1 or 2.
HandlerResult profile(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::admin
