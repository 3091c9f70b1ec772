// The $collStats and $indexStats stages: documents about the aggregation's
// collection rather than a transformation of their input, which they
// discard. The store measures neither sizes, latencies nor index accesses,
// so those figures are constant zeros; counts and index names are live.
//
// Thread safety: stateless; each storage call is separate.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::aggregate {

// One document: ns, host, localTime, then the storageStats, latencyStats
// and count sections the stage argument asks for.
std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> apply_coll_stats(
    const morvalen_core::BsonValue* spec, std::string_view db,
    const std::optional<std::string>& coll, storage::Storage& storage);

// One document per index, in the order the store lists them.
std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> apply_index_stats(
    std::string_view db, const std::optional<std::string>& coll, storage::Storage& storage);

}  // namespace morvalen_commands::aggregate
