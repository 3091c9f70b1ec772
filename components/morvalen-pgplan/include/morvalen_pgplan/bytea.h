// bytea values: the hex output form, the hex and escape input forms, and the
// encode/decode formats base64, hex and escape. Bytes travel in std::string.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::bytea {

// "\x" and two lower-case hex digits per byte.
std::string render_hex(std::string_view bytes);
// Hex digits without the "\x" prefix; White_Space is skipped anywhere.
Result<std::string> parse_hex(std::string_view text);
// Backslash escapes: "\\" and three octal digits up to \377.
Result<std::string> parse_escape(std::string_view text);
// A string (hex when it starts with "\x" or "\X", else escape), binary bytes,
// or null (no bytes).
Result<std::string> parse(const morvalen_core::BsonValue& value);

// Formats "hex", "base64" and "escape", in any ASCII letter case.
Result<std::string> encode(std::string_view bytes, std::string_view format);
Result<std::string> decode(std::string_view text, std::string_view format);

}  // namespace morvalen_pgplan::bytea
