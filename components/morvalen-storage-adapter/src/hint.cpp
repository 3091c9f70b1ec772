/*
 * Turns a command's hint into the store's form: null means no hint, a document selects by key
 * pattern, a string by name.
 */
#include "morvalen_storage_adapter/hint.h"

namespace morvalen_storage_adapter {

std::optional<morvalen_storage::Hint> translate_hint(morvalen_commands::storage::HintRef hint) {
  using morvalen_storage::Hint;
  if (hint == nullptr) return std::nullopt;
  if (hint->is_document()) return Hint::by_pattern(hint->as_document());
  if (hint->is_string()) return Hint::by_name(hint->as_string());
  return Hint::by_name("");
}

}  // namespace morvalen_storage_adapter
