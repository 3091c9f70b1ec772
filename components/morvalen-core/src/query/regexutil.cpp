#include "morvalen_core/regexutil.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <unordered_map>
#include <variant>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace morvalen_core::regexutil {

namespace {

using fallback::Fallback;

constexpr int32_t kBadValue = 2;

// Limits of one backtracking search. Client patterns run against strings of
// up to 16 MB, so each search is bounded in steps, depth and memory; a
// search that reaches a limit fails instead of running away.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_all = false;
  bool extended = false;

  void read(std::string_view letters) {
    for (char c : letters) {
      switch (c) {
        case 'i':
          case_insensitive = true;
          break;
        case 'm':
          multi_line = true;
          break;
        case 's':
          dot_all = true;
          break;
        case 'x':
          extended = true;
          break;
        default:
          break;  // unknown letters are ignored
      }
    }
  }
  bool any() const { return case_insensitive || multi_line || dot_all || extended; }
};

struct PcreCodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct PcreMatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using PcreCode = std::unique_ptr<pcre2_code, PcreCodeDeleter>;
using PcreMatchData = std::unique_ptr<pcre2_match_data, PcreMatchDataDeleter>;

// Built once and only read afterwards, so every thread may use it.
pcre2_match_context* shared_match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKib);
    return c;
  }();
  return ctx;
}

pcre2_compile_context* shared_compile_context() {
  static pcre2_compile_context* ctx = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  return ctx;
}

// Byte length of the code point starting at `pos` (1 for a stray byte).
size_t code_point_len(std::string_view text, size_t pos) {
  size_t n = 1;
  while (pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
  return n;
}

size_t count_code_points(std::string_view bytes) {
  size_t n = 0;
  for (unsigned char c : bytes) n += (c & 0xC0) != 0x80;
  return n;
}

// A non-null view of the subject, so that the linear engine can tell an
// empty group from one that took no part.
std::string_view non_null(std::string_view text) {
  return text.data() != nullptr ? text : std::string_view("", 0);
}

// The whole match and the capture groups, as the linear engine reports
// them; idx is left to the caller.
RegexMatch texts_from_views(std::span<const std::string_view> groups) {
  RegexMatch m;
  m.match = std::string(groups[0]);
  m.captures.reserve(groups.size() - 1);
  for (size_t i = 1; i < groups.size(); ++i) {
    if (groups[i].data() == nullptr) {
      m.captures.emplace_back(std::nullopt);
    } else {
      m.captures.emplace_back(std::string(groups[i]));
    }
  }
  return m;
}

// The same from the backtracking engine's offset pairs.
RegexMatch texts_from_ovector(std::string_view text, std::span<const size_t> ovector) {
  RegexMatch m;
  const size_t start = ovector[0];
  m.match = std::string(text.substr(start, ovector[1] > start ? ovector[1] - start : 0));
  const size_t pairs = ovector.size() / 2;
  m.captures.reserve(pairs - 1);
  for (size_t i = 1; i < pairs; ++i) {
    const size_t s = ovector[2 * i], e = ovector[2 * i + 1];
    if (s == PCRE2_UNSET || e < s) {
      m.captures.emplace_back(std::nullopt);
    } else {
      m.captures.emplace_back(std::string(text.substr(s, e - s)));
    }
  }
  return m;
}

}  // namespace

struct CompiledRegex::Impl {
  std::string pattern;
  std::variant<std::unique_ptr<RE2>, PcreCode> engine;
  int groups = 0;  // capture groups, group 0 excluded

