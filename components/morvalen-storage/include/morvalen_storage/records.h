// How one document is stored: its BSON bytes with `_id` first, its id key
// (the order-preserving key of its `_id`), its record id (a store-wide
// signed 64-bit number), the framed record in the document shard table of
// its namespace, and its row in the natural-order table, which maps
// (database, collection, id key) to the record id and refuses a second
// document with the same id key.
//
// Document record layout (the value of a document shard table row):
//   4 bytes   k, the id key's length, unsigned 32-bit little-endian
//   k bytes   the id key
//   rest      the document's BSON bytes
//
// Document shard tables: "table:morvalen_documents_sh<N>", N = 0..15, keyed
// (database, collection, record id) in the engine's SSq format, so the
// records of one namespace are adjacent and in record-id order.
//
// Thread safety: the encoding functions are pure; the natural-order
// operations use the caller's session (one thread at a time) and take the
// record-id counter under the oplog state's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_wt/session.h"

namespace morvalen_core::query {
class RawFilter;
}
namespace morvalen_core::collation {
struct Collation;
}

namespace morvalen_storage {

inline constexpr std::string_view kDocTablePrefix = "table:morvalen_documents_sh";
inline constexpr std::string_view kNaturalSeqTable = "table:morvalen_natural_seq";
// Base creation configuration of a document shard table, before the
// data-table settings are added.
inline constexpr std::string_view kDocTableFormat =
    "key_format=SSq,value_format=u,block_compressor=lz4";
inline constexpr uint32_t kDocShardCount = 16;

inline constexpr std::string_view kFrameTooShortText =
    "doc-table value shorter than 4-byte frame header";
inline constexpr std::string_view kFrameKeyTooLongText =
    "doc-table value id_key length exceeds frame";

// BSON bytes of `doc` with `_id` moved to the front (a copy is made only
// when `_id` is present and not first). A document that cannot be written
// as BSON (a NUL byte inside a field name or regex) gives Bson.
std::expected<std::string, StorageError> encode_doc(const morvalen_core::BsonDocument& doc);

// The document of BSON bytes, or Bson with the decoder's text.
std::expected<morvalen_core::BsonDocument, StorageError> decode_doc(std::string_view bytes);

// BSON bytes of {_id: value}.
std::expected<std::string, StorageError> encode_id_doc(const morvalen_core::BsonValue& id);

// The id key of an `_id` value: its sort key without collation, never
// empty; UnsupportedId for a value the sort-key encoding refuses.
std::expected<std::string, StorageError> id_key(const morvalen_core::BsonValue& id);

// The leading element of document bytes (type byte, name, value) when it
// is an "_id" of kind int32, int64 or ObjectId, whose {_id: ...} is that
// element as it stands; none otherwise. Only the element's own bounds are
// checked.
std::optional<std::string_view> leading_plain_id(std::string_view bson);

// Whether stored BSON bytes match a filter, prepared or not. Bytes the
// reader refuses are a query the core cannot serve (QueryUnsupported), like
// a filter it cannot evaluate (query_fault of the matcher's fault).
std::expected<bool, StorageError> stored_doc_matches(std::string_view bson,
                                                     const morvalen_core::query::RawFilter& filter);
std::expected<bool, StorageError> stored_doc_matches(
    std::string_view bson, const morvalen_core::BsonDocument& filter,
    const morvalen_core::BsonDocument& variables,
    const morvalen_core::collation::Collation* collation);

// Writes `v` as 4 little-endian bytes at `at` of `out` (a BSON length).
inline void put_le32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The record of a document: length-prefixed id key, then the BSON bytes.
std::string frame_doc_value(std::string_view id_key, std::string_view bson);
// The same into `out` (its room is reused).
void frame_doc_value_into(std::string& out, std::string_view id_key, std::string_view bson);

// A record split into views of its id key and its BSON bytes (possibly
// empty; not checked). Internal when the record is malformed.
struct UnframedDoc {
  std::string_view id_key;
  std::string_view bson;
};
std::expected<UnframedDoc, StorageError> unframe_doc_value(std::string_view record);

// Shard number of a namespace: FNV-1a 64 over the database name, one 0
// byte and the collection name, low 4 bits.
uint32_t doc_shard_for(std::string_view db, std::string_view coll);
// "table:morvalen_documents_sh<shard>" of the namespace.
std::string doc_table_for(std::string_view db, std::string_view coll);
// "<db>.<coll>", the namespace as oplog entries and messages name it.
std::string namespace_of(std::string_view db, std::string_view coll);
// "table:morvalen_documents_sh<shard>".
std::string doc_table_name(uint32_t shard);

// Takes the next record id from `state` and inserts the natural-order row
// (db, coll, id_key) -> record id in the caller's session and transaction.
// DuplicateId when the id key already has a row; the taken record id is
// not given back on failure.
std::expected<int64_t, StorageError> write_nat_entry(OplogState& state,
                                                     morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     std::string_view id_key);
// The same through a raw cursor of `session` on kNaturalSeqTable opened
// with kRawInsertConfig, with the collection's keys packed by `keys` (made
// for db and coll). Without `note_count` the
// new row is not noted in the collection's count: the caller notes it.
// `given`: the record id to use, one of those take_record_ids reserved,
// instead of the next one from `state`.
std::expected<int64_t, StorageError> write_nat_entry(OplogState& state,
                                                     morvalen_wt::Session& session,
                                                     morvalen_wt::Cursor& natural,
                                                     CollKeyPacker& keys, std::string_view db,
                                                     std::string_view coll,
                                                     std::string_view id_key,
                                                     bool note_count = true,
                                                     std::optional<int64_t> given = std::nullopt);
// Reserves `n` consecutive record ids from `state` and returns the first:
// no other writer takes them. Those left unused stay unused.
int64_t take_record_ids(OplogState& state, size_t n);

// The record id of (db, coll, id_key)'s natural-order row, with the key
// packed by `keys` (made for db and coll); none when there is no row. A
// packed key spares the engine parsing the key format on each lookup.
std::expected<std::optional<int64_t>, StorageError> read_nat_entry(morvalen_wt::Session& session,
                                                                   CollKeyPacker& keys,
                                                                   std::string_view id_key);
// The same through `natural`, a raw cursor on kNaturalSeqTable holding no
// position, kept across lookups.
std::expected<std::optional<int64_t>, StorageError> read_nat_entry(morvalen_wt::Cursor& natural,
                                                                   CollKeyPacker& keys,
                                                                   std::string_view id_key);

// Removes the natural-order row of (db, coll, id_key) and returns the
// record id it held; none when there was no row.
std::expected<std::optional<int64_t>, StorageError> delete_nat_entry(morvalen_wt::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view coll,
                                                                     std::string_view id_key);
// The same through an open cursor on kNaturalSeqTable, kept across rows.
std::expected<std::optional<int64_t>, StorageError> delete_nat_entry(morvalen_wt::Cursor& natural,
                                                                     std::string_view db,
                                                                     std::string_view coll,
                                                                     std::string_view id_key);
// Removes the natural-order row without reading it first, for a caller
// that needs not the record id it held. `natural` must be opened with
// overwrite on (the default), so that a missing row is no error.
std::expected<void, StorageError> drop_nat_entry(morvalen_wt::Cursor& natural, std::string_view db,
                                                 std::string_view coll, std::string_view id_key);

// A new ObjectId for a document stored without `_id` (and the seed of a
// collection UUID): seconds, a per-process random part and a counter.
morvalen_core::ObjectId new_object_id();

}  // namespace morvalen_storage
