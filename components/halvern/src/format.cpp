// Text renderings of the protocol layer: options, floats, byte strings and
// array-element quoting.
#include "halvern/types/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace halvern::types::format {
namespace {

// A fixed set of six characters, independent of the locale, unlike std::isspace. Both option
// trimming and array quoting rely on it.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unicode white space as UTF-8 sequences, beyond the ASCII ones.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Strips one character per pass from the front, then from the back, until a pass removes nothing.
// Besides the listed spaces it drops the control characters 1C to 1F. The result is a view into
// the input.
std::string_view trim_unicode(std::string_view s) {
  for (bool moved = true; moved && !s.empty();) {
    moved = false;
    if (is_space(s.front()) || s.front() == '\x1c' || s.front() == '\x1d' || s.front() == '\x1e' ||
        s.front() == '\x1f') {
      s.remove_prefix(1);
      moved = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        moved = true;
        break;
      }
    }
  }
  for (bool moved = true; moved && !s.empty();) {
    moved = false;
    if (is_space(s.back()) || s.back() == '\x1c' || s.back() == '\x1d' || s.back() == '\x1e' ||
        s.back() == '\x1f') {
      s.remove_suffix(1);
      moved = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        moved = true;
        break;
      }
    }
  }
  return s;
}

// The shortest round-trip digits of `v` (> 0) and kk, the exponent with
// v = 0.d1d2...dn * 10^kk.
template <typename F>
void shortest_digits(F v, std::string& digits, int& kk) {
  // Without a precision, to_chars writes the fewest digits that read back as the same value of
  // type F. A float must therefore arrive as a float: widened to double, 0.1f would need many more
  // digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, end - buf);
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view ex = s.substr(e + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents from 0 up.
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  // 150 is written as 1.5e+02, giving the digits 15 and kk = 3, as 0.15 * 10^3.
  kk = exp10 + 1;
}

// The shortest text under the layout rules; `limit` is the largest kk
// written in fixed notation, `low` the bound kk must exceed for 0.000ddd.
template <typename F>
std::string format_shortest(F v, int limit, int low) {
  std::string out;
  // The sign is taken off first because shortest_digits would otherwise put the minus among the
  // digits.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  std::string digits;
  int kk = 0;
  shortest_digits(v, digits, kk);
  const int n = static_cast<int>(digits.size());
  if (kk > 0 && kk <= limit) {
    // Digits 15 with kk = 3 are padded to 150.0, while 12345 with kk = 3 is split into 123.45.
    if (n <= kk) {
      out += digits;
      out.append(static_cast<size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(kk));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(kk));
    }
  } else if (kk > low && kk <= 0) {
    // 0.00015 has the digits 15 and kk = -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // One digit stands before the point here, hence kk - 1. The exponent has no plus sign or
    // padding: 1e20 as a double has kk = 21, above the limit of 16, and is written 1e20.
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// NaN, infinities and zero, which every setting writes alike.
template <typename F>
bool format_special(F v, std::string& out) {
  // Must run before the other formatters, since the logarithm of zero is not finite. Negative zero
  // compares equal to 0 and loses its sign.
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v > 0 ? "inf" : "-inf";
  } else if (v == 0) {
    out = "0";
  } else {
    return false;
  }
  return true;
}

}  // namespace

const std::shared_ptr<const FormatOptions>& FormatOptions::shared_default() {
  static const std::shared_ptr<const FormatOptions> kDefault =
      std::make_shared<const FormatOptions>();
  return kDefault;
}

