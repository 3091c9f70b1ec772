// Honouring standard_conforming_strings = off. The parser always reads
// plain literals with backslashes as ordinary characters; when a session
// turns the setting off, its query texts pass through `rewrite` first,
// which gives every plain string literal an E prefix so that the parser
// reads it as an escape string, and leaves the rest of the text alone. It
// also yields the warnings PostgreSQL gives for backslashes in plain
// literals (sent as WARNING notices with code 22P06).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_pgplan/error.h"

namespace morvalen_pgplan::escape_strings {

struct EscapeWarning {
  std::string message;
  std::string hint;
  // 1-based character (not byte) position, in the text as passed in, of
  // the opening quote of the literal that caused it.
  uint64_t position = 0;
  friend bool operator==(const EscapeWarning&, const EscapeWarning&) = default;
};

struct RewriteResult {
  Result<std::string> text;
  // At most one per literal; those found before a failure come with it.
  std::vector<EscapeWarning> warnings;
};

// The text with every plain literal turned into an escape string. Fails
// with FeatureNotSupported for a U&'...' literal (its escapes would be read
// differently) and with Parse for a plain literal the text does not close.
// With `warn` unset no warnings are collected; the rewriting is the same.
RewriteResult rewrite(std::string_view text, bool warn);

// The warning for the first backslash of one literal segment, scanning
// from `offset` (just after an opening quote) to the segment's closing
// quote; nothing when the segment holds no backslash. `position` is put in
// the warning as given.
std::optional<EscapeWarning> first_escape_warning(std::string_view text, size_t offset,
                                                  uint64_t position);

}  // namespace morvalen_pgplan::escape_strings
