// Debug text of BSON values with bare field names ({a: 1} where the debug
// form writes {"a": 1}), so expectations read as the shell-style literals
// the cases are written in.
#pragma once

#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_storage::testing {

inline std::string unquote_names(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    // A quoted string: find its end, skipping escaped characters.
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    const bool is_name = end + 1 < text.size() && text[end + 1] == ':';
    if (is_name) {
      out.append(text.substr(i + 1, end - i - 1));
    } else {
      out.append(text.substr(i, end + 1 - i));
    }
    i = end + 1;
  }
  return out;
}

inline std::string shell_text(const morvalen_core::BsonDocument& d) {
  return unquote_names(morvalen_core::debug_string(d));
}
inline std::string shell_text(const morvalen_core::BsonValue& v) {
  return unquote_names(morvalen_core::debug_string(v));
}

}  // namespace morvalen_storage::testing
