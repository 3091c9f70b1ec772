// String operators and substring search: concatenation, case mapping,
// trimming, splitting, replacing, comparing, lengths, substrings and index
// search, in bytes or in code points.
#include "morvalen_core/expressions_strings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "morvalen_core/expressions_dates.h"

namespace morvalen_core::expressions {
namespace {

// Shorthand for the failure that, unlike Fallback::mongo, takes no error code and no message. The
// operators return it for malformed arguments and for cases they do not settle here.
Fallback bare() { return Fallback::bare(); }

constexpr std::string_view kConcatWrongType = "$concat only supports strings, not {}";
constexpr std::string_view kStrLenBytesWrongType =
    "$strLenBytes requires a string argument, found: {}";
constexpr std::string_view kStrLenCpWrongType = "$strLenCP requires a string argument, found: {}";
constexpr std::string_view kSplitFirst =
    "$split requires an expression that evaluates to a string as a first argument, found: {}";
constexpr std::string_view kSplitSecond =
    "$split requires an expression that evaluates to a string as a second argument, found: {}";
constexpr std::string_view kSplitEmpty = "$split requires a non-empty separator";
constexpr std::string_view kSubstrCpStartBool =
    "$substrCP: starting index must be a numeric type (is BSON type bool)";
// Ends in a blank because op_substr_cp appends the offending double to it, as it does for the
// matching length message.
constexpr std::string_view kSubstrCpStartNotIntegral =
    "$substrCP: starting index cannot be represented as a 32-bit integral value: ";
constexpr std::string_view kSubstrCpLengthBool =
    "$substrCP: length must be a numeric type (is BSON type bool)";
constexpr std::string_view kSubstrCpLengthNotIntegral =
    "$substrCP: length cannot be represented as a 32-bit integral value: ";
constexpr std::string_view kSubstrCpLengthNegative =
    "$substrCP: length must be a nonnegative integer.";
constexpr std::string_view kSubstrCpStartNegative =
    "$substrCP: the starting index must be nonnegative integer.";

// Characters that `$trim` removes when no `chars` are given.
constexpr char32_t kDefaultTrimSet[] = {
    0x0000, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x00A0, 0x1680, 0x2000,
    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
};

// Largest text an operator builds: what one document can hold.
constexpr size_t kMaxResultBytes = static_cast<size_t>(kMaxBsonObjectSize);

// Continuation bytes have the bit form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3
// gives 0xC0. The parameter is unsigned so that a plain char above 0x7F converts to its byte value
// first.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether every byte is ASCII, eight at a time: then bytes are code points.
bool all_ascii(std::string_view s) {
  size_t i = 0;
  // The bound i + 8 <= size keeps the eight-byte read inside the text; the loop after it handles
  // the up to seven bytes left over.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy rather than a pointer cast, since the text may start at an unaligned address. Byte
    // order does not matter, because the mask tests the top bit of each of the eight bytes alike.
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) return false;
  }
  return true;
}

// The code points of well-formed UTF-8 (the caller has checked it).
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so push_back does not
  // reallocate.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, and the bytes after it are read without a
    // bounds check. A truncated text would be read past its end, hence the need for valid_utf8
    // beforehand.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Every code point has exactly one byte that is not a continuation byte, so counting those counts
