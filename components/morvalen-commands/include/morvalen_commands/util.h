// Small operations that many command handlers share: the naming of error
// codes, the conversion of storage errors into command errors and write
// errors, typed reads of command fields, and conversions between raw BSON
// bytes and documents.
//
// Thread safety: stateless functions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/fallback.h"

namespace morvalen_commands::util {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The codeName of a numeric code: its name when it has one
// (CommandError::name_of), "Location<code>" for any other.
std::string error_code_name(int32_t code);

// A command error for a storage error. `during` names the failed operation
// and only appears for errors raised while a query plan executed.
CommandError command_error_during(const storage::StorageError& err, std::string_view during);

// One writeErrors entry for the statement at `index` of a write batch.
BsonDocument write_error(int32_t index, const storage::StorageError& err, std::string_view during);

// A query-core failure as a command error: a server error keeps its code
// and message under the code's name; the bare fall-back signal, which means
// the core cannot serve the request, becomes BadValue with `bare_message`.
CommandError command_error_from_fallback(const morvalen_core::fallback::Fallback& fallback,
                                         std::string_view bare_message);

// Names for first_fields (none empty, no two alike, at most 64), with the
// places of the names of each length worked out where they are declared: a
// field of the document is then compared with the names of its length
// alone, where a walk of every name cost each field a step per name.
template <size_t N>
class FieldNames {
  static_assert(N <= 64, "a name's place is a bit of a 64-bit mask");

 public:
  constexpr FieldNames(const std::array<std::string_view, N>& names) : names_(names) {
    for (size_t i = 0; i < N; ++i) by_length_[bucket(names[i].size())] |= uint64_t{1} << i;
  }
  const std::array<std::string_view, N>& names() const { return names_; }
  // The places of the names that may be `size` bytes long, one bit each.
  uint64_t of_length(size_t size) const { return by_length_[bucket(size)]; }

 private:
  // Names of this many bytes or more share the last bucket.
  static constexpr size_t kLongest = 31;
  static constexpr size_t bucket(size_t size) { return size < kLongest ? size : kLongest; }

  std::array<std::string_view, N> names_;
  std::array<uint64_t, kLongest + 1> by_length_{};
};

// The first field of each of `names` in `doc`, in the order of `names`,
// null where absent: what doc.get gives for each, found in one pass over
// the document. A handler that reads many of its fields would otherwise
// walk the body once for each of them.
template <size_t N>
std::array<const BsonValue*, N> first_fields(const BsonDocument& doc, const FieldNames<N>& names) {
  std::array<const BsonValue*, N> at{};
  for (const auto& [name, value] : doc) {
    for (uint64_t candidates = names.of_length(name.size()); candidates != 0;
         candidates &= candidates - 1) {
      const size_t i = static_cast<size_t>(std::countr_zero(candidates));
      const std::string_view want = names.names()[i];
      // First letter first: a full comparison is a call of its own.
      if (want.size() != name.size() || want[0] != name[0] ||
          std::memcmp(want.data(), name.data(), want.size()) != 0) {
        continue;
      }
      if (at[i] == nullptr) at[i] = &value;
      break;
    }
  }
  return at;
}

template <size_t N>
std::array<const BsonValue*, N> first_fields(const BsonDocument& doc,
                                             const std::array<std::string_view, N>& names) {
  return first_fields(doc, FieldNames<N>(names));
}

// The field's boolean value; `fallback` when absent or of another type.
bool bool_field(const BsonDocument& doc, std::string_view name, bool fallback);
// The same of a field already looked up (`v` null when absent).
bool bool_value(const BsonValue* v, bool fallback);

// A number read as a signed 64-bit integer: doubles truncate toward zero
// and saturate (NaN gives 0); Decimal128 reads its integer text, else its
// double value. Absent for anything that is not a number.
std::optional<int64_t> as_i64(const BsonValue& value);

// The collection name under field `name` of a collection command.
std::expected<std::string, CommandError> coll_arg(const BsonDocument& body, std::string_view name);
// The same of the field already looked up (`v` null when absent).
std::expected<std::string, CommandError> coll_arg(const BsonValue* v, std::string_view name);

// A copy of the field when it is a document, else an empty document.
BsonDocument doc_field(const BsonDocument& doc, std::string_view name);

// Checks a write statement's hint against the collection's indexes: no
// hint, null, "_id_", a lone $natural or _id field, or the name or exact key
// pattern of an existing index passes; anything else is BadValue. A failed
// index listing counts as no indexes.
std::expected<void, CommandError> validate_write_hint(storage::Storage& storage,
                                                      std::string_view db, std::string_view coll,
                                                      const BsonValue* hint);

// The error for bytes that do not read as a document.
CommandError minimal_decode_err(const morvalen_core::BsonError& err);

// Raw documents to documents, in order; the first bad one fails the call.
// `room` reserves that many more top-level fields in each, for a caller
// whose next steps add them.
std::expected<std::vector<BsonDocument>, CommandError> decode_docs(
    std::vector<storage::RawDoc> raw, size_t room = 0);
// One raw document, keeping only the top-level fields named in `names`.
std::expected<BsonDocument, CommandError> decode_doc_minimal(
    std::string_view bytes, const std::set<std::string, std::less<>>& names);
// As decode_docs, keeping only the top-level fields named in `names`.
std::expected<std::vector<BsonDocument>, CommandError> decode_docs_minimal(
    std::vector<storage::RawDoc> raw, const std::set<std::string, std::less<>>& names);
// As decode_docs, each document wrapped as a value.
std::expected<std::vector<BsonValue>, CommandError> docs_to_bson(std::vector<storage::RawDoc> raw);
// Documents to raw bytes, in order. Encoding a well-formed document cannot
// fail, so this has no error.
std::vector<storage::RawDoc> encode_docs(std::vector<BsonDocument> docs);

// The collation described by the body's `collation` document; none when the
// field is absent, not a document, or describes no collation.
std::optional<morvalen_core::collation::Collation> collation_of(const BsonDocument& body);
// The same of the `collation` field already looked up (`v` null when absent).
std::optional<morvalen_core::collation::Collation> collation_of(const BsonValue* v);

// The variables a command's filters and expressions see: NOW (the current
// wall-clock time), CLUSTER_TIME when the caller gives it, then each field
// of `let` evaluated in order against an empty document, so later variables
// may use NOW and earlier ones. A value that does not evaluate is kept as
// written. `let` may be null.
BsonDocument resolve_let_vars(
    const BsonValue* let, std::optional<morvalen_core::BsonTimestamp> cluster_time = std::nullopt);

}  // namespace morvalen_commands::util
