// uuid values: input text to the canonical text, and the 16-byte wire form.
//
// A uuid travels everywhere as its canonical text: 32 lower-case hexadecimal
// digits grouped 8-4-4-4-12 with "-". Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvalen_pgplan {

// The canonical text of uuid input, or nothing when it is not a uuid.
// Accepts upper or lower case, optional enclosing braces, and one "-" after
// any group of four digits; no white space.
std::optional<std::string> parse_uuid(std::string_view text);

// The 16 wire bytes of any text parse_uuid accepts.
std::optional<std::string> uuid_to_wire(std::string_view text);

// The canonical text of 16 wire bytes; nothing for any other length.
std::optional<std::string> uuid_from_wire(std::string_view bytes);

}  // namespace morvalen_pgplan