// characters. This holds only for well-formed text; callers check that first.
size_t count_code_points(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// Byte offset of code point `index` (clamped to the end) in well-formed UTF-8.
size_t byte_offset_of(std::string_view s, int64_t index) {
  size_t i = 0;
  for (int64_t seen = 0; i < s.size(); ++i) {
    // Only the first byte of a character advances the count, so the result is a character
    // boundary. In "héllo" code point 2 is the first l, at byte 3, because é takes bytes 1 and 2.
    if (!is_continuation(s[i])) {
      if (seen == index) return i;
      ++seen;
    }
  }
  return s.size();
}

// The kinds that case mapping, comparison and substrings turn into text.
bool is_text_kind(const BsonValue& v) {
  // This list must agree with the cases of coerce_to_string: a kind added only here would reach
  // that function's default and lose the 16007 error.
  switch (v.type()) {
    case BsonType::kDouble:
    case BsonType::kString:
    case BsonType::kNull:
    case BsonType::kJavaScript:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kTimestamp:
    case BsonType::kDateTime:
    case BsonType::kDecimal128:
    case BsonType::kUndefined:
      return true;
    default:
      return false;
  }
}

Fallback not_text_error(const BsonValue& v) {
  return Fallback::mongo(16007, std::string("can't convert from BSON type ") +
                                    bson_type_label(v.type()) + " to String");
}

// The text of an operand of the case, comparison and substring operators.
Result<std::string> text_of(BsonValue&& v) {
  // A string is moved out instead of copied, so the caller's value must not be read as text
  // afterwards. Null is a text kind too and becomes the empty string.
  if (v.is_string()) return std::move(v.as_string());
  if (!is_text_kind(v)) return std::unexpected(not_text_error(v));
  return coerce_to_string(v);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t saturating_trunc(double d) {
  // The bound is 2^63, which a double holds exactly, unlike the largest int64. Casting a double
  // outside the int64 range is undefined, so both ends are cut off first. NaN would pass both
  // tests; callers must rule it out with isfinite.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Result<BsonValue> to_case(const BsonValue& arg, const EvalContext& ctx, bool upper) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  auto text = text_of(std::move(*v));
  if (!text) return std::unexpected(text.error());
  // Only ASCII letters change. The bytes of a multi-byte character lie outside both ranges, so
  // they are left alone and no UTF-8 check is needed: "é" stays as it is in either direction.
  for (char& c : *text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return BsonValue(std::move(*text));
}

// mode 0 both ends, 1 the start, 2 the end.
Result<BsonValue> trim(const BsonValue& arg, const EvalContext& ctx, int mode) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& d = arg.as_document();
  const BsonValue* input_expr = d.get("input");
  if (input_expr == nullptr) return std::unexpected(bare());
  auto input = eval(*input_expr, ctx);
  if (!input) return input;
  // A null input decides the result before `chars` is evaluated, so an error in `chars` does not
  // show in that case.
  if (input->is_null()) return BsonValue();
  if (!input->is_string()) return std::unexpected(bare());
  std::u32string set;
  if (const BsonValue* chars_expr = d.get("chars")) {
    auto chars = eval(*chars_expr, ctx);
    if (!chars) return chars;
    if (chars->is_null()) return BsonValue();
    if (!chars->is_string()) return std::unexpected(bare());
    if (!valid_utf8(chars->as_string())) return std::unexpected(bare());
    // The set is held as code points, not bytes. Compared by bytes, trimming é (C3 A9) would also
    // strip the C3 from è (C3 A8) and leave a broken character. An empty `chars` gives an empty
    // set, and nothing is trimmed.
    set = decode_utf8(chars->as_string());
  } else {
    set.assign(std::begin(kDefaultTrimSet), std::end(kDefaultTrimSet));
  }
  const std::string& s = input->as_string();
  if (!valid_utf8(s)) return std::unexpected(bare());
  const std::u32string cps = decode_utf8(s);
  const auto in_set = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  // The kept part is the half-open range [first, last) of code points. For "  ab " with both ends
  // trimmed, first becomes 2 and last 4, which leaves "ab". If every character is in the set, the
  // two meet and the result is empty.
  size_t first = 0;
  size_t last = cps.size();
  if (mode != 2) {
    while (first < last && in_set(cps[first])) ++first;
  }
  if (mode != 1) {
    while (last > first && in_set(cps[last - 1])) --last;
  }
  // Positions found in the decoded text are turned back into byte offsets, so the result is cut
  // from the original bytes and need not be encoded again.
  const size_t begin = byte_offset_of(s, static_cast<int64_t>(first));
  const size_t end = byte_offset_of(s, static_cast<int64_t>(last));
  return BsonValue(s.substr(begin, end - begin));
}

Result<BsonValue> replace(const BsonValue& arg, const EvalContext& ctx, bool all) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& d = arg.as_document();
  const BsonValue* exprs[] = {d.get("input"), d.get("find"), d.get("replacement")};
  BsonValue values[3];
  // All three fields must be present before any of them is evaluated, so a missing field wins over
  // an evaluation error in another.
  for (size_t i = 0; i < 3; ++i) {
    if (exprs[i] == nullptr) return std::unexpected(bare());
  }
  for (size_t i = 0; i < 3; ++i) {
    auto v = eval(*exprs[i], ctx);
    if (!v) return v;
    values[i] = std::move(*v);
  }
  // Null is looked for across all three values before the type check, so a null input with a
  // numeric `find` gives null and not a failure.
  for (const BsonValue& v : values) {
    if (v.is_null()) return BsonValue();
  }
  for (const BsonValue& v : values) {
    if (!v.is_string()) return std::unexpected(bare());
  }
  const std::string& input = values[0].as_string();
  const std::string& find = values[1].as_string();
  const std::string& replacement = values[2].as_string();
  std::string out;
  if (find.empty()) {
    // The empty text matches before every character and at the end, so the
    // characters must be known.
    if (!valid_utf8(input)) return std::unexpected(bare());
    // The first empty match is before the first character, so replacing one match just puts the
    // replacement in front: "ab" with "-" gives "-ab". Replacing all gives "-a-b-".
    if (!all) return BsonValue(replacement + input);
    for (size_t i = 0; i < input.size(); ++i) {
      // The replacement goes in front of lead bytes only; before a continuation byte it would
      // split a character.
      if (!is_continuation(input[i])) {
        out += replacement;
        if (out.size() > kMaxResultBytes) return std::unexpected(bare());
      }
      out += input[i];
    }
    out += replacement;
    return BsonValue(std::move(out));
  }
  size_t from = 0;
  while (true) {
    // The search resumes behind the match in the input, so replaced text is not scanned again and
    // matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba". A non-empty `find` moves
    // `from` forward each time, which ends the loop.
    const size_t at = input.find(find, from);
    if (at == std::string::npos) break;
    out.append(input, from, at - from);
    out += replacement;
    // A result that no document could hold declines while it is built, so
    // a small input cannot make the server allocate without bound.
    if (out.size() > kMaxResultBytes) return std::unexpected(bare());
    from = at + find.size();
    if (!all) break;
  }
  // Copies what follows the last match, or the whole input when nothing matched, since `from` is
  // then still 0.
  out.append(input, from, std::string::npos);
  return BsonValue(std::move(out));
}

// The first occurrence of `needle` in [s, e) of `hay` (positions in units of
// the view), or -1. Negative bounds count from the end.
template <typename Char>
int64_t index_of_window(std::basic_string_view<Char> hay, std::basic_string_view<Char> needle,
                        int64_t s, int64_t e) {
  const auto len = static_cast<int64_t>(hay.size());
  // The end is cut to the length first, so a start beyond the text ends up greater than the end
  // and gives -1. A negative bound that reaches past the front becomes 0: with length 6, -1 means
  // 5 and -10 means 0.
  if (e > len) e = len;
  if (e < 0) e = std::max<int64_t>(len + e, 0);
  if (s < 0) s = std::max<int64_t>(len + s, 0);
  if (e < s) return -1;
  const auto m = static_cast<int64_t>(needle.size());
  // An empty needle matches at the start of the window, even when the window is empty: searching
  // "abc" from 3 gives 3.
  if (m == 0) return s;
  if (e - s < m) return -1;
  // Only the tail is cut off the view, so the position found counts from the start of `hay` and
  // not of the window. Looking for "c" in "abcabc" from 3 gives 5 with end 6, but -1 with end 5.
  const size_t at = hay.substr(0, static_cast<size_t>(e)).find(needle, static_cast<size_t>(s));
  return at == std::basic_string_view<Char>::npos ? -1 : static_cast<int64_t>(at);
}

Result<BsonValue> index_of(const BsonValue& arg, const EvalContext& ctx, bool bytes) {
  if (!arg.is_array()) return std::unexpected(bare());
  const BsonArray& a = arg.as_array();
  if (a.size() < 2 || a.size() > 4) return std::unexpected(bare());
  const std::string_view op = bytes ? "$indexOfBytes" : "$indexOfCP";
  auto hay = eval(a[0], ctx);
  if (!hay) return hay;
  // A null first operand gives null without evaluating the others. A null second operand gets no
  // such treatment and falls into the type error below.
  if (hay->is_null()) return BsonValue();
  if (!hay->is_string()) {
    return std::unexpected(
        wrong_type(bytes ? 40091 : 40093,
                   std::string(op) + " requires a string as the first argument, found: {}", a[0],
                   *hay, ctx.current));
  }
  auto needle = eval(a[1], ctx);
  if (!needle) return needle;
  if (!needle->is_string()) {
    return std::unexpected(
        wrong_type(bytes ? 40092 : 40094,
                   std::string(op) + " requires a string as the second argument, found: {}", a[1],
                   *needle, ctx.current));
  }
  const std::string& h = hay->as_string();
  const std::string& n = needle->as_string();
  // Counting and decoding code points both rely on well-formed text. The byte search does not, so
  // it accepts any string. The check comes before the bounds are evaluated, so broken text wins
  // over a bad index.
  if (!bytes && (!valid_utf8(h) || !valid_utf8(n))) return std::unexpected(bare());
  const auto length = static_cast<int64_t>(bytes ? h.size() : count_code_points(h));
  // Without explicit bounds the window is the whole text, measured in the same unit as the search.
  int64_t start = 0;
  int64_t end = length;
  if (a.size() >= 3) {
    auto v = eval(a[2], ctx);
    if (!v) return v;
    auto pos = index_of_pos(op, "starting", *v);
    if (!pos) return std::unexpected(pos.error());
    start = *pos;
  }
  if (a.size() == 4) {
    auto v = eval(a[3], ctx);
    if (!v) return v;
    auto pos = index_of_pos(op, "ending", *v);
    if (!pos) return std::unexpected(pos.error());
    end = *pos;
  }
  int64_t found = 0;
  if (bytes) {
    found = index_of_window(std::string_view(h), std::string_view(n), start, end);
  } else {
    // Decoding makes one array element one character, so the index found is already a code point
    // index. In "éa" the text "a" is at code point 1 but at byte 2.
    const std::u32string hc = decode_utf8(h);
    const std::u32string nc = decode_utf8(n);
    found = index_of_window(std::u32string_view(hc), std::u32string_view(nc), start, end);
  }
  return BsonValue(static_cast<int32_t>(found));
}

}  // namespace

