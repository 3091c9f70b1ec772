// The collection catalog: one row per (database, collection) in
// table:morvalen_collections holding the collection's options document.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The collection's options document: none when it has no row, the empty
// document for an empty value; Bson when the value does not decode.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> coll_options(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);

}  // namespace morvalen_storage
