// The $geoNear stage: keeps the documents whose location lies within the
// requested distance of a point, writes the distance into each and orders
// them nearest first. It examines every document it is given; the store is
// consulted only to find the geo-indexed field when no `key` is named.
//
// Thread safety: stateless.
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

std::expected<std::vector<morvalen_core::BsonDocument>, CommandError> apply_geo_near(
    const morvalen_core::BsonValue* spec, std::vector<morvalen_core::BsonDocument> docs,
    std::string_view db, const std::optional<std::string>& coll,
    const morvalen_core::BsonDocument& vars, storage::Storage& storage);

}  // namespace morvalen_commands::aggregate
