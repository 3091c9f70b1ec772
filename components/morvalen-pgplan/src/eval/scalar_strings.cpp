// The text functions of the scalar evaluator, format() and quote_ident.
// Positions and lengths count code points; malformed UTF-8 bytes count as
// one character each so that no input can make a slice split a byte run
// the wrong way.
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/scalar.h"
#include "scalar_internal.h"

namespace morvalen_pgplan::scalar::detail {

using morvalen_core::BsonBinary;
using morvalen_core::BsonValue;

namespace {

// Byte length of the UTF-8 character at s[i] (1 for a malformed byte).
size_t char_len(std::string_view s, size_t i) {
  // The lead byte proposes a length, which holds only if that many bytes remain and each byte
  // after it is a continuation byte (10xxxxxx). With E2 82 at the end of s, E2 proposes 3 but only
  // 2 bytes are left, so E2 counts alone and then 82 does too.
  const auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The characters of s as views into it.
std::vector<std::string_view> chars(std::string_view s) {
  std::vector<std::string_view> out;
  // char_len is at least 1, so the loop always advances, and the views joined in order give back s
  // byte for byte. They point into the caller's buffer, which must outlive the vector.
  for (size_t i = 0; i < s.size();) {
    const size_t n = char_len(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Decodes one non-empty view as cut by chars(). A single byte is returned as its own value,
// malformed or not. For longer views the length picks the lead byte's payload mask, and each
// further byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
char32_t code_point(std::string_view c) {
  const auto b = static_cast<uint8_t>(c[0]);
  if (c.size() == 1) return b;
  char32_t cp = c.size() == 2 ? (b & 0x1F) : c.size() == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < c.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(c[k]) & 0x3F);
  return cp;
}

// The inverse of code_point for whole characters: 0x20AC becomes E2 82 AC. Nothing is checked
// here, so the caller must rule out surrogates and values above 0x10FFFF, as chr does.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The root locale keeps the result independent of the machine's language settings. Case mapping
// can change the length (ß in upper case is SS), so callers can't assume that positions carry
// over.
std::string icu_case(std::string_view s, bool upper) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Upper-cases the first character of each run of letters and digits and lower-cases the rest of
// the run. Any other character is copied and ends the run, so "o'NEIL 2ND" becomes "O'Neil 2nd":
// the 2 starts the last word, which leaves the n in lower case.
std::string initcap(std::string_view s) {
  std::string out;
  bool word_start = true;
  for (std::string_view c : chars(s)) {
    const char32_t cp = code_point(c);
    const bool word =
        (cp < 0x80 && std::isalnum(static_cast<int>(cp))) ||
        (cp >= 0x80 &&
         (u_isUAlphabetic(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp)) ||
          u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE));
    if (word) {
      out += icu_case(c, word_start);
      word_start = false;
    } else {
      out += c;
      word_start = true;
    }
  }
  return out;
}

// Counts above the int4 maximum are capped instead of wrapping to a negative number. Only the
// upper end is checked, as callers pass counts that are zero or more.
BsonValue int4(int64_t n) {
  return BsonValue(static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max())));
}

// set_text is a set of characters, not a prefix or suffix: trimming "ab" from "abbaxab" on both
// sides leaves "x". Comparing whole characters keeps a multi-byte one from being cut in the
// middle, and an empty set removes nothing.
std::string trim(std::string_view s, std::string_view set_text, bool leading, bool trailing) {
  const std::vector<std::string_view> set = chars(set_text);
  auto in_set = [&](std::string_view c) {
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  std::vector<std::string_view> cs = chars(s);
  size_t b = 0, e = cs.size();
  while (leading && b < e && in_set(cs[b])) ++b;
  while (trailing && e > b && in_set(cs[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += cs[i];
  return out;
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which limit was
// crossed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Takes the characters whose 1-based position lies in [start, start + count). Positions before 1
// use up count without giving output: for 'hello' from 0 for 3 the range is [0, 3), so only
// positions 1 and 2 match and the result is "he".
Result<BsonValue> substring(std::string_view name, Args args) {
  if (args.size() < 2 || args.size() > 3) return std::unexpected(arity(name));
  auto start = as_i64(args[1]);
  if (!start) return std::unexpected(arity(name));
  int64_t end = std::numeric_limits<int64_t>::max();
  if (args.size() == 3) {
    auto count = as_i64(args[2]);
    if (!count) return std::unexpected(arity(name));
    if (*count < 0)
      return std::unexpected(Error::invalid_text("negative substring length not allowed"));
    // A plain sum could overflow for a large count. Saturating makes such a range run to the end
    // of the text.
    end = sat_add(*start, *count);
  }
  const std::string s = text(args[0]);
  std::string out;
  int64_t p = 1;
  for (std::string_view c : chars(s)) {
    if (p >= *start && p < end) out += c;
    ++p;
  }
  return BsonValue(std::move(out));
}

// Occurrences of `needle` in `hay`, left to right, without overlap; an
// empty needle matches at every character boundary.
std::vector<size_t> matches(std::string_view hay, std::string_view needle) {
  std::vector<size_t> at;
  if (needle.empty()) {
    for (size_t i = 0; i < hay.size(); i += char_len(hay, i)) at.push_back(i);
    at.push_back(hay.size());
    return at;
  }
  for (size_t i = hay.find(needle); i != std::string_view::npos;
       i = hay.find(needle, i + needle.size()))
    at.push_back(i);
  return at;
}

// Copies the text between matches and puts `to` in place of each match. The matches are found in
// the original text beforehand, so inserted text is not searched again.
Result<BsonValue> replace(Args args) {
  if (args.size() != 3) return std::unexpected(arity("replace"));
  const std::string s = text(args[0]), from = text(args[1]), to = text(args[2]);
  std::string out;
  size_t pos = 0;
  for (size_t at : matches(s, from)) {
    out.append(s, pos, at - pos);
    out += to;
    // Checked after every insertion, so a short input with many matches and a long replacement
    // stops soon after crossing the limit and is not built in full first.
    if (out.size() > kMaxResultBytes) return std::unexpected(too_long());
    pos = at + from.size();
  }
  out.append(s, pos);
  return BsonValue(std::move(out));
}

Result<BsonValue> split_part(Args args) {
  if (args.size() != 3) return std::unexpected(arity("split_part"));
  // An argument that as_i64 can't read becomes 0 and so gets the same error as a position below 1.
  const int64_t n = as_i64(args[2]).value_or(0);
  if (n < 1)
    return std::unexpected(Error::invalid_text("field position must be greater than zero"));
  const std::string s = text(args[0]), delim = text(args[1]);
  std::vector<size_t> at = matches(s, delim);
  // Piece k (1-based) runs from the end of match k-1 to match k.
  if (static_cast<uint64_t>(n) > at.size() + 1) return BsonValue(std::string());
  // For 'a,b,c' and field 2 the matches are at 1 and 3, so the piece runs from 1 + 1 = 2 up to 3,
  // which is "b". The last field has no closing match and runs to the end of the text.
  const size_t begin = n == 1 ? 0 : at[n - 2] + delim.size();
  const size_t end = static_cast<size_t>(n) <= at.size() ? at[n - 1] : s.size();
  return BsonValue(s.substr(begin, end - begin));
}

// Zero, surrogates (D800 to DFFF) and values above 10FFFF are refused before the cast, which is
// what lets utf8 encode without checks of its own.
Result<BsonValue> chr(Args args) {
  if (args.size() != 1) return std::unexpected(arity("chr"));
  auto n = as_i64(args[0]);
  if (!n) return std::unexpected(arity("chr"));
  if (*n < 1 || *n > 0x10FFFF || (*n >= 0xD800 && *n <= 0xDFFF))
    return std::unexpected(
        Error::invalid_text(fmt::format("requested character too large for encoding: {}", *n)));
  return BsonValue(utf8(static_cast<char32_t>(*n)));
}

// RFC 1321, with its constant table derived from sin() as the standard does.
std::string md5(std::string_view message) {
  std::array<uint32_t, 64> k{};
  for (int i = 0; i < 64; ++i)
    k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
  static constexpr std::array<uint32_t, 64> shift = {
      7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
      14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
      4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
  std::string m(message);
  const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  // Padding adds one 0x80 byte, then zeros until 8 bytes are missing from a full block, then the
  // bit length with its low byte first. A 3-byte message fills one 64-byte block; a 56-byte
  // message no longer leaves room for the length and takes two.
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 0; i < 8; ++i) m += static_cast<char>((bits >> (8 * i)) & 0xFF);
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Words are put together from bytes with the lowest first, so the result does not depend on
      // the byte order of the machine.
      for (int b = 0; b < 4; ++b)
        w[i] |= static_cast<uint32_t>(static_cast<uint8_t>(m[off + 4 * i + b])) << (8 * b);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16)
        f = (b & c) | (~b & d), g = i;
      else if (i < 32)
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      else if (i < 48)
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      else
        f = c ^ (b | ~d), g = (7 * i) % 16;
      // The old d is saved because the next lines shift the four registers along by one, and a
      // must receive d's value from before the step. x reads a, f and w[g] before a and b change.
      const uint32_t t = d;
      d = c;
      c = b;
      const uint32_t x = a + f + k[i] + w[g];
      b = b + ((x << shift[i]) | (x >> (32 - shift[i])));
      a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::string out;
  // Each state word is printed lowest byte first, matching the way the input words were read. This
  // gives 32 lower-case hex digits.
  for (uint32_t v : h)
    for (int b = 0; b < 4; ++b) out += fmt::format("{:02x}", (v >> (8 * b)) & 0xFF);
  return out;
}

// Binary values are measured on their raw bytes, not on their text form, whose length can differ.
size_t byte_count(const BsonValue& v) {
  if (const auto* b = v.get_if<BsonBinary>()) return b->bytes.size();
  return text(v).size();
}

// is_string_function accepts exactly these names, and string_function must have a branch for each.
// A name added only here would, with two arguments, run through to the starts_with case at the
// end.
constexpr std::array<std::string_view, 28> kStringNames = {
    "upper",        "lower",      "initcap",   "length",     "char_length", "character_length",
    "octet_length", "bit_length", "btrim",     "trim",       "ltrim",       "rtrim",
    "substr",       "substring",  "left",      "right",      "replace",     "repeat",
    "reverse",      "strpos",     "position",  "split_part", "starts_with", "ascii",
    "chr",          "concat",     "concat_ws", "md5"};

// The caller has checked the name and that there is one argument. A name that none of the tests
// match is taken to be md5, so a new function needs its own test above the last line.
Result<BsonValue> one_arg(std::string_view name, Args args) {
  const std::string s = text(args[0]);
  if (name == "upper") return BsonValue(icu_case(s, true));
  if (name == "lower") return BsonValue(icu_case(s, false));
  if (name == "initcap") return BsonValue(initcap(s));
  if (name == "length" || name == "char_length" || name == "character_length") {
    if (const auto* b = args[0].get_if<BsonBinary>())
      return int4(static_cast<int64_t>(b->bytes.size()));
    return int4(static_cast<int64_t>(chars(s).size()));
  }
  if (name == "octet_length") return int4(static_cast<int64_t>(byte_count(args[0])));
  if (name == "bit_length") return int4(static_cast<int64_t>(byte_count(args[0])) * 8);
  if (name == "reverse") {
    std::vector<std::string_view> cs = chars(s);
    std::string out;
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
    return BsonValue(std::move(out));
  }
  if (name == "ascii") return int4(s.empty() ? 0 : static_cast<int64_t>(code_point(chars(s)[0])));
  return BsonValue(md5(s));
}

}  // namespace

bool is_string_function(std::string_view name) {
  return std::find(kStringNames.begin(), kStringNames.end(), name) != kStringNames.end();
}

// Functions with a variable or special argument count are handled first and check it themselves.
// From the general two-argument check on, only left, right, repeat, strpos, position and
// starts_with remain, and args[1] may be read freely.
Result<BsonValue> string_function(std::string_view name, Args args) {
  if (name == "concat") {
    std::string out;
    for (const BsonValue& v : args)
      if (!v.is_null()) out += text(v);
    return BsonValue(std::move(out));
  }
  if (name == "concat_ws") {
    if (args.empty()) return std::unexpected(arity(name));
    // A null separator makes the whole result null, while null values after it are skipped
    // together with their separator: ',', 'a', NULL, 'b' gives "a,b".
    if (args[0].is_null()) return BsonValue();
    const std::string sep = text(args[0]);
    std::string out;
    bool first = true;
    for (const BsonValue& v : args.subspan(1)) {
      // The `first` flag, not an empty `out`, decides about the separator, so an empty string as
      // first value still gets one after it: ',', '', 'a' gives ",a".
      if (v.is_null()) continue;
      if (!first) out += sep;
      out += text(v);
      first = false;
    }
    return BsonValue(std::move(out));
  }
  if (name == "upper" || name == "lower" || name == "initcap" || name == "length" ||
      name == "char_length" || name == "character_length" || name == "octet_length" ||
      name == "bit_length" || name == "reverse" || name == "ascii" || name == "md5") {
    if (args.size() != 1) return std::unexpected(arity(name));
    return one_arg(name, args);
  }
  if (name == "chr") return chr(args);
  if (name == "btrim" || name == "trim" || name == "ltrim" || name == "rtrim") {
    if (args.empty() || args.size() > 2) return std::unexpected(arity(name));
    const std::string set = args.size() == 2 ? text(args[1]) : std::string(" ");
    // Each one-sided name switches off the other side, and btrim and trim keep both. The temporary
    // text lives until trim returns its own string, so the views inside trim stay valid.
    return BsonValue(trim(text(args[0]), set, name != "rtrim", name != "ltrim"));
  }
  if (name == "substr" || name == "substring") return substring(name, args);
  if (name == "replace") return replace(args);
  if (name == "split_part") return split_part(args);
  if (args.size() != 2) return std::unexpected(arity(name));
  const std::string s = text(args[0]);
  if (name == "left" || name == "right") {
    const int64_t n = as_i64(args[1]).value_or(0);
    std::vector<std::string_view> cs = chars(s);
    const int64_t len = static_cast<int64_t>(cs.size());
    // m is the number of characters kept. A negative n drops that many from the far end: for
    // 'abcde' and -2, m is 3, so left gives "abc" and right, starting at 5 - 3 = 2, gives "cde".
    // Limiting n to -len first keeps the sum in range.
    const int64_t m = n >= 0 ? std::min(n, len) : std::max<int64_t>(0, len + std::max(n, -len));
    std::string out;
    const int64_t from = name == "left" ? 0 : len - m;
    for (int64_t i = from; i < from + m; ++i) out += cs[i];
    return BsonValue(std::move(out));
  }
  if (name == "repeat") {
    const int64_t n = as_i64(args[1]).value_or(0);
    if (n <= 0 || s.empty()) return BsonValue(std::string());
    // Dividing the limit avoids a product that could overflow. The empty string has returned
    // above, so the divisor is not zero, and reserve gets a size within the limit.
    if (static_cast<uint64_t>(n) > kMaxResultBytes / s.size()) return std::unexpected(too_long());
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return BsonValue(std::move(out));
  }
  if (name == "strpos" || name == "position") {
    const std::string needle = text(args[1]);
    // The search works on bytes, so the hit is turned into a character position by counting the
    // characters before it. In 'héllo' the first l is at byte 3, after two characters, which gives
    // 3. An empty needle is found at 0 and gives 1.
    const size_t at = s.find(needle);
    if (at == std::string::npos) return int4(0);
    return int4(static_cast<int64_t>(chars(std::string_view(s).substr(0, at)).size()) + 1);
  }
  // starts_with
  const std::string prefix = text(args[1]);
  return BsonValue(s.starts_with(prefix));
}

// ---- format and quote_ident -----------------------------------------------

Result<BsonValue> quote_ident_function(Args args) {
  if (args.size() != 1) return std::unexpected(arity("quote_ident"));
  return BsonValue(quote_identifier(text(args[0])));
}

namespace {

constexpr std::string_view kUnterminated = "unterminated format() type specifier";

// Quotes and backslashes are doubled. A backslash also needs the E prefix, under which the doubled
// one reads as a single backslash whatever the server's string settings: it's becomes 'it''s' and
// a\b becomes E'a\\b'.
std::string quote_literal(std::string_view s) {
  std::string body;
  bool backslash = false;
  for (char c : s) {
    if (c == '\'') body += '\'';
    if (c == '\\') {
      body += '\\';
      backslash = true;
    }
    body += c;
  }
  return (backslash ? "E'" : "'") + body + "'";
}

}  // namespace

// Walks the format string byte by byte, copying literal text and replacing each specifier with an
// argument. `values` leaves out the format string itself, so position 1 in a specifier is
// values[0]. A null format gives null.
Result<BsonValue> format_function(Args args) {
  if (args.empty()) return std::unexpected(arity("format"));
  if (args[0].is_null()) return BsonValue();
  const std::string f = text(args[0]);
  const Args values = args.subspan(1);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size())
      return std::unexpected(Error::invalid_parameter(std::string(kUnterminated)));
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    size_t index;
    if (f[i] >= '0' && f[i] <= '9') {
      uint64_t n = 0;
      bool overflow = false;
      // All digits are read even after an overflow, so that the character behind them can be
      // checked. Digits without a following $ would be a field width, which is reported as
      // unsupported.
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        overflow |= __builtin_mul_overflow(n, uint64_t{10}, &n) ||
                    __builtin_add_overflow(n, static_cast<uint64_t>(f[i] - '0'), &n);
        ++i;
      }
      if (i >= f.size() || f[i] != '$')
        return std::unexpected(Error::unsupported("a format() field width"));
      if (n == 0 || overflow)
        return std::unexpected(Error::invalid_parameter(
            "format specifies argument 0, but arguments are numbered from 1"));
      if (++i >= f.size())
        return std::unexpected(Error::invalid_parameter(std::string(kUnterminated)));
      index = n - 1;
      // A position beyond the arguments is set to values.size(), which the check below refuses as
      // too few arguments.
      if (n > values.size()) index = values.size();
    } else {
      index = next++;
    }
    if (index >= values.size())
      return std::unexpected(Error::invalid_parameter("too few arguments for format()"));
    const BsonValue& v = values[index];
    switch (f[i]) {
      case 's':
        if (!v.is_null()) out += text(v);
        break;
      case 'I':
        if (v.is_null())
          return std::unexpected(Error::null_value_not_allowed(
              "null values cannot be formatted as an SQL identifier"));
        out += quote_identifier(text(v));
        break;
      case 'L':
        out += v.is_null() ? std::string("NULL") : quote_literal(text(v));
        break;
      default:
        return std::unexpected(
            Error::invalid_parameter(fmt::format("unrecognized format() type specifier \"{}\"",
                                                 std::string_view(f).substr(i, char_len(f, i)))));
    }
    // Checked after each inserted argument, since repeated use of one long argument can make the
    // result far larger than the input.
    if (out.size() > kMaxResultBytes) return std::unexpected(too_long());
  }
  return BsonValue(std::move(out));
}

}  // namespace morvalen_pgplan::scalar::detail