  Fallback match_error(int rc) const {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(rc, buf, sizeof buf) < 0) {
      return Fallback::mongo(kBadValue,
                             fmt::format("Regular expression /{}/ could not be matched", pattern));
    }
    return Fallback::mongo(kBadValue,
                           fmt::format("Regular expression /{}/ could not be matched: {}", pattern,
                                       reinterpret_cast<const char*>(buf)));
  }

  // One search from byte `start`; the match's group spans go into `ovector`
  // (pairs of offsets, SIZE_MAX for an absent group). Returns whether a
  // match was found.
  std::expected<bool, Fallback> search(std::string_view text, size_t start, bool want_groups,
                                       std::vector<std::string_view>& re2_groups,
                                       pcre2_match_data* md) const {
    if (const auto* re = std::get_if<std::unique_ptr<RE2>>(&engine)) {
      const int n = want_groups ? groups + 1 : 0;
      re2_groups.assign(static_cast<size_t>(n), std::string_view());
      std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
      if (!(*re)->Match(text, start, text.size(), RE2::UNANCHORED, pieces.data(), n)) return false;
      for (int i = 0; i < n; ++i) {
        re2_groups[i] = pieces[i].data() != nullptr
                            ? std::string_view(pieces[i].data(), pieces[i].size())
                            : std::string_view();
      }
      return true;
    }
    const auto& code = std::get<PcreCode>(engine);
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               start, 0, md, shared_match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return std::unexpected(match_error(rc));
    return true;
  }

  PcreMatchData new_match_data() const {
    if (const auto* code = std::get_if<PcreCode>(&engine)) {
      return PcreMatchData(pcre2_match_data_create_from_pattern(code->get(), nullptr));
    }
    return nullptr;
  }

  // The texts of the match just found (idx left at 0), and the byte span
  // of group 0.
  std::pair<RegexMatch, std::pair<size_t, size_t>> take(
      std::string_view text, const std::vector<std::string_view>& re2_groups,
      pcre2_match_data* md) const {
    if (md == nullptr) {
      RegexMatch m = texts_from_views(re2_groups);
      const size_t s = static_cast<size_t>(re2_groups[0].data() - text.data());
      return {std::move(m), {s, s + re2_groups[0].size()}};
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const size_t pairs =
        std::min<size_t>(pcre2_get_ovector_count(md), static_cast<size_t>(groups) + 1);
    RegexMatch m = texts_from_ovector(text, std::span<const size_t>(ov, 2 * pairs));
    // Fill groups beyond the ovector (none in practice) as absent.
    m.captures.resize(static_cast<size_t>(groups));
    return {std::move(m), {ov[0], ov[1]}};
  }
};

CompiledRegex::CompiledRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledRegex::CompiledRegex(CompiledRegex&&) noexcept = default;
CompiledRegex& CompiledRegex::operator=(CompiledRegex&&) noexcept = default;
CompiledRegex::~CompiledRegex() = default;

CompiledRegex::Kind CompiledRegex::kind() const {
  return std::holds_alternative<PcreCode>(impl_->engine) ? Kind::kBacktracking : Kind::kLinear;
}

const std::string& CompiledRegex::pattern() const { return impl_->pattern; }

std::expected<bool, Fallback> CompiledRegex::is_match(std::string_view text) const {
  text = non_null(text);
  std::vector<std::string_view> unused;
  PcreMatchData md = impl_->new_match_data();
  return impl_->search(text, 0, false, unused, md.get());
}

std::expected<std::optional<RegexMatch>, Fallback> CompiledRegex::find_first(
    std::string_view text) const {
  text = non_null(text);
  std::vector<std::string_view> groups;
  PcreMatchData md = impl_->new_match_data();
  auto found = impl_->search(text, 0, true, groups, md.get());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto [m, span] = impl_->take(text, groups, md.get());
  m.idx = count_code_points(text.substr(0, span.first));
  return std::move(m);
}

std::expected<std::vector<RegexMatch>, Fallback> CompiledRegex::find_all(
    std::string_view text) const {
  text = non_null(text);
  std::vector<RegexMatch> out;
  std::vector<std::string_view> groups;
  PcreMatchData md = impl_->new_match_data();
  size_t pos = 0;
  // Code points before `counted_to`, so that idx is computed in one pass.
  size_t counted_to = 0, code_points = 0;
  while (pos <= text.size()) {
    auto found = impl_->search(text, pos, true, groups, md.get());
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    auto [m, span] = impl_->take(text, groups, md.get());
    code_points += count_code_points(text.substr(counted_to, span.first - counted_to));
    counted_to = span.first;
    m.idx = code_points;
    out.push_back(std::move(m));
    size_t next = span.second;
    if (span.second <= span.first) {
      if (span.second >= text.size()) break;
      next = span.second + code_point_len(text, span.second);
    }
    pos = next > pos ? next : pos + code_point_len(text, pos);
  }
  return out;
}

