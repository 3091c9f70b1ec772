// Dotted field paths (a.b.0.c): lookup, multi-value lookup with array
// expansion, setting and removing values, the ambiguity check for sort paths
// and the search for the value that blocks an update path.
//
// A path splits at every "." and empty components count. Against a document
// every component names a field by exact bytes; against an array only an
// index component (ASCII digits, fitting 64 bits, leading zeros allowed)
// addresses an element. The first component is always a field of the top
// document.
//
// Lookups return pointers into the document they were given, which must
// outlive the results. Thread safety: pure functions; the two writers need
// exclusive access to their document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/cand.h"

namespace morvalen_core::paths {

// The components of a path, viewing into it.
std::vector<std::string_view> split_path(std::string_view path);
// The same, appended to `out`, so that many paths can share one array.
void append_path_parts(std::string_view path, std::vector<std::string_view>& out);

// The value at the path without array expansion (an array reached at the end
// is returned as the array), or null.
const BsonValue* get_path(const BsonDocument& doc, std::string_view path);

struct PathValues {
  std::vector<const BsonValue*> values;
  bool crossed_array = false;  // an array was met before the last component
};

// Every value the path reaches with one level of array expansion per
// component: an array contributes its element at an index component, then
// the field of each of its document elements. Arrays at the end of the path
// are listed whole. Used for index keys.
PathValues get_path_values(const BsonDocument& doc, std::string_view path);

// The same walk as get_path_values; each candidate's flag is `by_index`:
// true only for a value taken from an array by an index component.
std::vector<query::Cand> sort_path_values(const BsonDocument& doc, std::string_view path);

// How a set_path ended.
enum class SetPathStatus : uint8_t {
  kWritten,        // the value was stored
  kBlocked,        // a value that holds no fields stands on the path
  kNotAnIndex,     // a component that is not an index met an array
  kPastEnd,        // an intermediate array index at or beyond the array's end
  kIndexTooLarge,  // refused: a final index above 100000, or one over 64 bits
};

// The result of set_path. Tested as a boolean it is true exactly when the
// write was refused for an index that is too large, so callers that only
// need to refuse the whole operation can write `if (set_path(...))`.
// Callers that must not lose a write check `written()`.
struct SetPathResult {
  SetPathStatus status = SetPathStatus::kWritten;

  bool written() const { return status == SetPathStatus::kWritten; }
  bool refused() const { return status == SetPathStatus::kIndexTooLarge; }
  explicit operator bool() const { return refused(); }
};

// Largest array index that set_path pads up to at the last component.
inline constexpr uint64_t kMaxPaddedArrayIndex = 100000;

// Stores `value` at the path, creating missing intermediate fields as empty
// documents and padding an array with nulls up to a final index. A replaced
// field keeps its position; a new field is appended. Whenever nothing is
// written the document is left unchanged.
SetPathResult set_path(BsonDocument& doc, std::string_view path, BsonValue value);

// Removes the field at the path; a final array index sets that element to
// null (the array keeps its length). Where the path cannot be followed
// nothing changes.
void unset_in_doc(BsonDocument& doc, std::span<const std::string_view> parts);
void unset_in_doc(BsonDocument& doc, std::span<const std::string> parts);

// A sort path that is ambiguous because an array's documents have a field
// named by the numeric component that would also index the array.
struct AmbiguousSortPath {
  std::string component;
  const BsonArray* elements = nullptr;
};
std::optional<AmbiguousSortPath> ambiguous_sort_path(const BsonDocument& doc,
                                                     std::string_view path);

// The text of the ambiguous-sort error (code kAmbiguousSortCode).
inline constexpr int32_t kAmbiguousSortCode = 16746;
std::string ambiguous_sort_message(std::string_view component, const BsonArray& elements);

// Where an update path is blocked: `blocker` is the value under the name or
// index `prefix` that cannot take the component `part`.
struct PathBlock {
  std::string prefix;
  const BsonValue* blocker = nullptr;
  std::string part;
};
std::optional<PathBlock> path_block(const BsonDocument& doc, std::string_view path);

}  // namespace morvalen_core::paths
