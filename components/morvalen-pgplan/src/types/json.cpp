// JSON and jsonb values.
#include "morvalen_pgplan/json.h"

#include <algorithm>
#include <cstring>

#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan::json {
namespace {

// Reads JSON text into a tree of Json values, writes the tree back as json or jsonb text, and
// answers equality, containment and lookup questions on it. Parsing runs from a whole text through
// values, strings and numbers, with one position passed by reference and moved past what has been
// read. Numbers stay as their lexemes in the tree and are interpreted when compared or written as
// jsonb. Reading, writing and comparing all respect kMaxDepth: the parser reports excess nesting
// as a syntax failure, the others through depth_error(). Reading and writing keep open containers
// on an explicit stack, while the comparisons recurse and count their depth.
constexpr std::string_view kJsonSyntax = "invalid input syntax for type json";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kNumberOverflow = "value overflows numeric format";

// Exactly the four bytes the JSON grammar counts as white space; std::isspace would also take
// vertical tab and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// May leave pos at the end of the text, so callers check the bound again before reading a
// character.
void skip_space(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

// Lead byte first, then six bits per continuation byte: 0xE9 becomes C3 A9. The caller must keep
// surrogates out, since they would be encoded here as ordinary three-byte values; string_at pairs
// or rejects them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The lexeme's end, or npos when no number starts at pos.
size_t number_end(std::string_view text, size_t pos) {
  size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  // Catches a lone minus sign as well as any character that cannot start a JSON value, because
  // value_at sends everything it does not recognise here.
  if (i >= text.size() || !is_digit(text[i])) return std::string_view::npos;
  if (text[i] == '0') {
    ++i;  // a leading zero stands alone; a digit after it is trailing text
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // JSON needs a digit after the point, so "1." is no number at all rather than the number 1
    // followed by a stray point.
    if (i >= text.size() || !is_digit(text[i])) return std::string_view::npos;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) return std::string_view::npos;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return i;
}

// A number lexeme as sign, significant digits and the position of the
// decimal point relative to them: value = 0.digits x 10^point.
struct Decomposed {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  // May be negative: 0.05 is held as digits "5" with point -1.
  int64_t point = 0;
};

// Saturates far beyond any meaningful exponent, so huge ones still compare.
constexpr int64_t kExponentClamp = int64_t{1} << 50;

// Expects a lexeme that number_end would accept and does not check it again. For "-12.50e3" the
// digits collected are 1250 with two before the point; trimming leaves 125, and the point becomes
// 2 - 0 + 3 = 5, that is -0.125 x 10^5 = -12500.
Decomposed decompose(std::string_view text) {
  Decomposed d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') d.negative = true, ++i;
  int64_t integer_digits = 0;
  std::string digits;
  for (; i < text.size() && is_digit(text[i]); ++i) digits.push_back(text[i]), ++integer_digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) digits.push_back(text[i]);
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exp = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Clamping at each digit keeps the next multiplication by ten well inside int64_t, however
      // many digits the exponent has.
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentClamp);
    }
    if (negative_exp) exponent = -exponent;
  }
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  size_t end = digits.size();
  while (end > lead && digits[end - 1] == '0') --end;
  d.digits = digits.substr(lead, end - lead);
  // Each leading zero dropped moves the point one place left relative to the digits that remain:
  // "0.05" has one integer digit and two leading zeros, giving 1 - 2 = -1.
  d.point = integer_digits - static_cast<int64_t>(lead) + exponent;
  // All spellings of zero, such as 0, -0.00 and 0e9, collapse to one form, so sign and exponent
  // cannot tell them apart.
  if (d.digits.empty()) d.negative = false, d.point = 0;
  return d;
}

