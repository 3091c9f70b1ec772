// Where a statement stands in the query text the client sent, and the
// longest text the server takes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/character_text.h"
#include "halvern/error.h"

namespace morvalen_pgserver {

// An error whose position counts from a statement's start, made to count
// from `chars` characters earlier: the start of the text the client sent,
// whose positions its caret marks.
inline halvern::HalvernError shift_position(halvern::HalvernError error, size_t chars) {
  const halvern::error::ErrorInfo* info = error.user_info();
  if (chars == 0 || info == nullptr || !info->position) return error;
  size_t at = 0;
  for (char c : *info->position) {
    if (c < '0' || c > '9') return error;
    at = at * 10 + static_cast<size_t>(c - '0');
  }
  halvern::error::ErrorInfo shifted = *info;
  shifted.position = std::to_string(at + chars);
  return halvern::HalvernError::user_error(std::move(shifted));
}

// Parsing costs many times the size of the text, so a text beyond this is
// refused before it is split or parsed.
inline constexpr size_t kMaxQueryTextBytes = size_t{64} << 20;

inline halvern::Result<void> refuse_oversized_query(std::string_view text) {
  if (text.size() <= kMaxQueryTextBytes) return {};
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "54000",
                                 "query text is too long");
  info.detail = fmt::format("The query text has {} bytes; at most {} are accepted.", text.size(),
                            kMaxQueryTextBytes);
  return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
}

}  // namespace morvalen_pgserver