bool valid_utf8(std::string_view s) {
  if (all_ascii(s)) return true;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    // The lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF match no branch and are refused, as is a
    // continuation byte with no lead before it. `min` is the smallest code point that needs this
    // many bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads len - 1 bytes beyond the lead byte.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if (!is_continuation(cc)) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses a code point spelled with more bytes than it needs, such as E0 80 80, which decodes
    // to 0 and is below 0x800. Surrogates and values above 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<int64_t> trunc_index(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (v.is_double() && std::isfinite(v.as_double())) return saturating_trunc(v.as_double());
  return std::nullopt;
}

// Strict counterpart of trunc_index for op_substr_cp: 2.0 is read as 2 but 2.5 is refused. The two
// refusals are kept apart because the caller reports a bad double with a code and its value, and
// other types without either.
IndexRead coerce_index(const BsonValue& v) {
  if (v.is_int32()) return {IndexRead::Kind::kInteger, v.as_int32()};
  if (v.is_int64()) return {IndexRead::Kind::kInteger, v.as_int64()};
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isfinite(d) && std::trunc(d) == d)
      return {IndexRead::Kind::kInteger, saturating_trunc(d)};
    // Also reached by NaN and the infinities, so this kind implies that the value is a double;
    // op_substr_cp relies on that when it calls as_double for its message.
    return {IndexRead::Kind::kNotIntegral, 0};
  }
  return {IndexRead::Kind::kNotANumber, 0};
}

