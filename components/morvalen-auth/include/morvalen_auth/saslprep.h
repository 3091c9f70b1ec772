#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvalen_auth {

// Prepares a password with the SASLprep profile of stringprep: non-ASCII
// spaces become a space, characters "commonly mapped to nothing" (such as
// the soft hyphen) are removed, the result is NFKC-normalised, and
// prohibited characters, unassigned code points and malformed
// bidirectional text are refused. Input and output are UTF-8. The error is
// a short description that never quotes the input.
std::expected<std::string, std::string> saslprep(std::string_view text);

}  // namespace morvalen_auth
