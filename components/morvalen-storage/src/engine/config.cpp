/*
 * Builds the configuration strings for the storage engine's connection and tables, and turns size
 * texts into byte counts. size_text_bytes is the strict parser behind every size: it validates the
 * two sizes wt_config splices in, and parse_cache_bytes tries it first, going on to a looser
 * floating-point reading only when it refuses. A bad size makes wt_config return an error, while
 * parse_cache_bytes and spill_budget_bytes fall back to a default. Extra settings from the
 * environment are read at each call and appended after the built-in ones.
 */
#include "morvalen_storage/config.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "morvalen_core/bson.h"
#include "morvalen_core/spill.h"
#include "morvalen_wt/text.h"

namespace morvalen_storage {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t cp = 0;
    if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
      // Joins the payload bits of a three-byte sequence: E2 80 83 gives 0x2000 | 0 | 3 = U+2003,
      // inside the range tested below. Lead bytes other than E1 to E3 leave cp at 0, which matches
      // none of the listed code points.
      cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    }
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

// Length of the white-space character ending `s`, or 0.
size_t white_space_before_end(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The suffix must be white space from end to end. For "a b" the two-byte suffix " b" gives 1,
    // not 2, so the letter is kept.
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  while (size_t n = white_space_before_end(s)) s.remove_suffix(n);
  // A view into the caller's text, valid only as long as that text is.
  return s;
}

// A set environment variable holding valid UTF-8.
std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !morvalen_core::is_valid_utf8(value)) return std::nullopt;
  // Points into the process environment, so callers copy or parse it at once, before a later
  // setenv could invalidate it. A variable that is set but empty gives an empty view, not nullopt.
  return std::string_view(value);
}

// Whether `s` is a decimal floating-point number: optional sign, then
// digits with an optional fraction and exponent, or inf/infinity/nan in any
// letter case.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (digit(i)) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark must be followed by a digit, so "1e" and "1e+" are refused.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// A double as an unsigned 64-bit count: saturating above the maximum,
// truncating toward zero, and 0 for negatives and NaN.
uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The literal is 2^64, which a double holds exactly, unlike UINT64_MAX. Casting a value this
  // large to uint64_t would be undefined, so it is caught before the cast.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

// Both sizes are checked before they are spliced in, because a text with a comma, such as
// "1G,log=(enabled=false)", would otherwise add settings of its own.
std::expected<std::string, StorageError> wt_config(std::string_view cache_size,
                                                   uint32_t session_max, bool sync_on_commit,
                                                   std::string_view log_file_max) {
  constexpr std::string_view kExpected =
      "expected a whole number with an optional unit K, M, G, T or P (for example 4G or 128MB)";
  if (!is_size_text(cache_size)) {
    return std::unexpected(StorageError::internal(fmt::format(
        "invalid cache size {}: {}", morvalen_wt::debug_quoted(cache_size), kExpected)));
  }
  if (!is_size_text(log_file_max)) {
    return std::unexpected(StorageError::internal(fmt::format(
        "invalid log file maximum {}: {}", morvalen_wt::debug_quoted(log_file_max), kExpected)));
  }
  std::string config = fmt::format(
      "create,session_max={},cache_size={},eviction=(threads_min=4,threads_max=4),"
      "log=(enabled=true,file_max={},prealloc=false),transaction_sync=(enabled={},method=fsync)",
      session_max, cache_size, log_file_max, sync_on_commit ? "true" : "false");
  // The operator's own raw engine settings.
  if (auto extra = utf8_env("MORVALEN_WT_CONFIG_EXTRA")) {
    std::string_view trimmed = trim(*extra);
    // A variable holding only white space must not leave a dangling comma.
    if (!trimmed.empty()) {
      config.push_back(',');
      config.append(trimmed);
    }
  }
  return config;
}

// The caller's format string comes first and decides the key and value layout. Unlike in
// wt_config, the extra text is appended untrimmed.
std::string data_table_cfg(std::string_view format, bool nonlogged) {
  std::string config(format);
  if (nonlogged) config.append(",log=(enabled=false)");
  if (auto extra = utf8_env("MORVALEN_DATA_TABLE_EXTRA"); extra && !extra->empty()) {
    config.push_back(',');
    config.append(*extra);
  }
  return config;
}