Result<int64_t> index_of_pos(std::string_view op, std::string_view which, const BsonValue& v) {
  // The array operator shares this check but has its own pair of error codes.
  const bool array_op = op == "$indexOfArray";
  int64_t pos = 0;
  if (v.is_int32()) {
    pos = v.as_int32();
  } else if (v.is_int64()) {
    pos = v.as_int64();
  } else if (v.is_double() && std::isfinite(v.as_double()) &&
             std::trunc(v.as_double()) == v.as_double()) {
    // Whole doubles beyond the int64 range are pinned to its limits, so a huge ending index still
    // acts as "to the end" once index_of_window cuts it to the length.
    pos = saturating_trunc(v.as_double());
  } else {
    std::string text;
    if (v.is_double()) {
      text = format_double_g(v.as_double());
    } else if (v.is_string()) {
      text = "\"" + v.as_string() + "\"";
    } else if (v.is_bool()) {
      text = v.as_bool() ? "true" : "false";
    } else if (v.is_null()) {
      text = "null";
    } else {
      text = debug_string(v);
    }
    return std::unexpected(Fallback::mongo(
        array_op ? 9711600 : 40096, std::string(op) + " requires an integral " +
                                        std::string(which) + " index, found a value of type: " +
                                        bson_type_label(v.type()) + ", with value: " + text));
  }
  // Refused here, so the windows that index_of passes on have no negative bounds.
  if (pos < 0) {
    return std::unexpected(
        Fallback::mongo(array_op ? 9711601 : 40097, std::string(op) + " requires a nonnegative " +
                                                        std::string(which) +
                                                        " index, found: " + std::to_string(pos)));
  }
  return pos;
}

