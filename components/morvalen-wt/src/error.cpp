/*
 * Builds the binding's errors, from an engine code or for a text with a NUL byte, and words them
 * for messages and debug output.
 */
#include "morvalen_wt/error.h"

#include <fmt/format.h>
#include <wiredtiger.h>

#include "morvalen_wt/text.h"

namespace morvalen_wt {

WtError WtError::from_code(int code) {
  return WtError{static_cast<int32_t>(code), owned_text(wiredtiger_strerror(code))};
}

WtError WtError::interior_nul() {
  return WtError{kInvalidArgument, std::string(kInteriorNulMessage)};
}

std::string WtError::text() const { return fmt::format("WiredTiger error {}: {}", code, message); }

// Quoting escapes the message, so a quote or newline in it cannot break the form.
std::string WtError::debug() const {
  return fmt::format("WtError {{ code: {}, message: {} }}", code, debug_quoted(message));
}

}  // namespace morvalen_wt
