// The translation of a client's index hint into the store's form.
#pragma once

#include <optional>

#include "morvalen_commands/storage.h"
#include "morvalen_storage/hints.h"

namespace morvalen_storage_adapter {

// No hint stays none; a document names a key pattern, a string an index
// name; any other value becomes the empty index name, which matches no
// index, so the store reports the bad hint.
std::optional<morvalen_storage::Hint> translate_hint(morvalen_commands::storage::HintRef hint);

}  // namespace morvalen_storage_adapter
