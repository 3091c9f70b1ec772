// Text helpers shared by the engine binding and the store: the engine hands
// out C strings of unknown encoding, and error debug forms quote texts.
#pragma once

#include <string>
#include <string_view>

namespace morvalen_wt {

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A C string as owned text: null gives the empty text, invalid UTF-8 is
// replaced as by utf8_lossy.
std::string owned_text(const char* text);

// `text` between double quotes, with '"' and '\' escaped, common control
// characters as \n, \r, \t, \0 and other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace morvalen_wt
