// Unicode White_Space: every SQL text input is trimmed of it at its outer
// edges before it is read.
#pragma once

#include <string_view>

namespace morvalen_pgplan {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space (UTF-8; invalid bytes
// are never trimmed).
std::string_view trim_white_space(std::string_view text);

}  // namespace morvalen_pgplan