struct RegexBuilder {
  static std::optional<CompiledRegex> build(std::string_view text, const Flags& flags);
};

namespace {

// The pattern text and the options it compiles with, or none when the
// pattern or options are of the wrong kind or the pattern is too long.
std::optional<std::pair<std::string_view, Flags>> read_pattern(const BsonValue& pattern,
                                                               const BsonValue* options) {
  std::string_view text;
  Flags flags;
  if (const auto* s = pattern.get_if<std::string>()) {
    text = *s;
  } else if (const auto* r = pattern.get_if<BsonRegex>()) {
    text = r->pattern;
    flags.read(r->options);
  } else {
    return std::nullopt;
  }
  if (options != nullptr) {
    const auto* opts = options->get_if<std::string>();
    if (opts == nullptr) return std::nullopt;
    flags.read(*opts);
  }
  if (text.size() > kMaxPatternBytes) return std::nullopt;
  return std::pair{text, flags};
}

}  // namespace

std::optional<CompiledRegex> compile(const BsonValue& pattern, const BsonValue* options) {
  const auto read = read_pattern(pattern, options);
  if (!read) return std::nullopt;
  return RegexBuilder::build(read->first, read->second);
}

namespace {

// Whether the pattern holds "\C", one byte whatever the character: its
// matches could end inside a character and give texts that are not UTF-8.
// Escapes are read in pairs, and a \Q..\E span is literal.
bool has_single_byte_escape(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const char next = text[++i];
    if (next == 'C') return true;
    if (next == 'Q') {
      const size_t end = text.find("\\E", i + 1);
      if (end == std::string_view::npos) return false;
      i = end + 1;
    }
  }
  return false;
}

}  // namespace

std::optional<CompiledRegex> RegexBuilder::build(std::string_view text, const Flags& flags) {
  // Neither engine is asked: both would take it.
  if (has_single_byte_escape(text)) return std::nullopt;
  auto impl = std::make_unique<CompiledRegex::Impl>();
  impl->pattern = std::string(text);

  // The linear engine has no ignore-whitespace mode: such patterns go to
  // the backtracking engine directly.
  if (!flags.extended) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_case_sensitive(!flags.case_insensitive);
    o.set_dot_nl(flags.dot_all);
    o.set_log_errors(false);
    // Multi-line has no option outside POSIX syntax; the inline flag group
    // is the same setting.
    const std::string source = flags.multi_line ? "(?m)" + impl->pattern : impl->pattern;
    auto re = std::make_unique<RE2>(source, o);
    if (re->ok()) {
      impl->groups = re->NumberOfCapturingGroups();
      impl->engine = std::move(re);
      return CompiledRegex(std::move(impl));
    }
  }

  std::string source;
  if (flags.any()) {
    source = "(?";
    if (flags.case_insensitive) source += 'i';
    if (flags.multi_line) source += 'm';
    if (flags.dot_all) source += 's';
    if (flags.extended) source += 'x';
    source += ')';
  }
  source += text;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // ALT_CIRCUMFLEX: a multi-line "^" also matches after a final newline,
  // as on the linear engine.
  const uint32_t compile_options =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX;
  PcreCode code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              compile_options, &error_code, &error_offset,
                              shared_compile_context()));
  if (!code) return std::nullopt;
  uint32_t captures = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  impl->groups = static_cast<int>(captures);
  impl->engine = std::move(code);
  return CompiledRegex(std::move(impl));
}

