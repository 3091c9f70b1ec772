/*
 * Turns rows into BSON bytes led by `_id` and passes document batches to the store. encode_row
 * reorders the row itself, while append_stored_row writes the same layout straight into a buffer.
 * encode_stored_rows packs a batch back to back in one string and slices it into views last, since
 * a growing buffer would leave them dangling. insert_documents is a separate path that encodes
 * each document as given, without placing `_id`.
 */
#include "row_writes.h"

#include <algorithm>
#include <cstdint>

#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

// The most a batch's buffer reserves ahead from its first row.
constexpr size_t kReserveBytes = size_t{16} << 20;

}  // namespace

std::string encode_row(morvalen_core::BsonDocument& row) {
  constexpr std::string_view kId = "_id";
  if (morvalen_core::BsonValue* id = row.get(kId)) {
    if (row.at(0).first != kId) {
      // The value is moved out first because remove destroys the element `id` points to.
      morvalen_core::BsonValue value = std::move(*id);
      row.remove(kId);
      row.insert_at(0, std::string(kId), std::move(value));
    }
  } else {
    row.insert_at(0, std::string(kId), morvalen_core::BsonValue(morvalen_storage::new_object_id()));
  }
  return morvalen_core::encode_document(row);
}

void append_stored_row(std::string& out, const morvalen_core::BsonDocument& row) {
  constexpr std::string_view kId = "_id";
  const morvalen_core::BsonValue* id = row.get(kId);
  if (id != nullptr && row.at(0).first == kId) {
    morvalen_core::append_document(out, row);
    return;
  }
  // `out` may already hold earlier rows, so the length is measured and patched from here, not from
  // offset 0.
  const size_t start = out.size();
  out.append(4, '\0');
  if (id != nullptr) {
    morvalen_core::append_element(out, kId, *id);
  } else {
    morvalen_core::append_element(out, kId,
                                  morvalen_core::BsonValue(morvalen_storage::new_object_id()));
  }
  for (const auto& [name, value] : row)
    if (name != kId) morvalen_core::append_element(out, name, value);
  out.push_back('\0');
  const auto size = static_cast<uint32_t>(out.size() - start);
  // Little-endian, counting the four length bytes and the terminator: 300 (0x12C) is stored as 2C
  // 01 00 00.
  for (size_t i = 0; i < 4; ++i) out[start + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
}

std::string encode_stored_row(const morvalen_core::BsonDocument& row) {
  // Room for the usual row at once: short names, scalars and short text.
  size_t room = 5 + 17;
  // An estimate only: nested values can exceed the 16 bytes allowed, and the string then grows.
  for (const auto& [name, value] : row)
    room += name.size() + 2 + (value.is_string() ? value.as_string().size() + 5 : 16);
  std::string out;
  out.reserve(room);
  append_stored_row(out, row);
  return out;
}

// `rows` must hold just the first row: 200 bytes and a count of 1000 reserve 200,001 bytes.
void reserve_stored_rows(StoredRows& rows, size_t count) {
  // The rows are usually alike: room for the rest at once, within a
  // bound, so that one wide first row does not reserve for all.
  rows.bytes.reserve(std::min(rows.bytes.size() * count, kReserveBytes) + 1);
}

void view_stored_rows(StoredRows& rows) {
  // Each view is as long as the length that leads its document.
  rows.views.clear();
  // Needs whole documents with no gaps, because each length is also the step to the next one.
  for (size_t at = 0; at < rows.bytes.size();) {
    uint32_t size = 0;
    for (size_t i = 0; i < 4; ++i)
      size |= static_cast<uint32_t>(static_cast<unsigned char>(rows.bytes[at + i])) << (8 * i);
    rows.views.push_back(std::string_view(rows.bytes).substr(at, size));
    at += size;
  }
}

StoredRows encode_stored_rows(std::vector<morvalen_core::BsonDocument>& rows, bool id_first) {
  StoredRows out;
  for (auto& row : rows) {
    if (id_first) {
      out.bytes.append(encode_row(row));
    } else {
      append_stored_row(out.bytes, row);
    }
    // Runs once, after the first row has shown its size; a single row needs no more room.
    if (rows.size() > 1 && &row == &rows.front()) reserve_stored_rows(out, rows.size());
  }
  // Views only once the buffer no longer moves.
  out.views.reserve(rows.size());
  view_stored_rows(out);
  return out;
}

halvern::Result<void> insert_documents(PgHandler& session, std::string_view collection,
                                       const std::vector<morvalen_core::BsonDocument>& docs,
                                       std::string_view context) {
  std::vector<std::string> encoded;
  encoded.reserve(docs.size());
  for (const auto& d : docs) encoded.push_back(morvalen_core::encode_document(d));
  auto put = session.storage().insert(session.current_database(), session.collection_of(collection),
                                      std::move(encoded), true);
  if (!put) return std::unexpected(PgHandler::storage_err(context, std::move(put.error())));
  // A successful call can still carry per-document errors; the first one fails the whole call,
  // with an empty cause when its `errmsg` is not a string.
  if (!put->second.empty()) {
    const morvalen_core::BsonValue* msg = put->second.front().get("errmsg");
    return std::unexpected(PgHandler::storage_err(
        context, msg != nullptr && msg->is_string() ? msg->as_string() : std::string()));
  }
  return {};
}

}  // namespace morvalen_pgserver
