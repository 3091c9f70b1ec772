// Projections: reading a projection document (what each value means, the
// include/exclude truthiness, computed fields, the path tree, the positional
// predicate taken from the query filter), checking it before a query runs,
// and applying it to decoded documents and to raw stored bytes.
//
// A projection maps field paths to values: 1/0-style numbers and booleans
// include or exclude, {"$slice": ...} cuts an array, {"$elemMatch": ...}
// keeps the first matching element, a key ending in ".$" keeps the element
// that the query filter matched, {"$meta": "..."} is dropped, a document of
// sub-paths nests, and anything else is an aggregation expression computed
// into the field.
//
// A projection is interpreted afresh on every call; nothing is compiled or
// kept. Each operation answers with a value, a server error or the bare
// fall-back signal, which tells the caller that the query core does not
// carry out this projection and that it must take its own path.
//
// Thread safety: pure functions over borrowed values; results are new
// values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"

namespace morvalen_core::projection {

using fallback::Fallback;
template <typename T>
using Result = fallback::Result<T>;

// Error codes of projections.
inline constexpr int32_t kPathCollisionRemainingCode = 31249;
inline constexpr int32_t kPathCollisionCode = 31250;
inline constexpr int32_t kExclusionInInclusionCode = 31254;
inline constexpr int32_t kEmptySubProjectionCode = 51270;

// ---------------------------------------------------------------------------
// Reading a projection (projection.cpp).

// The tree of projected paths. Children are kept in ascending byte order of
// their names. A node without children is a selected field; a node with
// children selects only the named sub-fields below it.
class SpecTree {
 public:
  using Child = std::pair<std::string, SpecTree>;

  bool is_leaf() const { return children_.empty(); }
  const std::vector<Child>& children() const { return children_; }
  // The child of that exact name, or null.
  const SpecTree* child(std::string_view name) const;
  // The child of that name, created empty when absent.
  SpecTree& child_or_insert(std::string_view name);

 private:
  std::vector<Child> children_;
};

// What a filter says about the elements of one array path: clauses for each
// element that is a document, and a condition on the element itself.
struct PositionalPredicate {
  BsonDocument element_conditions;
  std::optional<BsonValue> whole_element;
};

// The include/exclude reading of a value: numbers (NaN is true; a
// Decimal128 is read through its text as a double) and booleans; every other
// kind gives the bare signal.
Result<bool> spec_truthy(const BsonValue& value);

// Whether an "_id" entry with this value removes "_id": false, 0 and zeros
// of every numeric kind. Every other value keeps it; never an error.
bool is_drop_id(const BsonValue& value);

// Whether the value is an expression computed into the field rather than an
// include/exclude value, a "$slice", "$elemMatch" or "$meta" form, or a
// nested projection.
bool is_computed_spec(const BsonValue& value);

// The tree of the given dotted paths. A path that is a prefix of another
// adds nothing of its own.
SpecTree spec_tree(std::span<const std::string_view> paths);

// The conditions the filter's top-level entries put on the array `path`
// (the key itself, or keys below it), or none when there are none or there
// is no filter. Clauses inside "$and", "$or" and the like are not read.
std::optional<PositionalPredicate> positional_predicate(const BsonDocument* filter,
                                                        std::string_view path);

// The checks the find command makes on a non-empty projection before the
// query runs: colliding paths (errors 31249 and 31250) and the positional
// form (one true ".$" key with a filter condition on its array, otherwise
// the bare signal). `filter` is null when the command has none.
Result<void> validate_projection(const BsonDocument& spec, const BsonDocument* filter);

// ---------------------------------------------------------------------------
// Applying a projection (projection_apply.cpp).

// The projected copy of `doc`. `filter` is the query filter a positional
// projection reads (null for none). Inclusion results list "_id" first and
// then the fields in `doc`'s order.
Result<BsonDocument> apply_projection(const BsonDocument& doc, const BsonDocument& spec,
                                      const BsonDocument* filter);

// The common find case on stored bytes without decoding them: a projection
// made only of top-level inclusions (and "_id") with plain numeric or
// boolean values. Returns none, having converted nothing, for any other
// projection; the caller then decodes and uses apply_projection. The result
// lists "_id" first and the other fields in ascending byte order of their
// names, not in the stored order. `raw` must be a well-formed document frame.
std::optional<BsonDocument> apply_projection_raw(std::string_view raw, const BsonDocument& spec);

// Building blocks, shared by the inclusion, exclusion, computed and
// positional forms.

// A (dotted path, projection value) pair; the pairs keep projection order.
using FlatEntry = std::pair<std::string, BsonValue>;
// A borrowed (key, value) pair of a projection document.
struct SpecEntry {
  std::string_view key;
  const BsonValue* value = nullptr;
};

// Appends the entries of one projection field, nested projections spread
// into dotted paths depth first. An empty sub-projection is error 51270.
Result<void> flatten_entry(std::string_view key, const BsonValue& value,
                           std::vector<FlatEntry>& out);

// The fields of `doc` the tree selects, in `doc`'s order. Arrays under an
// interior node keep only their document and array elements, projected.
BsonDocument include_doc(const BsonDocument& doc, const SpecTree& tree);
BsonArray include_value(const BsonArray& array, const SpecTree& tree);

// Removes the fields the tree's leaves name, descending into documents and
// every element of arrays.
void exclude_doc(BsonDocument& doc, const SpecTree& tree);
void exclude_value(BsonValue& value, const SpecTree& tree);

// "_id" first, then the other top-level fields in the order `source` has
// them; names `source` lacks come last in their present order.
BsonDocument in_document_order(BsonDocument projected, const BsonDocument& source);

// The "$slice" of a value: n (first n, or last -n) or [skip, limit]. A value
// that is not an array is returned unchanged; a malformed argument gives the
// bare signal.
Result<BsonValue> apply_slice(BsonValue value, const BsonValue& argument);

// Slices the value at each entry's path in `doc` in place, in order; each
// entry's value is its "$slice" argument.
Result<void> apply_slices(BsonDocument& doc, std::span<const SpecEntry> slices);

// The first element of the array at `path` that satisfies the "$elemMatch"
// `condition` (a value holding a document), as a copy; none when there is no
// such element or no array. Errors of the clause tests are passed on.
Result<std::optional<BsonValue>> first_match(const BsonDocument& doc, std::string_view path,
                                             const BsonValue& condition);

// ---------------------------------------------------------------------------
// Positional projection (projection_positional.cpp).

// The projection of `doc` with one positional key on `array_path`: "_id",
// the included `others`, their "$elemMatch" fields, then a one-element array
// at `array_path` holding the first element that `predicate` accepts, then
// the slices (entries whose value is the "$slice" argument). Exclusions
// (other than of "_id") and computed fields give the bare signal. The
// result is not reordered.
Result<BsonDocument> apply_positional(const BsonDocument& doc, std::span<const SpecEntry> others,
                                      std::span<const SpecEntry> slices,
                                      std::string_view array_path,
                                      const PositionalPredicate& predicate);

}  // namespace morvalen_core::projection
