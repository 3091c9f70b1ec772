// Collection, database and index administration, and the catalog listings:
// create, drop, dropDatabase, renameCollection, collMod, createIndexes,
// listIndexes, dropIndexes, listCollections, listDatabases and validate.
// Each handler checks the body, calls the storage interface and shapes the
// reply; a refusal either fails the handler or comes back as its finished
// error reply, as each command's clients expect.
//
// Thread safety: stateless functions; the store and the cursor registry
// guard themselves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonDocument;

// --- collections and databases ---------------------------------------------
HandlerResult create(const BsonDocument& body, CommandContext& ctx);
HandlerResult drop(const BsonDocument& body, CommandContext& ctx);
HandlerResult drop_database(const BsonDocument& body, CommandContext& ctx);
HandlerResult rename_collection(const BsonDocument& body, CommandContext& ctx);
HandlerResult coll_mod(const BsonDocument& body, CommandContext& ctx);

// The collection options a create or collMod body carries, in their fixed
// order, values copied unchanged.
BsonDocument collection_option_subset(const BsonDocument& body);
// The first field name not in `allowed`, skipping names that begin with "$".
std::optional<std::string> first_unknown_field(std::span<const std::string_view> names,
                                               std::span<const std::string_view> allowed);
// "db.coll" split at its first dot; no dot gives an empty database.
std::pair<std::string, std::string> split_ns(std::string_view ns);

// --- indexes ----------------------------------------------------------------
HandlerResult create_indexes(const BsonDocument& body, CommandContext& ctx);
HandlerResult list_indexes(const BsonDocument& body, CommandContext& ctx);
HandlerResult drop_indexes(const BsonDocument& body, CommandContext& ctx);
// The search-index commands: always refused.
HandlerResult search_index_not_supported(const BsonDocument& body, CommandContext& ctx);

// "a_1_b_-1" for {a: 1, b: -1}.
std::string default_index_name(const BsonDocument& key);
// Why a partialFilterExpression is refused, or nothing when it is fine.
std::optional<std::string> invalid_partial_filter(const BsonDocument& filter);
// A value in the typed diagnostic form: Document({"a": Int32(1)}).
std::string typed_form(const morvalen_core::BsonValue& value);

// --- catalog listings and validate -----------------------------------------
HandlerResult list_collections(const BsonDocument& body, CommandContext& ctx);
HandlerResult list_databases(const BsonDocument& body, CommandContext& ctx);
HandlerResult validate(const BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::admin