Result<BsonValue> op_concat(const BsonValue& arg, const EvalContext& ctx) {
  // Every operand is evaluated (an evaluation error wins), but the first
  // null or non-string operand decides the result. Appending as we go
  // spares a list of the operand values.
  const std::span<const BsonValue> operands = arg.is_array()
                                                  ? std::span<const BsonValue>(arg.as_array())
                                                  : std::span<const BsonValue>(&arg, 1);
  std::string out;
  bool null_seen = false;
  // Keeps the operand's position with its value, since the error needs the expression as well as
  // what it evaluated to.
  std::optional<std::pair<size_t, BsonValue>> wrong;
  for (size_t i = 0; i < operands.size(); ++i) {
    auto v = eval(operands[i], ctx);
    if (!v) return v;
    // Once the result is decided, the remaining operands are still evaluated for their errors but
    // their values are dropped. So ["a", null, 5] gives null, while ["a", 5, null] gives the type
    // error.
    if (null_seen || wrong) continue;
    if (v->is_string()) {
      out += v->as_string();
    } else if (v->is_null()) {
      null_seen = true;
    } else {
      wrong.emplace(i, std::move(*v));
    }
  }
  if (null_seen) return BsonValue();
  if (wrong) {
    return std::unexpected(
        wrong_type(16702, kConcatWrongType, operands[wrong->first], wrong->second, ctx.current));
  }
  // With no operands at all this is the empty string.
  return BsonValue(std::move(out));
}

Result<BsonValue> op_to_lower(const BsonValue& arg, const EvalContext& ctx) {
  return to_case(arg, ctx, false);
}

Result<BsonValue> op_to_upper(const BsonValue& arg, const EvalContext& ctx) {
  return to_case(arg, ctx, true);
}

Result<BsonValue> op_trim(const BsonValue& arg, const EvalContext& ctx) {
  return trim(arg, ctx, 0);
}
Result<BsonValue> op_ltrim(const BsonValue& arg, const EvalContext& ctx) {
  return trim(arg, ctx, 1);
}
Result<BsonValue> op_rtrim(const BsonValue& arg, const EvalContext& ctx) {
  return trim(arg, ctx, 2);
}

Result<BsonValue> op_split(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_array() || arg.as_array().size() != 2) return std::unexpected(bare());
  const BsonArray& a = arg.as_array();
  auto text = eval(a[0], ctx);
  if (!text) return text;
  auto sep = eval(a[1], ctx);
  if (!sep) return sep;
  // Tested after both operands are evaluated but before their types, so a null on either side wins
  // over a wrong type on the other.
  if (text->is_null() || sep->is_null()) return BsonValue();
  if (!text->is_string()) {
    return std::unexpected(wrong_type(40085, kSplitFirst, a[0], *text, ctx.current));
  }
  if (!sep->is_string()) {
    return std::unexpected(wrong_type(10503900, kSplitSecond, a[1], *sep, ctx.current));
  }
  const std::string& s = text->as_string();
  const std::string& d = sep->as_string();
  // An empty separator would match at `from` every time without moving it, and the loop below
  // would not end.
  if (d.empty()) return std::unexpected(Fallback::mongo(40087, kSplitEmpty));
  // Over broken UTF-8 a separator could match inside a character.
  if (!valid_utf8(s) || !valid_utf8(d)) return std::unexpected(bare());
  BsonArray pieces;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(d, from);
    if (at == std::string::npos) break;
    pieces.emplace_back(s.substr(from, at - from));
    from = at + d.size();
  }
  // The rest is added even when empty, so there is one piece more than there are separators:
  // "a,,b" gives "a", "", "b", and "a," gives "a", "".
  pieces.emplace_back(s.substr(from));
  return BsonValue(std::move(pieces));
}

