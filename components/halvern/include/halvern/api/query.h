// Helpers of the query flows that need no session.
#pragma once

#include <string_view>

namespace halvern::api::query {

// True when the text holds only white space (the ASCII and Unicode spaces
// of the simple query protocol) and semicolons; the empty text included.
// The text is UTF-8; a byte that is not part of a valid sequence counts as
// a statement character.
bool is_empty_query(std::string_view text);

}  // namespace halvern::api::query
