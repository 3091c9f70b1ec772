// Where a statement stands in the query text the client sent.
#pragma once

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

}  // namespace morvalen_pgserver
