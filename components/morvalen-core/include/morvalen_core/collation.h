// String collation: the settings read from a client's collation document and
// the comparisons and byte forms of strings under them.
//
// The byte forms end up in stored index keys, so they depend on the Unicode
// tables linked in (see kUnicodeVersion): changing those tables changes keys.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"

namespace morvalen_core::collation {

// The Unicode version of the normalisation and case tables that the byte
// forms are computed with. Keys written under one version are only
// guaranteed to match keys computed under the same version.
inline constexpr std::string_view kUnicodeVersion = "15.0";

// Collation settings. Strength comparisons are signed: 1 or less is primary
// (base letters only), exactly 2 secondary (accents count), 3 or more
// tertiary (case counts). An absent Collation means no collation applies.
struct Collation {
  int32_t strength = 3;
  bool case_level = false;        // keeps case significant at strengths 1 and 2
  bool numeric_ordering = false;  // digit runs sort by value; equality has no answer
  bool case_first_upper = false;  // upper case first in the case level
  bool backwards = false;         // accent level read from the last base to the first

  friend bool operator==(const Collation&, const Collation&) = default;
};

// Reads a collation document. An empty document gives no collation; any
// other document gives the defaults overridden by the well-typed fields it
// holds ("strength" as int32/int64, "caseLevel", "numericOrdering" and
// "backwards" as booleans, "caseFirst" as exactly "upper"). Unknown keys,
// "locale" included, and ill-typed values are ignored. Never fails.
std::optional<Collation> parse(const BsonDocument& doc);

// Folds case for collated comparison: full lowercase mapping from U+00C0 up,
// A-Z only below it, plus the sharp s, final sigma, two Greek letters with
// dialytika and tonos, and the Latin ligatures U+FB00..U+FB06 expanded.
std::string case_fold(std::string_view s);

// The index-normalised form: accents stripped at strength 1, case folded
// below strength 3 unless case level is on, the bytes unchanged otherwise
// (and always under numeric ordering).
std::string normalize_index_bytes(std::string_view s, const Collation& c);

// The common step of equal and compare; absent under numeric ordering, which
// equality and three-way comparison cannot honour.
std::optional<std::string> normalize(std::string_view s, const Collation& c);

// Equality and byte-wise three-way comparison of the normalised forms;
// absent when the collation cannot decide (numeric ordering).
std::optional<bool> equal(std::string_view a, std::string_view b, const Collation& c);
std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b,
                                            const Collation& c);

// Multi-level sort bytes: the primary level (folded base characters, digit
// runs by value under numeric ordering), then from strength 2 the accent
// level, then from strength 3 or with case level the case level; levels
// are separated by 00 00. Byte-wise order of the result is the collated order.
std::string sort_level_bytes(std::string_view s, const Collation& c);

}  // namespace morvalen_core::collation
