/*
 * Converts text between the server's UTF-8 and the encoding a client chose, and resolves the
 * encoding names clients send. canonical_name turns a client's spelling into one of the converted
 * names, kind_of maps that stored name to a Kind, and decode, decode_strict and encode work by
 * that Kind. Their UTF-8 reading rests on step, which validates one character at a time; the Latin
 * side treats a byte as its own code point except where LATIN9 differs. decode_strict fails with a
 * ready client error, while encode fails with the code point, which untranslatable can word.
 */
#include "morvalen_pgserver/encoding.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver::encoding {
namespace {

// The names the server converts (or, for SQL_ASCII, passes through).
constexpr std::string_view kConverted[] = {"SQL_ASCII", "UTF8", "LATIN1", "LATIN9"};

// Names PostgreSQL clients use that the server cannot convert: refused.
constexpr std::string_view kUnconverted[] = {
    "EUC_JP",     "EUC_CN",        "EUC_KR",  "EUC_TW",     "EUC_JIS_2004", "MULE_INTERNAL",
    "LATIN2",     "LATIN3",        "LATIN4",  "LATIN5",     "LATIN6",       "LATIN7",
    "LATIN8",     "LATIN10",       "WIN1256", "WIN1258",    "WIN866",       "WIN874",
    "KOI8R",      "WIN1251",       "WIN1252", "ISO_8859_5", "ISO_8859_6",   "ISO_8859_7",
    "ISO_8859_8", "WIN1250",       "WIN1253", "WIN1254",    "WIN1255",      "WIN1257",
    "KOI8U",      "SJIS",          "BIG5",    "GBK",        "UHC",          "GB18030",
    "JOHAB",      "SHIFT_JIS_2004"};

// Cleaned alias -> canonical name; tried after the names themselves.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"UNICODE", "UTF8"},     {"ISO88591", "LATIN1"},   {"ISO88592", "LATIN2"},
    {"ISO88593", "LATIN3"},  {"ISO88594", "LATIN4"},   {"ISO88599", "LATIN5"},
    {"ISO885910", "LATIN6"}, {"ISO885913", "LATIN7"},  {"ISO885914", "LATIN8"},
    {"ISO885915", "LATIN9"}, {"ISO885916", "LATIN10"},
};

// LATIN9 bytes that differ from LATIN1, with their characters.
constexpr std::array<std::pair<uint8_t, char32_t>, 8> kLatin9 = {{{0xA4, 0x20AC},
                                                                  {0xA6, 0x0160},
                                                                  {0xA8, 0x0161},
                                                                  {0xB4, 0x017D},
                                                                  {0xB8, 0x017E},
                                                                  {0xBC, 0x0152},
                                                                  {0xBD, 0x0153},
                                                                  {0xBE, 0x0178}}};

// Stands for undecodable bytes. Neither Latin set holds it, so encode fails on malformed UTF-8
// instead of writing a substitute.
constexpr char32_t kReplacement = 0xFFFD;

// The first byte carries the length mark and the top bits, each later byte 0x80 plus six bits:
// 0x20AC gives 0xE2 0x82 0xAC. The value is not checked, so callers must pass a real code point.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length a UTF-8 sequence announces by its first byte (1 for bytes that
// start none).
size_t announced_length(uint8_t b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// One UTF-8 character at `i`: its code point and length, or, when the
// bytes there are not a whole valid character, nothing with `bad` set to
// the length of the longest valid-looking prefix (at least 1).
struct Step {
  std::optional<char32_t> c;
  size_t len;
};

// Needs i < s.size(), because the first byte is read unchecked. The returned length is at least 1,
// which keeps the callers' loops moving.
Step step(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t first = b(0);
  if (first < 0x80) return {first, 1};
  size_t n;
  // Bounds for the second byte only. The narrowed cases refuse overlong forms (after 0xE0 and
  // 0xF0), surrogates (after 0xED) and values above 0x10FFFF (after 0xF4).
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t c;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the invalid
  // case.
  if (first >= 0xC2 && first <= 0xDF) {
    n = 2, c = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    n = 3, c = first & 0x0F;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    n = 4, c = first & 0x07;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    uint8_t x = b(k);
    // The offending byte is not counted, so the caller resumes at it: for 0xE2 0x41 the length is
    // 1 and the 'A' is still read.
    if (x < lo || x > hi) return {std::nullopt, k};
    lo = 0x80, hi = 0xBF;
    c = (c << 6) | (x & 0x3F);
  }
  return {c, n};
}

char32_t latin_char(Kind kind, uint8_t byte) {
  if (kind == Kind::Latin9)
    for (auto [b, c] : kLatin9)
      if (b == byte) return c;
  return byte;
}

std::optional<uint8_t> latin_byte(Kind kind, char32_t c) {
  if (kind == Kind::Latin9) {
    // Every replacement character lies above 0xFF, so meeting a replaced code point first cannot
    // hide a later match. In LATIN9 0x20AC becomes byte 0xA4, while code point 0xA4 has no byte at
    // all.
    for (auto [b, ch] : kLatin9) {
      if (ch == c) return b;
      if (b == c) return std::nullopt;  // a LATIN1 character LATIN9 replaced
    }
  }
  if (c <= 0xFF) return static_cast<uint8_t>(c);
  return std::nullopt;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("0x{:02x}", static_cast<uint8_t>(ch));
  }
  return out;
}

