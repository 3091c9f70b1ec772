/*
 * Converts documents to and from their stored bytes, picks the table shard for a collection, and
 * keeps the natural-order rows that map an id key to a record id. A stored record is the id key's
 * length, the id key and then the BSON, written by frame_doc_value_into and split again by
 * unframe_doc_value. Record ids come from a counter in OplogState guarded by its mutex, and
 * write_nat_entry stores one under the database, collection and id key, the same key the read,
 * delete and drop functions look up. Overloads that take a session open a cursor and pass it to
 * the overload that does the work.
 */
#include "morvalen_storage/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

#include "morvalen_core/query.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/collection_counts.h"
#include "morvalen_wt/packed_keys.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kNulInNameText = "key or regex contains a NUL byte";

// Whether a value holds a text that BSON writes as a C string (a field
// name, a regex pattern or its options) with a NUL byte in it, which
// would cut the string short and corrupt the bytes after it.
bool has_nul_cstring(const BsonValue& v);

// Calls the overload for values, which calls back here for nested documents, so the check reaches
// names at any depth. The forward declaration above makes this mutual recursion possible.
bool has_nul_cstring(const BsonDocument& d) {
  for (const auto& [name, value] : d) {
    if (name.find('\0') != std::string::npos || has_nul_cstring(value)) return true;
  }
  return false;
}

bool has_nul_cstring(const BsonValue& v) {
  if (v.is_document()) return has_nul_cstring(v.as_document());
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (has_nul_cstring(e)) return true;
    }
    return false;
  }
  // Ordinary strings are not checked: BSON stores them with a length, so a NUL inside them is
  // harmless to the layout.
  if (const auto* r = v.get_if<morvalen_core::BsonRegex>()) {
    return r->pattern.find('\0') != std::string::npos || r->options.find('\0') != std::string::npos;
  }
  // Only the scope is walked, because the code part is a length-prefixed string.
  if (const auto* c = v.get_if<morvalen_core::BsonCodeWithScope>()) {
    return has_nul_cstring(c->scope);
  }
  return false;
}

}  // namespace

// Puts _id first in the stored bytes wherever it stood in the document; the other fields keep
// their order. leading_plain_id looks only at the first element, so it relies on this placement.
std::expected<std::string, StorageError> encode_doc(const BsonDocument& doc) {
  if (has_nul_cstring(doc)) return std::unexpected(StorageError::bson(std::string(kNulInNameText)));
  auto pos = doc.index_of("_id");
  // With no _id, or with _id already in front, the plain encoder gives the right order.
  if (!pos || *pos == 0) return morvalen_core::encode_document(doc);
  // Written field by field, so no copy of the document is made.
  std::string out(4, '\0');
  const auto& id = doc.at(*pos);
  morvalen_core::append_element(out, id.first, id.second);
  for (size_t i = 0; i < doc.size(); ++i) {
    if (i == *pos) continue;
    morvalen_core::append_element(out, doc.at(i).first, doc.at(i).second);
  }
  out.push_back('\0');
  // Fills in the four bytes reserved at the start, little-endian. The length counts those bytes
  // and the final NUL: {a: int32, _id: int32} takes 4 + 9 + 7 + 1 = 21, so the document starts 15
  // 00 00 00.
  auto len = static_cast<uint32_t>(out.size());
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((len >> (8 * b)) & 0xFF);
  return out;
}

std::expected<BsonDocument, StorageError> decode_doc(std::string_view bytes) {
  auto doc = morvalen_core::decode_document(bytes);
  if (!doc) return std::unexpected(StorageError::bson(std::move(doc.error().message)));
  return std::move(*doc);
}

std::expected<std::string, StorageError> encode_id_doc(const BsonValue& id) {
  BsonDocument doc;
  doc.append("_id", id);
  return encode_doc(doc);
}

// Any failure to encode is reported as UnsupportedId; the encoder's own error is dropped.
std::expected<std::string, StorageError> id_key(const BsonValue& id) {
  auto key = morvalen_core::sortkey::encode_value(id, nullptr);
  if (!key) return std::unexpected(StorageError::UnsupportedId{});
  return std::move(*key);
}