// Orders two number lexemes by value without writing them out, so numbers
// with exponents beyond the numeric limits still compare (equality cannot
// fail). Kept out of line: its locals would otherwise sit in every frame of
// the recursive comparisons.
[[gnu::noinline]] int compare_numbers(std::string_view a, std::string_view b) {
  const Decomposed x = decompose(a);
  const Decomposed y = decompose(b);
  // The signs settle most of the order; below this point both numbers are non-zero and have the
  // same sign.
  const int sx = x.digits.empty() ? 0 : x.negative ? -1 : 1;
  const int sy = y.digits.empty() ? 0 : y.negative ? -1 : 1;
  if (sx != sy) return sx < sy ? -1 : 1;
  if (sx == 0) return 0;
  int magnitude = 0;
  // The first digit of each is non-zero, so the larger point means the larger magnitude whatever
  // the digits are: 0.1 x 10^3 is above 0.9 x 10^2.
  if (x.point != y.point) {
    magnitude = x.point < y.point ? -1 : 1;
  } else {
    const int c = x.digits.compare(y.digits);  // no trailing zeros: prefix is smaller
    // compare() may return any int, so it is reduced to -1, 0 or 1 before the sign flip below.
    magnitude = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return sx < 0 ? -magnitude : magnitude;
}

// Members deduplicated (the last value of a key wins) and ordered by key
// length, then bytewise.
std::vector<const JsonMember*> normal_members(const std::vector<JsonMember>& members) {
  std::vector<const JsonMember*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const JsonMember* a, const JsonMember* b) {
    if (a->key.size() != b->key.size()) return a->key.size() < b->key.size();
    return a->key < b->key;
  });
  // Within a run of equal keys the stable sort kept input order: keep the last.
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // Equal keys are adjacent after the sort, so looking one ahead is enough to skip all but the
    // last. Since kept never passes i, the compaction can overwrite the same vector.
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

// A container being written: the next element or member to write.
struct WriteFrame {
  // Borrowed from the tree being written, which has to outlive the frame.
  const Json* value;
  size_t next = 0;
  // Filled for objects only; arrays are indexed directly through `value`.
  std::vector<const JsonMember*> members;
};