Result<BsonValue> op_replace_one(const BsonValue& arg, const EvalContext& ctx) {
  return replace(arg, ctx, false);
}

Result<BsonValue> op_replace_all(const BsonValue& arg, const EvalContext& ctx) {
  return replace(arg, ctx, true);
}

Result<BsonValue> op_strcasecmp(const BsonValue& arg, const EvalContext& ctx) {
  auto values = eval_args(arg, ctx);
  if (!values) return std::unexpected(values.error());
  if (values->size() != 2) return std::unexpected(bare());
  std::string texts[2];
  for (size_t i = 0; i < 2; ++i) {
    auto t = text_of(std::move((*values)[i]));
    if (!t) return std::unexpected(t.error());
    // Folding to upper case affects the order, not just equality: "_" lies between "Z" and "a" in
    // ASCII, so "a" sorts before "_" here and would sort after it if folded to lower case.
    for (char& c : *t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    texts[i] = std::move(*t);
  }
  // compare promises only the sign of its result, so the value is reduced to -1, 0 or 1 below. A
  // null operand has become empty text by now and equals "".
  const int c = texts[0].compare(texts[1]);
  return BsonValue(int32_t{c < 0 ? -1 : c > 0 ? 1 : 0});
}

Result<BsonValue> op_str_len_bytes(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  // Null gets no special treatment and is an error like other non-strings. "é" counts as 2 here
  // and as 1 in op_str_len_cp.
  if (!v->is_string()) {
    return std::unexpected(wrong_type(34473, kStrLenBytesWrongType, arg, *v, ctx.current));
  }
  return BsonValue(static_cast<int32_t>(v->as_string().size()));
}

Result<BsonValue> op_str_len_cp(const BsonValue& arg, const EvalContext& ctx) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (!v->is_string()) {
    return std::unexpected(wrong_type(34471, kStrLenCpWrongType, arg, *v, ctx.current));
  }
  // Broken text has no reliable number of code points, and count_code_points would return a count
  // without noticing.
  if (!valid_utf8(v->as_string())) return std::unexpected(bare());
  return BsonValue(static_cast<int32_t>(count_code_points(v->as_string())));
}

Result<BsonValue> op_substr(const BsonValue& arg, const EvalContext& ctx) {
  return op_substr_bytes(arg, ctx);
}

Result<BsonValue> op_substr_bytes(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_array() || arg.as_array().size() != 3) return std::unexpected(bare());
  const BsonArray& a = arg.as_array();
  auto str = eval(a[0], ctx);
  if (!str) return str;
  // A null text gives an empty string, not null, and the start and length are then not evaluated.
  if (str->is_null()) return BsonValue(std::string());
  auto text = text_of(std::move(*str));
  if (!text) return std::unexpected(text.error());
  auto start_v = eval(a[1], ctx);
  if (!start_v) return start_v;
  auto length_v = eval(a[2], ctx);
  if (!length_v) return length_v;
  const std::optional<int64_t> start = trunc_index(*start_v);
  const std::optional<int64_t> length = trunc_index(*length_v);
  if (!start || !length || *start < 0) return std::unexpected(bare());
  const std::string& s = *text;
  const auto size = static_cast<int64_t>(s.size());
  // A cut inside a character would make the result broken UTF-8.
  if (*start < size && is_continuation(s[static_cast<size_t>(*start)])) {
    return std::unexpected(bare());
  }
  // A negative length means up to the end of the text. Otherwise the sum saturates, so a start of
  // 2 with the largest int64 as length also reaches the end instead of wrapping to a negative
  // number.
  const int64_t end = *length < 0 ? size : saturating_add(*start, *length);
  if (end < size && end >= 0 && is_continuation(s[static_cast<size_t>(end)])) {
    return std::unexpected(bare());
  }
  // Both ends are cut to the text, so a start beyond it gives the empty string. In "héllo" (6
  // bytes) start 1 and length 2 give "é", while start 2 was declined above because it lies inside
  // that character.
  const int64_t b = std::min(*start, size);
  const int64_t e = std::clamp<int64_t>(end, 0, size);
  if (e <= b) return BsonValue(std::string());
  return BsonValue(s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
}

