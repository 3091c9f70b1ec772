// Index drop: Storage::drop_index, drop_all_indexes and purge_unique_claims
// (storage.h) remove an index's catalog row, its entries and its unique-key
// claims in one statement and log one "dropIndexes" command entry per
// dropped index. Drops hold the catalog mutex and the collection lock and
// keep the store's ddl_epoch odd while they run, so reads that overlap
// them repeat.
#pragma once

#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_storage {

// The "o" of a dropped index's oplog entry:
// {dropIndexes: <coll>, index: <name>, key: <key pattern>}.
morvalen_core::BsonDocument drop_indexes_command(std::string_view coll, std::string_view index,
                                                 morvalen_core::BsonDocument key);

}  // namespace morvalen_storage