// Iterative, so nesting depth never turns into call-stack depth.
Result<void> write_value(const Json& root, std::string& out, bool jsonb) {
  std::vector<WriteFrame> open;
  // Writes a scalar, or the opening bracket of a container and remembers it.
  auto start = [&](const Json& v) -> Result<void> {
    switch (v.kind()) {
      case Json::Kind::Null:
        out += "null";
        return {};
      case Json::Kind::Boolean:
        out += v.as_bool() ? "true" : "false";
        return {};
      case Json::Kind::Number:
        if (!jsonb) {
          out += v.text();
          return {};
        }
        if (auto normal = normalise_number(v.text())) {
          out += *normal;
          return {};
        } else {
          return std::unexpected(normal.error());
        }
      case Json::Kind::String:
        write_json_string(v.text(), out);
        return {};
      case Json::Kind::Array:
        // open.size() is the number of containers around this one, so kMaxDepth nested containers
        // are accepted and one more is refused before its bracket is written.
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return std::unexpected(depth_error());
        out.push_back('[');
        open.push_back({&v, 0, {}});
        return {};
      case Json::Kind::Object: {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return std::unexpected(depth_error());
        out.push_back('{');
        WriteFrame frame{&v, 0, {}};
        if (jsonb) {
          frame.members = normal_members(v.members());
        } else {
          frame.members.reserve(v.members().size());
          for (const auto& m : v.members()) frame.members.push_back(&m);
        }
        open.push_back(std::move(frame));
        return {};
      }
    }
    return {};
  };
  if (auto r = start(root); !r) return r;
  while (!open.empty()) {
    WriteFrame& top = open.back();
    const bool is_array = top.value->kind() == Json::Kind::Array;
    // Objects are counted from the frame rather than the value, because removing duplicate keys
    // can leave fewer members than the value holds.
    const size_t count = is_array ? top.value->elements().size() : top.members.size();
    if (top.next == count) {
      out.push_back(is_array ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.next > 0) out += ", ";
    // The index has to advance before start() runs: start() may push onto `open`, and a
    // reallocation would leave `top` dangling. Nothing below uses `top` after that call.
    const size_t i = top.next++;
    if (is_array) {
      if (auto r = start(top.value->elements()[i]); !r) return r;
    } else {
      const JsonMember* m = top.members[i];
      write_json_string(m->key, out);
      out += ": ";
      if (auto r = start(m->value); !r) return r;
    }
  }
  return {};
}

// Comparisons recurse with small frames and report depth as a third answer.
enum class Answer : uint8_t { No, Yes, TooDeep };

Answer answer(bool b) { return b ? Answer::Yes : Answer::No; }

// Numbers compare by value, so 1, 1.0 and 10e-1 are equal, and strings compare by their decoded
// bytes. Arrays must agree in length and order, while object members are looked up by key, so
// their order does not matter.
[[gnu::noinline]] Answer equal_at(const Json& a, const Json& b, int depth) {
  // The root is at depth 0, so a scalar inside kMaxDepth nested containers sits exactly at the
  // limit and still compares.
  if (depth > kMaxDepth) return Answer::TooDeep;
  if (a.kind() != b.kind()) return Answer::No;
  switch (a.kind()) {
    case Json::Kind::Null:
      return Answer::Yes;
    case Json::Kind::Boolean:
      return answer(a.as_bool() == b.as_bool());
    case Json::Kind::Number:
      return answer(compare_numbers(a.text(), b.text()) == 0);
    case Json::Kind::String:
      return answer(a.text() == b.text());
    case Json::Kind::Array: {
      if (a.elements().size() != b.elements().size()) return Answer::No;
      for (size_t i = 0; i < a.elements().size(); ++i) {
        const Answer r = equal_at(a.elements()[i], b.elements()[i], depth + 1);
        // Passes TooDeep up as well as No, so an unfinished comparison is not reported as a plain
        // difference.
        if (r != Answer::Yes) return r;
      }
      return Answer::Yes;
    }
    case Json::Kind::Object: {
      if (a.members().size() != b.members().size()) return Answer::No;
      for (const auto& m : a.members()) {
        // Stays No when the key is absent from b, which ends the comparison below.
        Answer found = Answer::No;
        for (const auto& n : b.members()) {
          if (n.key != m.key) continue;
          found = equal_at(m.value, n.value, depth + 1);
          if (found != Answer::No) break;
        }
        if (found != Answer::Yes) return found;
      }
      return Answer::Yes;
    }
  }
  return Answer::No;
}

// Below the top level an array holds a scalar only as an element of an
// array on the right, and objects match objects only.
Answer contains_at(const Json& l, const Json& r, int depth) {
  if (depth > kMaxDepth) return Answer::TooDeep;
  const bool l_array = l.kind() == Json::Kind::Array;
  const bool r_array = r.kind() == Json::Kind::Array;
  if (l_array && r_array) {
    // Order and repetition do not count: each wanted element needs some match on the left, and one
    // left element may serve several, so [1] contains [1, 1]. An empty right array is contained in
    // any array.
    for (const auto& want : r.elements()) {
      Answer found = Answer::No;
      for (const auto& have : l.elements()) {
        found = contains_at(have, want, depth + 1);
        if (found != Answer::No) break;
      }
      if (found != Answer::Yes) return found;
    }
    return Answer::Yes;
  }
  // The one case where an array holds a bare scalar: [1, 2] contains 1, but {"a": [1]} does not
  // contain {"a": 1}, since there the array is met at depth 1.
  if (l_array && depth == 0 && r.kind() != Json::Kind::Object) {
    for (const auto& have : l.elements()) {
      const Answer c = equal_at(have, r, depth + 1);
      if (c != Answer::No) return c;
    }
    return Answer::No;
  }
  // Exactly one side is an array here. This also keeps [1, [2, 3]] from containing [3], because
  // the inner array is compared with the scalar 3 below the top level.
  if (l_array || r_array) return Answer::No;
  if (l.kind() == Json::Kind::Object && r.kind() == Json::Kind::Object) {
    for (const auto& want : r.members()) {
      const Json* have = nullptr;
      for (const auto& m : l.members()) {
        if (m.key == want.key) {
          have = &m.value;
          break;
        }
      }
      if (have == nullptr) return Answer::No;
      // Containment applies to member values too, so {"a": {"b": 1, "c": 2}} contains {"a": {"b":
      // 1}}.
      const Answer c = contains_at(*have, want.value, depth + 1);
      if (c != Answer::Yes) return c;
    }
    return Answer::Yes;
  }
  // What remains is two scalars, or an object against a scalar; the kind check in equal_at turns
  // the latter into No.
  return equal_at(l, r, depth);
}

Result<bool> to_result(Answer a) {
  if (a == Answer::TooDeep) return std::unexpected(depth_error());
  return a == Answer::Yes;
}

// Accepts an optional sign and decimal digits, nothing else: "+2" and "-1" are indexes, while an
// empty key, a lone sign, "1.0" and " 1" are not. A value outside int64_t is also no index.
std::optional<int64_t> parse_index(std::string_view key) {
  size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  if (i >= key.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < key.size(); ++i) {
    if (!is_digit(key[i])) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(key[i] - '0');
    // The negative range reaches one further than the positive, so 2^63 is allowed only after a
    // minus sign.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    // Tests value * 10 + digit against the limit without computing it, as that could wrap. With
    // value 922337203685477580 and the positive limit, digit 7 passes and digit 8 fails.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // A magnitude of 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace

Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Kind::Boolean;
  j.bool_ = b;
  return j;
}

// Stores the lexeme as given, without checking it; write_json puts it out unchanged, so it must
// already be a valid JSON number.
Json Json::number(std::string text) {
  Json j;
  j.kind_ = Kind::Number;
  j.text_ = std::move(text);
  return j;
}

// Takes decoded text, not its escaped form; write_json_string adds the escapes on output.
Json Json::string(std::string text) {
  Json j;
  j.kind_ = Kind::String;
  j.text_ = std::move(text);
  return j;
}

Json Json::array(std::vector<Json> elements) {
  Json j;
  j.kind_ = Kind::Array;
  j.elements_ = std::move(elements);
  return j;
}

// Keeps order and duplicate keys; only the jsonb writer reduces them.
Json Json::object(std::vector<JsonMember> members) {
  Json j;
  j.kind_ = Kind::Object;
  j.members_ = std::move(members);
  return j;
}

// Carries the ordinary syntax message, in line with value_at, which reports excess nesting as
// ParseFailure::Syntax.
Error depth_error() { return Error::invalid_text(std::string(kJsonSyntax)); }

// Takes exactly four hex digits in either case, and moves pos only on success.
std::optional<uint32_t> parse_hex4(std::string_view text, size_t& pos) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (pos > text.size() || text.size() - pos < 4) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = text[pos + i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  pos += 4;
  return v;
}

namespace {

// `lenient` reads the escapes of a lone surrogate and of code point 0 as
// text, so that a scan can tell whether a text is well-formed JSON apart
// from them.
std::expected<std::string, ParseFailure> string_at(std::string_view text, size_t& pos,
                                                   bool lenient) {
  if (pos >= text.size() || text[pos] != '"') return std::unexpected(ParseFailure::Syntax);
  ++pos;
  std::string out;
  while (true) {
    // Copy the plain run in one piece.
    const size_t start = pos;
    while (pos < text.size()) {
      // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and they
      // would pass for control characters.
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos;
    }
    out.append(text.data() + start, pos - start);
    if (pos >= text.size()) return std::unexpected(ParseFailure::Syntax);
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') return std::unexpected(ParseFailure::Syntax);  // raw control character
    ++pos;
    if (pos >= text.size()) return std::unexpected(ParseFailure::Syntax);
    const char e = text[pos++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = parse_hex4(text, pos);
        if (!cp) return std::unexpected(ParseFailure::Syntax);
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
            if (lenient) break;
            return std::unexpected(ParseFailure::LoneSurrogate);
          }
          pos += 2;
          auto low = parse_hex4(text, pos);
          if (!low) return std::unexpected(ParseFailure::Syntax);
          if (*low < 0xDC00 || *low > 0xDFFF) {
            if (lenient) break;
            return std::unexpected(ParseFailure::LoneSurrogate);
          }
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
          // The largest pair gives 0x10FFFF, which fits the four-byte form of append_utf8.
          append_utf8(out, 0x10000 + (*cp - 0xD800) * 1024 + (*low - 0xDC00));
        } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          if (lenient) break;
          return std::unexpected(ParseFailure::LoneSurrogate);
        } else if (*cp == 0) {
          if (lenient) break;
          return std::unexpected(ParseFailure::NullCodePoint);
        } else {
          append_utf8(out, *cp);
        }
        break;
      }
      default:
        return std::unexpected(ParseFailure::Syntax);
    }
  }
}