// Bytes that do not form a document give QueryUnsupported, not false, so a caller can tell a bad
// record from one that does not match.
std::expected<bool, StorageError> stored_doc_matches(std::string_view bson,
                                                     const morvalen_core::query::RawFilter& filter) {
  auto raw = morvalen_core::RawDocument::from(bson);
  if (!raw) return std::unexpected(StorageError::QueryUnsupported{});
  auto hit = filter.matches(*raw);
  if (!hit) return std::unexpected(query_fault(std::move(hit.error())));
  return *hit;
}

std::expected<bool, StorageError> stored_doc_matches(
    std::string_view bson, const BsonDocument& filter, const BsonDocument& variables,
    const morvalen_core::collation::Collation* collation) {
  // Only the check matters here; the parsed view is dropped and matches_raw gets the bytes
  // themselves.
  if (!morvalen_core::RawDocument::from(bson)) {
    return std::unexpected(StorageError::QueryUnsupported{});
  }
  auto hit = morvalen_core::query::matches_raw(bson, filter, variables, collation);
  if (!hit) return std::unexpected(query_fault(std::move(hit.error())));
  return *hit;
}

// Returns the raw bytes of the first element (type, name and value) when it is an _id of one of
// three fixed-size types, without decoding the document. For an int32 the value ends at offset 5 +
// 4 + 4 = 13, and the view covers bytes 4 to 12. nullopt does not mean that _id is missing: it may
// have another type or stand later.
std::optional<std::string_view> leading_plain_id(std::string_view bson) {
  using morvalen_core::BsonType;
  constexpr std::string_view kName{"_id\0", 4};
  // Ten bytes at least: length, type, name and final NUL. This keeps the reads at offsets 4 and 5
  // in bounds.
  if (bson.size() < 4 + 1 + kName.size() + 1) return std::nullopt;
  size_t size = 0;
  switch (static_cast<BsonType>(bson[4])) {
    case BsonType::kInt32:
      size = 4;
      break;
    case BsonType::kInt64:
      size = 8;
      break;
    case BsonType::kObjectId:
      size = 12;
      break;
    default:
      return std::nullopt;
  }
  if (bson.substr(5, kName.size()) != kName) return std::nullopt;
  // The value ends before the document's final NUL.
  const size_t end = 5 + kName.size() + size;
  if (end > bson.size() - 1) return std::nullopt;
  return bson.substr(4, end - 4);
}

std::string frame_doc_value(std::string_view id_key, std::string_view bson) {
  std::string out;
  frame_doc_value_into(out, id_key, bson);
  return out;
}

// Layout: a four-byte little-endian key length, the key, the BSON. A 3-byte key and a 14-byte
// document make 21 bytes starting 03 00 00 00. The old contents of out are replaced, and neither
// input may point into out, because growing it can free the buffer they view.
void frame_doc_value_into(std::string& out, std::string_view id_key, std::string_view bson) {
  const size_t size = 4 + id_key.size() + bson.size();
  // Sizes the string without first filling it with zeros, so the callback must write all size
  // bytes itself.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    auto k = static_cast<uint32_t>(id_key.size());
    for (int b = 0; b < 4; ++b) p[b] = static_cast<char>((k >> (8 * b)) & 0xFF);
    std::memcpy(p + 4, id_key.data(), id_key.size());
    std::memcpy(p + 4 + id_key.size(), bson.data(), bson.size());
    return size;
  });
}

// Splits a record without copying; both parts are views into record and last only as long as it
// does.
std::expected<UnframedDoc, StorageError> unframe_doc_value(std::string_view record) {
  if (record.size() < 4)
    return std::unexpected(StorageError::internal(std::string(kFrameTooShortText)));
  uint32_t k = 0;
  for (int b = 0; b < 4; ++b)
    k |= static_cast<uint32_t>(static_cast<unsigned char>(record[b])) << (8 * b);
  // Subtracting on the right cannot wrap, as the size is known to be at least 4, whereas adding 4
  // to k could. A key that fills the whole rest is accepted and leaves an empty BSON part.
  if (k > record.size() - 4) {
    return std::unexpected(StorageError::internal(std::string(kFrameKeyTooLongText)));
  }
  return UnframedDoc{record.substr(4, k), record.substr(4 + k)};
}

