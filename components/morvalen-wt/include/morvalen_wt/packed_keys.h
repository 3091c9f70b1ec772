// The engine's packed form of the store's key columns, for cursors opened
// in raw mode ("raw" in the cursor configuration), which hand over and take
// the packed bytes as they are instead of unpacking each column by format:
// an S column is its bytes and a NUL, a q column a variable-length integer
// whose bytes sort as the integers do, and a u column in last place its
// bytes as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_wt {

// Appends `text` as a packed S column (the caller keeps NUL bytes out).
void append_packed_text(std::string& out, std::string_view text);
// Appends `v` as a packed q column.
void append_packed_int(std::string& out, int64_t v);

// The q column at the front of `in`: its value and how many bytes it takes;
// none when the bytes are not one.
struct UnpackedInt {
  int64_t value = 0;
  size_t size = 0;
};
std::optional<UnpackedInt> unpack_int(std::string_view in);

}  // namespace morvalen_wt
