#include "morvalen_storage_adapter/hint.h"

namespace morvalen_storage_adapter {

std::optional<StoreHint> translate_hint(morvalen_commands::storage::HintRef hint) {
  if (hint == nullptr) return std::nullopt;
  if (hint->is_document()) return KeyPatternHint{hint->as_document()};
  if (hint->is_string()) return IndexNameHint{hint->as_string()};
  return IndexNameHint{};
}

}  // namespace morvalen_storage_adapter