// Hashes the two names byte by byte in the FNV-1a manner and keeps the low four bits, giving a
// shard from 0 to 15. The result decides which table holds a collection's documents, so any change
// to the hash would make lookups miss what is already stored.
uint32_t doc_shard_for(std::string_view db, std::string_view coll) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (char c : db) mix(static_cast<unsigned char>(c));
  // Separates the names, so that "ab" with "c" and "a" with "bc" feed different bytes to the hash.
  mix(0);
  for (char c : coll) mix(static_cast<unsigned char>(c));
  return static_cast<uint32_t>(h & 15);
}

// Named on every document read and write, so built without a formatter.
std::string doc_table_name(uint32_t shard) {
  // Ten digits hold the largest uint32_t, 4294967295, so to_chars cannot run out of room.
  std::array<char, 10> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), shard).ptr;
  std::string name;
  name.reserve(kDocTablePrefix.size() + static_cast<size_t>(end - digits.data()));
  name.append(kDocTablePrefix);
  name.append(digits.data(), end);
  return name;
}

std::string doc_table_for(std::string_view db, std::string_view coll) {
  return doc_table_name(doc_shard_for(db, coll));
}

std::string namespace_of(std::string_view db, std::string_view coll) {
  // Joined by hand: every write builds one, and a format call costs more.
  std::string ns;
  ns.reserve(db.size() + 1 + coll.size());
  ns.append(db).append(".").append(coll);
  return ns;
}

namespace {

// The row's key is the database, collection and id key, so a duplicate key in this table means
// that the _id is already taken.
StorageError nat_entry_error(morvalen_wt::WtError e) {
  if (e.code == morvalen_wt::kDuplicateKey) return StorageError(StorageError::DuplicateId{});
  return StorageError::from_wt(std::move(e));
}

}  // namespace

// Opens a cursor and packs the names for a single row. For many rows, the overload below reuses
// both.
std::expected<int64_t, StorageError> write_nat_entry(OplogState& state,
                                                     morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     std::string_view id_key) {
  auto keys = coll_key_packer(db, coll);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto cursor = session.open_cursor(kNaturalSeqTable, kRawInsertConfig);
  if (!cursor) return std::unexpected(nat_entry_error(std::move(cursor.error())));
  return write_nat_entry(state, session, *cursor, *keys, db, coll, id_key);
}

// The cursor needs no reset first: it serves these inserts only, and the
// engine's insert leaves it unpositioned whether it succeeds or fails.
std::expected<int64_t, StorageError> write_nat_entry(OplogState& state,
                                                     morvalen_wt::Session& session,
                                                     morvalen_wt::Cursor& natural,
                                                     CollKeyPacker& keys, std::string_view db,
                                                     std::string_view coll,
                                                     std::string_view id_key, bool note_count,
                                                     std::optional<int64_t> given) {
  // A given id is used as it is and leaves the counter alone. An id taken here is not returned if
  // the insert fails, so record ids can have gaps.
  const int64_t record_id = given ? *given : take_record_ids(state, 1);
  // The key is a view into the buffer of keys, so no other key may be built with that packer until
  // the insert is done.
  natural.lend_key_raw(keys.ssu(id_key));
  // Lent to the engine: it lives until the insert below has copied it.
  const std::string packed_id = packed_int(record_id);
  natural.lend_value_u(packed_id);
  if (auto r = natural.insert(); !r) return std::unexpected(nat_entry_error(std::move(r.error())));
  // Every new document takes its natural-order row here, so this one note
  // serves every insert path (a batch may note its rows itself).
  if (note_count) note_count_change(session, db, coll, 1);
  return record_id;
}

// Reserves n consecutive ids in one locked step and returns the first: with the counter at 100 and
// n = 3, the caller owns 100 to 102 and the next caller starts at 103.
int64_t take_record_ids(OplogState& state, size_t n) {
  std::lock_guard lock(state.mu);
  const int64_t first = state.next_nat_seq;
  state.next_nat_seq += static_cast<int64_t>(n);
  return first;
}

std::expected<std::optional<int64_t>, StorageError> delete_nat_entry(morvalen_wt::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view coll,
                                                                     std::string_view id_key) {
  auto cursor = session.open_cursor(kNaturalSeqTable);
  if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
  return delete_nat_entry(*cursor, db, coll, id_key);
}

