// What a session's setting texts are: the defaults every session starts
// with, the canonical spelling of setting names, and the checking and
// normalising of boolean and time-valued settings.
//
// SET, RESET and set_config call these before they store a value; nothing
// here touches a session. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/error.h"
#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgserver {

using Settings = std::map<std::string, std::string>;

// A fresh map of the settings every session starts with.
Settings default_settings();

// ASCII lower case, except "TimeZone", "IntervalStyle" and "DateStyle".
std::string canonical_setting(std::string_view name);

// "on" or "off"; ERROR 22023 'parameter "<name>" requires a Boolean value'.
halvern::Result<std::string> canonical_bool_guc(std::string_view name, std::string_view value);

// The canonical text of a time value in 0 .. 2147483647 ms ("0", "2d",
// "90min", "30s", "1500ms"); ERROR 22023 otherwise.
halvern::Result<std::string> canonical_ms_guc(std::string_view name, std::string_view value);

// "ISO, MDY", "SQL, DMY", ...: the canonical text of a DateStyle.
std::string datestyle_text(morvalen_pgplan::DateStyle style);

// The text SET stores for a canonical setting name: DateStyle in its
// canonical form, the boolean and time-valued settings normalised, a
// TimeZone checked against the zone database (22023 for an unknown zone),
// anything else as given. client_encoding is not handled here.
halvern::Result<std::string> setting_value_to_store(std::string_view name, std::string_view value);

// Milliseconds of a number with an optional unit (us, ms, s, min, h, d);
// nothing when the text is not a time value.
std::optional<int64_t> parse_ms_guc(std::string_view text);

// The text with ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view s);

// ERROR with the SQLSTATE and message and no other field: the form every
// session-side check reports.
halvern::HalvernError user_error(std::string_view code, std::string message);

}  // namespace morvalen_pgserver