// Reads `"key" :` of an object member, leaving `pos` before its value.
std::expected<std::string, ParseFailure> member_key(std::string_view text, size_t& pos,
                                                    bool lenient) {
  skip_space(text, pos);
  auto key = string_at(text, pos, lenient);
  if (!key) return key;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != ':') return std::unexpected(ParseFailure::Syntax);
  ++pos;
  return key;
}

// A container being read, with the key of the member whose value comes next.
struct OpenContainer {
  Json value;
  std::string key;
};

// Containers are kept on an explicit stack rather than the call stack, so
// the depth cap, not the thread's stack size, bounds nesting.
ParseResult value_at(std::string_view text, size_t& pos, int depth, bool lenient) {
  std::vector<OpenContainer> open;
  Json done;
  while (true) {
    // Read one value start; containers are opened, scalars are done.
    skip_space(text, pos);
    if (pos >= text.size()) return std::unexpected(ParseFailure::Syntax);
    const char c = text[pos];
    bool complete = true;
    switch (c) {
      case '"': {
        auto s = string_at(text, pos, lenient);
        if (!s) return std::unexpected(s.error());
        done = Json::string(std::move(*s));
        break;
      }
      case '[':
      case '{': {
        if (depth + static_cast<int>(open.size()) >= kMaxDepth) {
          return std::unexpected(ParseFailure::Syntax);
        }
        ++pos;
        const bool is_array = c == '[';
        open.push_back({is_array ? Json::array() : Json::object(), {}});
        skip_space(text, pos);
        // An empty container is finished here, since the path below expects an element or a key to
        // follow.
        if (pos < text.size() && text[pos] == (is_array ? ']' : '}')) {
          ++pos;
          done = std::move(open.back().value);
          open.pop_back();
          break;
        }
        if (!is_array) {
          auto key = member_key(text, pos, lenient);
          if (!key) return std::unexpected(key.error());
          open.back().key = std::move(*key);
        }
        complete = false;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // substr stops at the end of the text, so a cut-off word just compares unequal. Letters
        // directly after the word are caught later, as neither a comma, a closing bracket nor the
        // end of the text.
        if (text.substr(pos, word.size()) != word) return std::unexpected(ParseFailure::Syntax);
        pos += word.size();
        done = c == 'n' ? Json::null() : Json::boolean(c == 't');
        break;
      }
      default: {
        const size_t end = number_end(text, pos);
        if (end == std::string_view::npos) return std::unexpected(ParseFailure::Syntax);
        done = Json::number(std::string(text.substr(pos, end - pos)));
        pos = end;
        break;
      }
    }
    if (!complete) continue;
    // Hand finished values to their containers, closing those that end.
    while (true) {
      if (open.empty()) return done;
      OpenContainer& top = open.back();
      const bool is_array = top.value.kind() == Json::Kind::Array;
      if (is_array) {
        top.value.elements().push_back(std::move(done));
      } else {
        top.value.members().push_back(JsonMember{std::move(top.key), std::move(done)});
      }
      skip_space(text, pos);
      if (pos >= text.size()) return std::unexpected(ParseFailure::Syntax);
      if (text[pos] == (is_array ? ']' : '}')) {
        ++pos;
        // The value must be moved out before pop_back destroys the container `top` refers to. The
        // next pass of the loop then hands it to its parent.
        done = std::move(top.value);
        open.pop_back();
        continue;
      }
      if (text[pos] != ',') return std::unexpected(ParseFailure::Syntax);
      // After a comma another element or member is required: in "[1,]" the bracket reaches
      // number_end as a value start and fails, and in an object member_key finds no quote.
      ++pos;
      if (!is_array) {
        auto key = member_key(text, pos, lenient);
        if (!key) return std::unexpected(key.error());
        top.key = std::move(*key);
      }
      break;
    }
  }
}