halvern::HalvernError invalid_sequence(std::string_view encoding, std::string_view bytes) {
  return user_error("22021", fmt::format("invalid byte sequence for encoding \"{}\": {}", encoding,
                                         hex_bytes(bytes)));
}

}  // namespace

// Drops everything but ASCII letters and digits, so "iso-8859_1" becomes "ISO88591" and spellings
// differing in case or punctuation compare equal.
std::string clean(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

// The first match wins, in the order of the three tables. "Latin-1" gives LATIN1; "iso-8859-2" is
// known through its alias but not converted, so it fails with 0A000; a name in no table, or one
// that cleans to nothing, fails with 22023.
halvern::Result<std::string> canonical_name(std::string_view value) {
  std::string c = clean(value);
  std::optional<std::string_view> name;
  for (auto n : kConverted)
    if (!name && clean(n) == c) name = n;
  for (auto n : kUnconverted)
    if (!name && clean(n) == c) name = n;
  for (auto [alias, n] : kAliases)
    if (!name && alias == c) name = n;
  if (!name)
    return std::unexpected(user_error(
        "22023", fmt::format("invalid value for parameter \"client_encoding\": \"{}\"", value)));
  // Checked again because an alias can lead to a name from either list.
  for (auto n : kConverted)
    if (n == *name) return std::string(n);
  return std::unexpected(
      user_error("0A000", fmt::format("conversion between {} and UTF8 is not supported", *name)));
}

// Compares exactly, so it expects a name canonical_name returned, or empty for unset. SQL_ASCII
// lands in Other.
Kind kind_of(std::string_view stored) {
  if (stored.empty() || stored == "UTF8") return Kind::Utf8;
  if (stored == "LATIN1") return Kind::Latin1;
  if (stored == "LATIN9") return Kind::Latin9;
  return Kind::Other;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Latin1:
      return "LATIN1";
    case Kind::Latin9:
      return "LATIN9";
    default:
      return "UTF8";
  }
}

// Never fails: each undecodable run becomes one replacement character, so 'a' 0xE2 0x82 'b' gives
// 'a', U+FFFD, 'b'. Kind::Other is read as UTF-8 here too.
std::string decode(Kind kind, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  if (kind == Kind::Latin1 || kind == Kind::Latin9) {
    for (char ch : bytes) put_utf8(out, latin_char(kind, static_cast<uint8_t>(ch)));
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    Step s = step(bytes, i);
    if (s.c)
      out.append(bytes.substr(i, s.len));
    else
      put_utf8(out, kReplacement);
    i += s.len;
  }
  return out;
}

// Refuses NUL in every kind. For the Latin kinds that is the only possible failure, since every
// other byte maps to a character; other kinds must be valid UTF-8 and are returned unchanged.
halvern::Result<std::string> decode_strict(Kind kind, std::string_view bytes) {
  if (kind == Kind::Latin1 || kind == Kind::Latin9) {
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
      return std::unexpected(invalid_sequence(kind_name(kind), bytes.substr(nul, 1)));
    return decode(kind, bytes);
  }
  for (size_t i = 0; i < bytes.size();) {
    // ASCII but NUL, most of a text, needs no decoding.
    if (const auto b = static_cast<uint8_t>(bytes[i]); b != 0 && b < 0x80) {
      ++i;
      continue;
    }
    Step s = step(bytes, i);
    // step accepts NUL as an ordinary character, so it has to be refused here.
    if (!s.c || *s.c == 0) {
      // The message shows as many bytes as the first one announces.
      size_t shown = announced_length(static_cast<uint8_t>(bytes[i]));
      // substr stops at the end of the input, so a character cut off there shows only the bytes
      // present.
      return std::unexpected(invalid_sequence("UTF8", bytes.substr(i, shown)));
    }
    i += s.len;
  }
  return std::string(bytes);
}

// Stops at the first character the target lacks and returns it, with no partial output. Kinds
// other than the Latin ones get the text back unchecked.
std::expected<std::string, char32_t> encode(Kind kind, std::string_view utf8) {
  if (kind != Kind::Latin1 && kind != Kind::Latin9) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    Step s = step(utf8, i);
    char32_t c = s.c.value_or(kReplacement);
    auto byte = latin_byte(kind, c);
    if (!byte) return std::unexpected(c);
    out.push_back(static_cast<char>(*byte));
    i += s.len;
  }
  return out;
}

// Writes the character back as UTF-8 for the message, so a euro sign shows as 0xe2 0x82 0xac.
halvern::HalvernError untranslatable(Kind kind, char32_t c) {
  std::string utf8;
  put_utf8(utf8, c);
  return user_error("22P05", fmt::format("character with byte sequence {} in encoding \"UTF8\" has "
                                         "no equivalent in encoding \"{}\"",
                                         hex_bytes(utf8), kind_name(kind)));
}

}  // namespace morvalen_pgserver::encoding
