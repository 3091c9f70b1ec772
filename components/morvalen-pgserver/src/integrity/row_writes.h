// Batch inserts whose every outcome is examined: a store failure or any
// per-document write error fails the call, so no write is ever reported
// as done when the store refused part of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_pgserver {

class PgHandler;

// The row's bytes as the store keeps them, `_id` first: the primary key
// moved to the front, or, for a table without one, the new ObjectId the
// store would give it. The store then reads the leading `_id` in place
// instead of decoding the row and encoding it again.
std::string encode_row(morvalen_core::BsonDocument& row);

// The same bytes as encode_row, leaving the row as it is: for rows nothing
// reads after they are stored, where moving `_id` to the front is work for
// nothing.
std::string encode_stored_row(const morvalen_core::BsonDocument& row);
// Appends the bytes of encode_stored_row to `out`.
void append_stored_row(std::string& out, const morvalen_core::BsonDocument& row);

// A batch of rows encoded one after the other into one buffer, with a view
// of each row's bytes: one allocation for the batch where a string per row
// cost an allocation and a free each.
struct StoredRows {
  std::string bytes;
  std::vector<std::string_view> views;
};
// The rows as encode_row (`id_first`: the rows are read again, `_id` moved
// to the front in them) or encode_stored_row gives each.
StoredRows encode_stored_rows(std::vector<morvalen_core::BsonDocument>& rows, bool id_first);
// Room in `rows` for `count` rows like the one it holds.
void reserve_stored_rows(StoredRows& rows, size_t count);
// Sets the views of the rows the bytes hold, one after the other; once the
// bytes no longer move.
void view_stored_rows(StoredRows& rows);

// Encodes and inserts the documents, in order, into the session's current
// database; XX000 "<context>: <cause>" when the store fails or reports a
// write error.
halvern::Result<void> insert_documents(PgHandler& session, std::string_view collection,
                                       const std::vector<morvalen_core::BsonDocument>& docs,
                                       std::string_view context);

}  // namespace morvalen_pgserver