// One value and only white space after it.
ParseResult whole_text(std::string_view text, bool lenient) {
  size_t pos = 0;
  auto value = value_at(text, pos, 0, lenient);
  if (!value) return value;
  skip_space(text, pos);
  if (pos != text.size()) return std::unexpected(ParseFailure::Syntax);
  return value;
}

}  // namespace

std::expected<std::string, ParseFailure> parse_string(std::string_view text, size_t& pos) {
  return string_at(text, pos, false);
}

ParseResult parse_value(std::string_view text, size_t& pos, int depth) {
  return value_at(text, pos, depth, false);
}

ParseResult parse(std::string_view text) {
  auto value = whole_text(text, false);
  // An escape that the tree cannot hold stops the reading early, and json
  // keeps such a text as it stands: it must still be well-formed JSON
  // throughout, so the rest of the text is read for syntax errors.
  if (!value && value.error() != ParseFailure::Syntax) {
    if (!whole_text(text, true)) return std::unexpected(ParseFailure::Syntax);
  }
  return value;
}

Result<void> write_json(const Json& value, std::string& out) {
  return write_value(value, out, false);
}

Result<void> write_jsonb(const Json& value, std::string& out) {
  return write_value(value, out, true);
}

// Runs that need no escape are copied in one piece, with `start` marking the first byte not yet
// written. Bytes from 0x7F up pass through unchanged.
void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

