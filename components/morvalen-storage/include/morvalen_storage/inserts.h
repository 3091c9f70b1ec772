// Document inserts: how a batch is cut into chunks (each chunk one
// statement) and the write-error documents of the documents a batch
// rejects. The operations themselves are Storage::insert and
// Storage::insert_chunk (storage.h).
//
// A batch reports per-document problems a client can cause (duplicate
// `_id`, duplicate unique key, oversized document) as write errors and goes
// on (unordered) or stops (ordered); every other failure ends the call with
// a StorageError, leaving the chunks committed before it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {

// Largest number of documents in one insert chunk.
inline constexpr size_t kInsertChunkDocs = 1000;
// A chunk stops before the document that would take its raw BSON past this
// many bytes (a single larger document is a chunk of its own).
inline constexpr size_t kInsertChunkBytes = 4194304;

// Code of a duplicate `_id` or unique key in a write error.
inline constexpr int32_t kDuplicateKeyCode = 11000;
// Code of an oversized document in a write error.
inline constexpr int32_t kDocumentTooLargeCode = 10334;

// A batch outside a user transaction, while no other write runs, into a
// collection that exists and has no unique index beside `_id`, no cap and
// no time series, is inserted in up to this many parts side by side, on
// threads of the budget that split counts share ...
inline constexpr size_t kInsertParts = 4;
// ... when at least two parts get this many documents each. The parts
// take the batch's chunks in order, a chunk being smaller than a lone
// writer's when the batch is short, and commit them in order.
inline constexpr size_t kMinInsertPartDocs = 128;

// One past the last document of the chunk that starts at `start`
// (`start` < docs.size()): at least one document, at most `most_docs`,
// and no more than kInsertChunkBytes of raw BSON unless the first document
// alone is larger.
size_t insert_chunk_end(std::span<const std::string_view> docs, size_t start,
                        size_t most_docs = kInsertChunkDocs);
size_t insert_chunk_end(const std::vector<std::string>& docs, size_t start,
                        size_t most_docs = kInsertChunkDocs);

// {index, code: 10334, errmsg: "object to insert too large. size in bytes:
// <size>, max size: 16777216"}.
morvalen_core::BsonDocument too_large_write_error(int32_t index, size_t size);

// {index, code: 11000, errmsg, keyPattern, keyValue} of a unique-index
// conflict in the namespace `ns` ("<db>.<coll>").
morvalen_core::BsonDocument duplicate_key_write_error(int32_t index, std::string_view ns,
                                                      const UniqueConflict& conflict);

// The same for a duplicate `_id`: index "_id_", keyPattern {_id: 1},
// keyValue {_id: <id>}.
morvalen_core::BsonDocument duplicate_id_write_error(int32_t index, std::string_view ns,
                                                     const morvalen_core::BsonValue& id);

}  // namespace morvalen_storage
