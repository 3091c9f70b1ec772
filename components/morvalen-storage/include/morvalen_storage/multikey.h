// Multikey tracking: an index becomes multikey ("multikey": true in its
// catalog row's options) once a written document meets an array along one
// of its key paths, and never goes back. The store's index_is_multikey and
// index_sizes (storage.h) read the flag and measure the entries.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Sets "multikey" for each index the written document makes multikey, in
// the write's session and transaction (so it rolls back with the write).
// A row that already has the flag is only read; a dropped index is skipped.
std::expected<void, StorageError> maybe_mark_multikey(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const morvalen_core::BsonDocument& doc,
                                                      const std::vector<IndexDesc>& indexes);

}  // namespace morvalen_storage