Result<std::string> normalise_number(std::string_view text) {
  // Without an exponent a JSON lexeme is already in normal form, except
  // that a zero loses its minus sign.
  if (text.find_first_of("eE") == std::string_view::npos) {
    // The numeric limits hold for every number, written out or not.
    const size_t sign = text.starts_with('-') ? 1 : 0;
    // Without a point find() gives npos, and min() turns that into the text's length, so all
    // digits count as integer digits. For "-12.345" sign is 1 and point is 3, giving two integer
    // and three fraction digits.
    const size_t point = std::min(text.find('.'), text.size());
    const size_t fraction = point < text.size() ? text.size() - point - 1 : 0;
    if (point - sign > numeric::kMaxIntegerDigits || fraction > numeric::kMaxFractionDigits) {
      return std::unexpected(Error::numeric_out_of_range(std::string(kNumberOverflow)));
    }
    // A digit from 1 to 9 anywhere means the value is not zero and keeps its minus. "-0.00"
    // becomes "0.00", so trailing zeros survive.
    if (text.empty() || text.front() != '-' ||
        text.find_first_of("123456789") != std::string_view::npos) {
      return std::string(text);
    }
    return std::string(text.substr(1));
  }
  // The normal text of a JSON number is its canonical numeric text, with
  // the numeric limits: an exponent too large to write out overflows.
  return numeric::canonical_numeric_text(text);
}

// Looks at the top level only. In an array just string elements count, so [1] does not have the
// key "1".
bool contains_key(const Json& value, std::string_view key) {
  switch (value.kind()) {
    case Json::Kind::Object:
      return std::any_of(value.members().begin(), value.members().end(),
                         [&](const JsonMember& m) { return m.key == key; });
    case Json::Kind::Array:
      return std::any_of(value.elements().begin(), value.elements().end(), [&](const Json& e) {
        return e.kind() == Json::Kind::String && e.text() == key;
      });
    case Json::Kind::String:
      return value.text() == key;
    default:
      return false;
  }
}

// The result points into `value` and is valid only while that stays alive and unmodified. For an
// array the key is read as an index, and negative ones count from the end: with three elements
// "-1" is the last and "-4" gives null.
const Json* member(const Json& value, std::string_view key) {
  if (value.kind() == Json::Kind::Object) {
    for (const auto& m : value.members()) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  }
  if (value.kind() != Json::Kind::Array) return nullptr;
  auto index = parse_index(key);
  if (!index) return nullptr;
  const auto size = static_cast<int64_t>(value.elements().size());
  int64_t i = *index;
  if (i < 0) {
    if (i < -size) return nullptr;
    i += size;
  }
  if (i >= size) return nullptr;
  return &value.elements()[static_cast<size_t>(i)];
}

// Not symmetric: `left` is the container searched and `right` the pattern. Starting at depth 0 is
// what enables the rule for a scalar in a top-level array.
Result<bool> contains(const Json& left, const Json& right) {
  return to_result(contains_at(left, right, 0));
}

Result<bool> equal(const Json& left, const Json& right) {
  return to_result(equal_at(left, right, 0));
}

}  // namespace morvalen_pgplan::json
