// Index keys and the index entry format.
//
// Index key: the order-preserving sort key (no collation) of the value at a
// single-field pattern's path, complemented when the field's direction is
// -1; for a compound pattern the per-field keys joined with 00 00; for an
// empty pattern the empty string.
//
// Index entry, the fourth key column of table:morvalen_index_entries
// (key format SSSu = database, collection, index name, entry; value always
// empty):
//   n bytes  the escaped key (every 00 byte written as 00 FF)
//   2 bytes  00 00
//   8 bytes  the record id, signed 64-bit big-endian
// Because 00 00 sorts below 00 FF and every other byte, entries order as
// their unescaped keys do (a prefix first), then by record id.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_catalog.h"

namespace morvalen_storage {

inline constexpr std::string_view kIndexEntriesTable = "table:morvalen_index_entries";
inline constexpr std::string_view kKeySeparator{"\0\0", 2};

// Most index keys one document may have in a compound index. A document
// whose fields would produce more is refused rather than indexed in part:
// a partly indexed document would be missed by index reads and escape its
// unique keys.
inline constexpr size_t kMaxCompoundKeys = 10000;
inline constexpr int32_t kTooManyIndexKeysCode = 171;

// The direction of a key-pattern value: an int32 as it is, an int64 by its
// low 32 bits, a double truncated toward zero and saturated (NaN 0); none
// for any other kind. Only -1 means descending.
std::optional<int32_t> direction_of(const morvalen_core::BsonValue& value);
// direction_of, with 1 for values that have no direction (e.g. "2d").
int32_t field_direction(const morvalen_core::BsonValue& value);

// The values one key-pattern path contributes, never empty: null for a
// missing path; an array contributes its elements then itself. Pointers
// borrow from the document (or a static null).
struct FieldValues {
  std::vector<const morvalen_core::BsonValue*> values;
  bool multikey = false;  // an array was met along the path or at its end
};
FieldValues index_field_values(const morvalen_core::BsonDocument& doc, std::string_view path);

// True when a key-pattern path of the document meets an array.
bool doc_makes_multikey(const morvalen_core::BsonDocument& doc,
                        const morvalen_core::BsonDocument& key_pattern);

// Every distinct index key of the document for a regular index, in value
// order (compound: first field slowest). A sparse index gives none when no
// key path has a value. UnsupportedValue for a value the sort-key encoding
// refuses; QueryError kTooManyIndexKeysCode when a compound pattern's
// combinations exceed kMaxCompoundKeys.
std::expected<std::vector<std::string>, StorageError> index_key_variants(
    const morvalen_core::BsonDocument& doc, const morvalen_core::BsonDocument& key_pattern,
    bool sparse);

// Every 00 byte written as 00 FF.
std::string escape_kb(std::string_view key);
// The parts joined with 00 00 (nothing escaped; none gives "").
std::string compound_join(const std::vector<std::string>& parts);
// escape_kb(key) + 00 00 + record id big-endian.
std::string pack_entry(std::string_view key, int64_t record_id);

// An entry read back: the escaped key up to the first 00 00, and the
// record id when exactly 8 bytes follow it.
struct EntryParts {
  std::string_view escaped_key;
  std::optional<int64_t> record_id;
};
EntryParts split_entry(std::string_view entry);

// The top-level fields an index reads, with `_id`; none when it needs
// whole documents (a partial filter or a wildcard key). The second form
// gives those of several indexes together.
std::optional<std::vector<std::string>> fields_read_by(const IndexDesc& index);
std::optional<std::vector<std::string>> fields_read_by(const std::vector<IndexDesc>& indexes);

// The named top-level fields of stored bytes, in stored order: what index
// keys are made from, without decoding the rest.
std::expected<morvalen_core::BsonDocument, StorageError> decode_fields(
    std::string_view bson, const std::vector<std::string>& names);

// All entries of one document in one index: none when the document lies
// outside a partial filter. Errors of the partial filter and the key
// computation are returned. A geo index keys its field's cells and ignores
// the partial filter and the sparse rule.
std::expected<std::vector<std::string>, StorageError> packed_entry_keys(
    const morvalen_core::BsonDocument& doc, const IndexDesc& index, int64_t record_id);

// What an index's entries need from stored bytes when they can be made
// without decoding the document: a regular index (no geo cells, no partial
// filter) whose key paths are all top-level field names.
struct RawKeyPlan {
  // (field name, direction) in key-pattern order.
  std::vector<std::pair<std::string, int32_t>> fields;
  bool sparse = false;
};
// None when the index needs the decoded document for its entries.
std::optional<RawKeyPlan> raw_key_plan(const IndexDesc& index);

enum class RawKeyOutcome {
  kEntry,   // `out` holds the document's one entry
  kNone,    // the document has no entry (sparse, every key field missing)
  kDecode,  // an array, a repeated field name, bytes that do not read or a
            // value without a key: packed_entry_keys on the decoded document
};
// The document's entry in the planned index, read from its stored bytes.
// kEntry and kNone give exactly what packed_entry_keys gives for the same
// document; on kDecode `out` is unspecified.
RawKeyOutcome raw_entry_key(std::string_view bson, const RawKeyPlan& plan, int64_t record_id,
                            std::string& out);

// A sort specification: (dotted path, direction) pairs; a negative
// direction sorts descending.
using SortSpec = std::vector<std::pair<std::string, int32_t>>;

// One comparison key per specification entry: the encoding (under the
// collation) of the value the path contributes to the sort, null when it
// contributes none, 01 FF for undefined. QueryError 16746 for a path that
// is ambiguous in this document; UnsupportedValue for an unencodable value.
std::expected<std::vector<std::string>, StorageError> sort_key(
    const morvalen_core::BsonDocument& doc, const SortSpec& spec,
    const morvalen_core::collation::Collation* collation = nullptr);

}  // namespace morvalen_storage