Result<ByteaOutput> ByteaOutput::try_from(std::string_view text) {
  // Case and surrounding white space do not matter, so " HEX " is accepted. The error quotes the
  // text as it was given.
  std::string lower(trim_unicode(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "hex") return ByteaOutput{Kind::Hex};
  if (lower == "escape") return ByteaOutput{Kind::Escape};
  return std::unexpected(HalvernError::invalid_option_value(std::string(text)));
}

std::string ExtraFloatDigits::format_f32(float v) const {
  std::string out;
  if (format_special(v, out)) return out;
  // Any positive setting selects the shortest form; its size makes no difference.
  if (value > 0) return format_shortest(v, 13, -6);
  // Zero gives 6 digits, -2 gives 4, and -6 or less gives 0. The inner bound keeps the count
  // within 0 to 6, so the cast to uint8_t loses nothing.
  const int count = std::max(6 + std::max<int>(value, -6), 0);
  return float_digits::format_with_significant_digits(static_cast<uint8_t>(count),
                                                      static_cast<double>(v));
}

std::string ExtraFloatDigits::format_f64(double v) const {
  std::string out;
  if (format_special(v, out)) return out;
  if (value > 0) return format_shortest(v, 16, -5);
  // The same rule for a double, starting from 15 digits and reaching 0 at -15.
  const int count = std::max(15 + std::max<int>(value, -15), 0);
  return float_digits::format_with_significant_digits(static_cast<uint8_t>(count), v);
}

namespace float_digits {

std::string format_with_significant_digits(uint8_t digits, double value) {
  // Fixed notation of a double needs at most 309 integer digits, and the
  // decimals here stay below 360.
  char buf[1024];
  if (digits == 0) {
    // Rounding first takes halves away from zero, so 2.5 becomes 3; to_chars alone would write 2.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::round(value), std::chars_format::fixed, 0);
    return std::string(buf, end);
  }
  // The value must be finite and not zero for the logarithm to be usable; format_special sees to
  // that for the callers above.
  const double ax = std::fabs(value);
  const int m = static_cast<int>(std::floor(std::log10(ax)));
  // 123.456 with 5 digits has m = 2 and gets 2 decimals, 123.46. 0.00123456 with 3 digits has m =
  // -3 and gets 5, 0.00123. A number with more integer digits than asked for keeps them all.
  const int decimals = m >= 0 ? std::max(digits - 1 - m, 0) : digits - 1 - m;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, decimals);
  std::string out(buf, end);
  // Only zeros behind a point may go; without this test 100 would shrink to 1.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (value < 0) out.insert(out.begin(), '-');
  return out;
}

}  // namespace float_digits
}  // namespace halvern::types::format

namespace halvern::types::to_sql_text {
namespace {

void append_escaped_element(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_bytea(std::span<const uint8_t> bytes, format::ByteaOutput output, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (output.kind == format::ByteaOutput::Kind::Hex) {
    // Two characters for the prefix and two for each byte.
    out.reserve(out.size() + 2 + 2 * bytes.size());
    out += "\\x";
    for (uint8_t b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    return;
  }
  for (uint8_t b : bytes) {
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 32 && b <= 126) {
      out.push_back(static_cast<char>(b));
    } else {
      // Other bytes become a backslash and three octal digits, so 0xFF is written \377 and 0 is
      // written \000.
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    }
  }
}

}  // namespace

bool needs_array_quotes(std::string_view element) {
  // Without quotes an empty element would leave nothing between its delimiters.
  if (element.empty()) return true;
  for (char c : element) {
    if (c == '"' || c == '{' || c == '}' || c == ',' || c == '\\' ||
        format::is_space(static_cast<unsigned char>(c))) {
      return true;
    }
  }
  // A bare NULL in any letter case stands for a missing element in an array literal, so that word
  // needs quotes as text. The size test also keeps std::equal from reading past "null".
  if (element.size() != 4) return false;
  return std::equal(element.begin(), element.end(), "null", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

Result<bool> to_sql_text(std::string_view text, const Type& type, std::string& out,
                         const FormatOptions&) {
  // For an array type the text is treated as one element; the braces and commas are not written
  // here.
  if (type.is_array() && needs_array_quotes(text)) {
    append_escaped_element(text, out);
  } else {
    out += text;
  }
  return false;
}

Result<bool> to_sql_text(std::span<const uint8_t> bytes, const Type& type, std::string& out,
                         const FormatOptions& options) {
  // Parsed before anything is appended, so a bad option leaves out unchanged.
  auto output = format::ByteaOutput::try_from(options.bytea_output);
  if (!output) return std::unexpected(std::move(output.error()));
  if (!type.is_array()) {
    append_bytea(bytes, *output, out);
    return false;
  }
  // Rendered apart because its backslashes must be escaped again inside the quotes: the byte 01 is
  // \x01 in hex form and "\\x01" as an element.
  std::string element;
  append_bytea(bytes, *output, element);
  out.push_back('"');
  for (char c : element) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return false;
}

Result<bool> to_sql_text(float value, const Type&, std::string& out, const FormatOptions& options) {
  // The value stays a float up to format_f32, whose shortest form depends on that type.
  out += format::ExtraFloatDigits{options.extra_float_digits}.format_f32(value);
  return false;
}

Result<bool> to_sql_text(double value, const Type&, std::string& out,
                         const FormatOptions& options) {
  out += format::ExtraFloatDigits{options.extra_float_digits}.format_f64(value);
  return false;
}

}  // namespace halvern::types::to_sql_text
