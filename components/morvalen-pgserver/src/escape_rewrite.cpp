/*
 * Refuses a rewrite with a feature_not_supported error, whatever text and flag it is given.
 */
#include "morvalen_pgserver/escape_rewrite.h"

namespace morvalen_pgserver {

morvalen_pgplan::Result<EscapeRewrite> rewrite_escape_strings(std::string_view, bool) {
  return std::unexpected(
      morvalen_pgplan::Error::feature_not_supported("standard_conforming_strings = off"));
}

}  // namespace morvalen_pgserver