std::string oplog_table_cfg(bool nonlogged) {
  std::string config =
      "key_format=q,value_format=u,block_compressor=lz4,split_pct=100,leaf_page_max=128KB";
  if (nonlogged) config.append(",log=(enabled=false)");
  if (auto extra = utf8_env("MORVALEN_OPLOG_TABLE_EXTRA"); extra && !extra->empty()) {
    config.push_back(',');
    config.append(*extra);
  }
  return config;
}

// Reads the value after cache_size= up to the next comma. "256MB" is settled by the exact parser
// as 268435456. "1.5G" is refused there because of its fraction, so it takes the floating-point
// path: 1.5 * 1073741824 = 1610612736. A missing key or an unreadable number gives
// kDefaultCacheBytes.
uint64_t parse_cache_bytes(std::string_view config) {
  constexpr std::string_view kKey = "cache_size=";
  size_t at = config.find(kKey);
  if (at == std::string_view::npos) return kDefaultCacheBytes;
  std::string_view value = config.substr(at + kKey.size());
  // Without a comma find returns npos, and substr then takes the rest of the string.
  value = trim(value.substr(0, value.find(',')));
  // A size the engine takes ("256MB", "2GB" among them) is the cache it
  // gets: a budget worked out from any other figure lets one transaction
  // outgrow the cache, and every thread then waits on eviction for good.
  if (auto exact = size_text_bytes(value)) return *exact;

  double multiplier = 1;
  if (!value.empty()) {
    switch (value.back()) {
      case 'K':
      case 'k':
        multiplier = 1024.0;
        break;
      case 'M':
      case 'm':
        multiplier = 1048576.0;
        break;
      case 'G':
      case 'g':
        multiplier = 1073741824.0;
        break;
      case 'T':
      case 't':
        multiplier = 1099511627776.0;
        break;
    }
    // A multiplier still at 1 means no unit was recognised, so the last character belongs to the
    // number and stays.
    if (multiplier != 1) value.remove_suffix(1);
  }
  if (!is_float_text(value)) return kDefaultCacheBytes;
  std::string_view digits = value;
  // std::from_chars takes a leading minus but not a leading plus.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (end != digits.data() + digits.size()) return kDefaultCacheBytes;
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double: a negative exponent is a number too small to count,
    // anything else saturates like any other large product.
    size_t e = digits.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    number = tiny ? 0 : (digits.starts_with('-') ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return kDefaultCacheBytes;
  }
  return to_u64_saturating(number * multiplier);
}

// The budget is 0.2 * 0.75, or 15 percent, of the cache, rounded down: 1073741824 bytes give
// 161061273.
uint64_t txn_byte_budget(uint64_t cache_bytes) {
  double budget = static_cast<double>(cache_bytes) * 0.2;
  budget = budget * 0.75;
  return to_u64_saturating(budget);
}

// Accepts digits, then an optional unit, then an optional B, in either letter case and with
// nothing before, between or after. Units are powers of 1024, so "4G" is 4 << 30 = 4294967296 and
// "512B" is 512. Signs, spaces and fractions give nullopt.
std::optional<uint64_t> size_text_bytes(std::string_view text) {
  size_t i = 0;
  uint64_t value = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kMax) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  int shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      case 't':
      case 'T':
        shift = 40;
        break;
      case 'p':
      case 'P':
        shift = 50;
        break;
      default:
        break;
    }
    if (shift != 0) ++i;
  }
  if (i < text.size() && (text[i] == 'b' || text[i] == 'B')) ++i;
  // The limit is shifted down instead of the value up, so the test itself cannot overflow. For P
  // the limit is 8191: "8191P" passes, while "8192P" would be 2^63, one past the signed maximum.
  if (i != text.size() || value > (kMax >> shift)) return std::nullopt;
  return value << shift;
}

bool is_size_text(std::string_view text) { return size_text_bytes(text).has_value(); }

// An explicit option wins, even when it is 0. After that comes the environment variable, and a
// text that does not parse falls back to the default without an error.
uint64_t spill_budget_bytes(std::optional<uint64_t> option) {
  if (option) return *option;
  auto text = utf8_env("MORVALEN_SPILL_BUDGET");
  if (!text) return morvalen_core::spill::kDefaultBudgetBytes;
  return size_text_bytes(trim(*text)).value_or(morvalen_core::spill::kDefaultBudgetBytes);
}

}  // namespace morvalen_storage