Result<BsonValue> op_substr_cp(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_array() || arg.as_array().size() != 3) return std::unexpected(bare());
  const BsonArray& a = arg.as_array();
  auto str = eval(a[0], ctx);
  if (!str) return str;
  if (str->is_null()) return BsonValue(std::string());
  auto text = text_of(std::move(*str));
  if (!text) return std::unexpected(text.error());
  auto start_v = eval(a[1], ctx);
  if (!start_v) return start_v;
  auto length_v = eval(a[2], ctx);
  if (!length_v) return length_v;
  // Booleans are picked out before coerce_index, which would report them as kNotANumber and lose
  // their own error codes.
  if (start_v->is_bool()) return std::unexpected(Fallback::mongo(34450, kSubstrCpStartBool));
  if (length_v->is_bool()) return std::unexpected(Fallback::mongo(34452, kSubstrCpLengthBool));
  const IndexRead start = coerce_index(*start_v);
  if (start.kind == IndexRead::Kind::kNotIntegral) {
    return std::unexpected(Fallback::mongo(
        34451, std::string(kSubstrCpStartNotIntegral) + format_double_g(start_v->as_double())));
  }
  if (start.kind == IndexRead::Kind::kNotANumber) return std::unexpected(bare());
  const IndexRead length = coerce_index(*length_v);
  if (length.kind == IndexRead::Kind::kNotIntegral) {
    return std::unexpected(Fallback::mongo(
        34453, std::string(kSubstrCpLengthNotIntegral) + format_double_g(length_v->as_double())));
  }
  if (length.kind == IndexRead::Kind::kNotANumber) return std::unexpected(bare());
  // Signs are checked only after both numbers have been read, so start -1 with length 2.5 reports
  // the length. When both are negative, the start is reported.
  if (start.value < 0) return std::unexpected(Fallback::mongo(34455, kSubstrCpStartNegative));
  if (length.value < 0) return std::unexpected(Fallback::mongo(34454, kSubstrCpLengthNegative));
  // Not const, so that the text can be moved out below when the whole of it is the result.
  std::string& s = *text;
  const int64_t end_index = saturating_add(start.value, length.value);
  size_t b = 0;
  size_t e = 0;
  // In ASCII text code point indexes are byte offsets, which saves the validity check and two
  // scans from the front.
  if (all_ascii(s)) {
    b = static_cast<size_t>(std::min<int64_t>(start.value, static_cast<int64_t>(s.size())));
    e = static_cast<size_t>(std::min<int64_t>(end_index, static_cast<int64_t>(s.size())));
  } else {
    if (!valid_utf8(s)) return std::unexpected(bare());
    // Both offsets fall on character boundaries, or on the end when the index is too large. For
    // "héllo" with start 1 and length 3 they are 1 and 5, which gives "éll".
    b = byte_offset_of(s, start.value);
    e = byte_offset_of(s, end_index);
  }
  if (e <= b) return BsonValue(std::string());
  if (b == 0 && e == s.size()) return BsonValue(std::move(s));
  return BsonValue(s.substr(b, e - b));
}

Result<BsonValue> op_index_of_cp(const BsonValue& arg, const EvalContext& ctx) {
  return index_of(arg, ctx, false);
}

Result<BsonValue> op_index_of_bytes(const BsonValue& arg, const EvalContext& ctx) {
  return index_of(arg, ctx, true);
}

}  // namespace morvalen_core::expressions