std::expected<std::optional<int64_t>, StorageError> read_nat_entry(morvalen_wt::Session& session,
                                                                   CollKeyPacker& keys,
                                                                   std::string_view id_key) {
  auto cursor = session.open_cursor(kNaturalSeqTable, kRawCursorConfig);
  if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
  return read_nat_entry(*cursor, keys, id_key);
}

std::expected<std::optional<int64_t>, StorageError> read_nat_entry(morvalen_wt::Cursor& natural,
                                                                   CollKeyPacker& keys,
                                                                   std::string_view id_key) {
  natural.lend_key_raw(keys.ssu(id_key));
  if (auto r = natural.search(); !r) {
    // A missing row is a normal answer, given as an empty optional; only other engine errors are
    // failures.
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  auto value = natural.view_value_raw();
  if (!value) return std::unexpected(StorageError::from_wt(std::move(value.error())));
  auto record_id = morvalen_wt::unpack_int(*value);
  // The packed integer must fill the whole value, so leftover bytes count as a damaged row and not
  // as a record id.
  if (!record_id || record_id->size != value->size()) {
    return std::unexpected(StorageError::internal("natural-order row holds no record id"));
  }
  return record_id->value;
}

// Returns the record id of the row it removed, or an empty optional if there was no row.
std::expected<std::optional<int64_t>, StorageError> delete_nat_entry(morvalen_wt::Cursor& natural,
                                                                     std::string_view db,
                                                                     std::string_view coll,
                                                                     std::string_view id_key) {
  // The cursor comes from the caller and may still be positioned from earlier work, so it is reset
  // before a new key is set.
  if (auto r = natural.reset(); !r)
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  natural.set_key_ssu(db, coll, id_key);
  if (auto r = natural.search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  // The record id has to be read while the cursor is on the row, before the removal below.
  auto record_id = natural.get_value_q();
  if (!record_id) return std::unexpected(StorageError::from_wt(std::move(record_id.error())));
  if (auto r = natural.remove(); !r) {
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  return *record_id;
}

// For callers that do not need the record id: a removed row and a missing one look the same to
// them.
std::expected<void, StorageError> drop_nat_entry(morvalen_wt::Cursor& natural, std::string_view db,
                                                 std::string_view coll, std::string_view id_key) {
  if (auto r = natural.reset(); !r)
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  natural.set_key_ssu(db, coll, id_key);
  // One descent instead of a search and a remove; a missing row is no
  // error, as for delete_nat_entry.
  if (auto r = natural.remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return std::unexpected(StorageError::from_wt(std::move(r.error())));
  }
  return {};
}

// A new ObjectId: big-endian seconds, 5 random bytes fixed for the process,
// a 3-byte big-endian counter that starts at a random value.
morvalen_core::ObjectId new_object_id() {
  // Built once, on the first call; the language makes the initialisation of a local static
  // thread-safe, so all threads share one random part and one counter.
  struct ProcessPart {
    std::array<uint8_t, 5> random{};
    std::atomic<uint32_t> counter{0};
    ProcessPart() {
      std::random_device rd;
      for (auto& b : random) b = static_cast<uint8_t>(rd());
      counter.store(static_cast<uint32_t>(rd()));
    }
  };
  static ProcessPart process;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge number of seconds.
  const auto s = static_cast<uint32_t>(std::max<int64_t>(secs, 0));
  // The atomic add gives each caller its own number, and relaxed order is enough because no other
  // data depends on it. The mask keeps 24 bits, so the sequence repeats after 16777216 ids.
  const uint32_t n = process.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  morvalen_core::ObjectId oid;
  for (int i = 0; i < 4; ++i) oid.bytes[i] = static_cast<uint8_t>(s >> (24 - 8 * i));
  std::copy(process.random.begin(), process.random.end(), oid.bytes.begin() + 4);
  // Highest byte first, at offsets 9 to 11, after the seconds at 0 to 3 and the random part at 4
  // to 8: a counter of 0x010203 is stored as 01 02 03.
  for (int i = 0; i < 3; ++i) oid.bytes[9 + i] = static_cast<uint8_t>(n >> (16 - 8 * i));
  return oid;
}

}  // namespace morvalen_storage
