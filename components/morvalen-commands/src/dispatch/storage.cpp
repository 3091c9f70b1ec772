/*
 * Renders a storage error as one line of debug text by visiting the variant that holds its kind,
 * with one overload per kind, so a kind added without an overload fails to compile. Optional key
 * documents print as Some(...) or None, and the doubled braces in the format strings come out as
 * single ones.
 */
#include "morvalen_commands/storage.h"

#include <fmt/format.h>

namespace morvalen_commands::storage {

namespace {

std::string optional_doc(const std::optional<BsonDocument>& d) {
  return d ? fmt::format("Some({})", morvalen_core::debug_string(*d)) : std::string("None");
}

}  // namespace

std::string StorageError::debug_string() const {
  struct Visitor {
    std::string operator()(const DuplicateKey& e) const {
      return fmt::format(
          "DuplicateKey(DuplicateKey {{ errmsg: \"{}\", key_pattern: {}, key_value: {} }})",
          e.errmsg, optional_doc(e.key_pattern), optional_doc(e.key_value));
    }
    std::string operator()(const WriteError& e) const {
      return fmt::format("WriteError {{ code: {}, errmsg: \"{}\", exec: {} }}", e.code, e.errmsg,
                         e.exec);
    }
    std::string operator()(const Internal& e) const {
      return fmt::format("Internal(\"{}\")", e.message);
    }
    std::string operator()(const WriteConflict&) const { return "WriteConflict"; }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace morvalen_commands::storage
