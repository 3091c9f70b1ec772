// The conversion of the store's errors into the storage interface's four
// kinds, with the codes and texts clients see.
#pragma once

#include <string>

#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage_adapter {

// Every store error a command handler sees passes through here.
morvalen_commands::storage::StorageError map_err(const morvalen_storage::StorageError& error);

// The rendering of a duplicate key value inside the E11000 message, e.g.
// Document({"a": Int32(1), "b": String("x")}).
std::string render_key_value(const morvalen_core::BsonDocument& key_value);

}  // namespace morvalen_storage_adapter