namespace {

// Compiled patterns shared by every thread. A filter is evaluated against
// each document on its own, so without this a $regex would be compiled once
// per document. Bounded: the least recently used pattern goes first.
constexpr size_t kSharedRegexCapacity = 64;

char flag_bits(const Flags& flags) {
  return static_cast<char>((flags.case_insensitive ? 1 : 0) | (flags.multi_line ? 2 : 0) |
                           (flags.dot_all ? 4 : 0) | (flags.extended ? 8 : 0));
}

std::string shared_key(std::string_view text, const Flags& flags) {
  std::string key;
  key.reserve(text.size() + 1);
  key += flag_bits(flags);
  key += text;
  return key;
}

class SharedRegexCache {
 public:
  std::shared_ptr<const CompiledRegex> get(const std::string& key, std::string_view text,
                                           const Flags& flags) {
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compile outside the lock; a pattern compiled twice by racing threads
    // is harmless.
    auto compiled = RegexBuilder::build(text, flags);
    std::shared_ptr<const CompiledRegex> value =
        compiled ? std::make_shared<const CompiledRegex>(std::move(*compiled)) : nullptr;
    std::lock_guard lock(mu_);
    if (index_.contains(key)) return value;
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
    if (order_.size() > kSharedRegexCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return value;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const CompiledRegex>>;
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

SharedRegexCache& shared_regex_cache() {
  static SharedRegexCache* cache = new SharedRegexCache();  // never destroyed: used at exit
  return *cache;
}

}  // namespace

std::shared_ptr<const CompiledRegex> compile_shared(const BsonValue& pattern,
                                                    const BsonValue* options) {
  const auto read = read_pattern(pattern, options);
  if (!read) return nullptr;
  // The same query asks for the same pattern once per document: the last
  // one this thread used is answered without taking the lock or building
  // a key.
  thread_local std::string last_text;
  thread_local char last_bits = 0;
  thread_local std::shared_ptr<const CompiledRegex> last;
  const char bits = flag_bits(read->second);
  if (last && bits == last_bits && read->first == last_text) return last;
  auto value =
      shared_regex_cache().get(shared_key(read->first, read->second), read->first, read->second);
  last_text.assign(read->first);
  last_bits = bits;
  last = value;
  return value;
}

RegexMatch to_match(std::string_view text, std::span<const std::string_view> groups) {
  RegexMatch m = texts_from_views(groups);
  m.idx = count_code_points(text.substr(0, static_cast<size_t>(groups[0].data() - text.data())));
  return m;
}

RegexMatch to_match_fancy(std::string_view text, std::span<const size_t> ovector) {
  RegexMatch m = texts_from_ovector(text, ovector);
  m.idx = count_code_points(text.substr(0, ovector[0]));
  return m;
}

namespace {

// Option characters sorted by code point without repeats, as UTF-8. Sorting
// whole UTF-8 sequences bytewise sorts them by code point.
std::string reduced_options(std::string_view options) {
  bool ascii = std::all_of(options.begin(), options.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  if (ascii) {
    std::string s(options);
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
  }
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < options.size();) {
    const size_t n = code_point_len(options, i);
    chars.push_back(options.substr(i, n));
    i += n;
  }
  std::sort(chars.begin(), chars.end());
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  std::string out;
  for (auto c : chars) out += c;
  return out;
}

}  // namespace

std::optional<std::string> anchored_literal_prefix(std::string_view pattern,
                                                   std::string_view options) {
  if (options.find_first_of("imx") != std::string_view::npos) return std::nullopt;
  if (pattern.find('|') != std::string_view::npos) return std::nullopt;
  std::string_view rest;
  if (pattern.starts_with('^')) {
    rest = pattern.substr(1);
  } else if (pattern.starts_with("\\A")) {
    rest = pattern.substr(2);
  } else {
    return std::nullopt;
  }
  // Characters that mean themselves in every position; anything else ends
  // the literal run (escapes, classes, groups, metacharacters, non-ASCII).
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (std::isalnum(u) != 0) return true;
    return std::string_view(" -_/:@#%&=,;<>!~'\"`").find(c) != std::string_view::npos;
  };
  size_t n = 0;
  while (n < rest.size() && plain(rest[n])) ++n;
  // "ab?" / "ab*" / "ab{0,1}": the last character may be absent.
  if (n < rest.size() && n > 0 && (rest[n] == '?' || rest[n] == '*' || rest[n] == '{')) --n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

bool regex_eq(const BsonRegex& a, const BsonRegex& b) {
  return a.pattern == b.pattern && reduced_options(a.options) == reduced_options(b.options);
}

std::pair<std::string_view, std::string> regex_sort_key(const BsonRegex& r) {
  return {r.pattern, reduced_options(r.options)};
}

}  // namespace morvalen_core::regexutil
