// The translation of a client's index hint into the store's form.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_storage_adapter {

// An index named by its key pattern.
struct KeyPatternHint {
  morvalen_core::BsonDocument key_pattern;
  friend bool operator==(const KeyPatternHint&, const KeyPatternHint&) = default;
};
// An index named by its name.
struct IndexNameHint {
  std::string name;
  friend bool operator==(const IndexNameHint&, const IndexNameHint&) = default;
};
using StoreHint = std::variant<KeyPatternHint, IndexNameHint>;

// No hint stays none; a document names a key pattern, a string an index
// name; any other value becomes the empty index name, which matches no
// index, so the store reports the bad hint.
std::optional<StoreHint> translate_hint(morvalen_commands::storage::HintRef hint);

}  // namespace morvalen_storage_adapter
