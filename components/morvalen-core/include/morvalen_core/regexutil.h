// Regular expressions: compiling a pattern with its option letters, matching
// subject texts, and the equality and ordering of BSON regular-expression
// values.
//
// A pattern runs on a linear-time engine whenever that engine accepts it,
// and otherwise on a backtracking engine (look-around, back-references,
// the "x" flag, ...). Both engines work in UTF-8, treat only "\n" as a line
// break, keep \d, \w, \s and \b to ASCII, and let "$" without "m" match only
// at the very end of the text, so a pattern means the same on either.
//
// Thread safety: a CompiledRegex is immutable after compilation and may be
// matched from any number of threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::regexutil {

// Longest pattern, in UTF-8 bytes, that compile() accepts.
inline constexpr size_t kMaxPatternBytes = 1000;

// One match, with owned texts.
struct RegexMatch {
  std::string match;
  // One entry per capture group, group 0 excluded; absent when the group
  // took no part in the match.
  std::vector<std::optional<std::string>> captures;
  // Code points (not bytes) of the subject before the start of the match.
  size_t idx = 0;

  friend bool operator==(const RegexMatch&, const RegexMatch&) = default;
};

struct RegexBuilder;

class CompiledRegex {
 public:
  enum class Kind { kLinear, kBacktracking };

  CompiledRegex(CompiledRegex&&) noexcept;
  CompiledRegex& operator=(CompiledRegex&&) noexcept;
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex();

  Kind kind() const;
  // The pattern text as given, without option letters.
  const std::string& pattern() const;

  // Whether the pattern matches anywhere in the text. The backtracking
  // engine can give up at match time (a match, depth or memory limit); that
  // is an error (BadValue naming the pattern), never "no match", so that a
  // filter neither drops nor, under a negation, adds documents silently.
  std::expected<bool, fallback::Fallback> is_match(std::string_view text) const;
  // The leftmost match, or none.
  std::expected<std::optional<RegexMatch>, fallback::Fallback> find_first(
      std::string_view text) const;
  // All successive non-overlapping matches from left to right; after an
  // empty match the search resumes one code point further on.
  std::expected<std::vector<RegexMatch>, fallback::Fallback> find_all(std::string_view text) const;

 private:
  struct Impl;
  explicit CompiledRegex(std::unique_ptr<Impl> impl);
  friend struct RegexBuilder;

  std::unique_ptr<Impl> impl_;
};

// Compiles a pattern (a BSON string, or a BSON regular expression carrying
// its own option letters) with an optional extra options string. Letters
// i, m, s and x set case-insensitive, multi-line, dot-matches-newline and
// ignore-whitespace; other letters are ignored. No value when the pattern or
// options are of the wrong kind, the pattern is longer than
// kMaxPatternBytes, or neither engine accepts it; callers word the error.
std::optional<CompiledRegex> compile(const BsonValue& pattern, const BsonValue* options = nullptr);

// The same, shared: a pattern asked for again (as a filter does for every
// document it tests) is compiled once. Null where compile() gives no value.
std::shared_ptr<const CompiledRegex> compile_shared(const BsonValue& pattern,
                                                    const BsonValue* options = nullptr);

// A match as the linear engine reports it: groups[0] is the whole match,
// groups[k] capture group k, with a null data() for a group that took no
// part. Every non-null group views into `text`.
RegexMatch to_match(std::string_view text, std::span<const std::string_view> groups);
// A match as the backtracking engine reports it: pairs of byte offsets
// (start, end) for group 0 and each capture group, SIZE_MAX for a group
// that took no part.
RegexMatch to_match_fancy(std::string_view text, std::span<const size_t> ovector);

// The literal text that every string a pattern matches must begin with,
// when the pattern pins its match to the start of the subject: "^" or "\A"
// first, no "i", "m" or "x" option, no "|" anywhere. The text is the run of
// plain characters after the anchor, less a last one that a quantifier may
// drop; none when that leaves nothing. Strings carrying the prefix are one
// contiguous range in byte order, so an index can serve such a pattern.
std::optional<std::string> anchored_literal_prefix(std::string_view pattern,
                                                   std::string_view options);

// Same pattern bytes and the same set of option characters.
bool regex_eq(const BsonRegex& a, const BsonRegex& b);
// The pattern and the option characters sorted by code point without
// repeats: the key by which regular expressions are ordered.
std::pair<std::string_view, std::string> regex_sort_key(const BsonRegex& r);

}  // namespace morvalen_core::regexutil
