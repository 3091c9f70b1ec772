// Record-order collection scans: a collection's documents in record-id
// order (its natural order), whole or after a record id or an id key, its
// first and last record ids and smallest id key; walks that visit, count or
// collect documents as they pass, and fetches by record id.
//
// The operations that take a connection read the whole collection into
// memory before they answer: they open a fresh session of their own, run no
// transaction, and so see what is committed as each step is taken. Those
// that take a session work in the caller's session and transaction (so
// they see that transaction's own writes).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_storage/error.h"
#include "morvalen_storage/packed_keys.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// One record as framed; the document is not decoded.
struct ScannedDoc {
  int64_t record_id = 0;
  std::string id_key;
  std::string doc;

  friend bool operator==(const ScannedDoc&, const ScannedDoc&) = default;
};

// The records of (db, coll) in ascending record-id order; empty when the
// namespace's shard table does not exist. Internal for a malformed record.
std::expected<std::vector<ScannedDoc>, StorageError> scan_docs(morvalen_wt::Session& session,
                                                               std::string_view db,
                                                               std::string_view coll);

// How many records of (db, coll) the session sees, without reading them.
std::expected<uint64_t, StorageError> count_records(morvalen_wt::Session& session,
                                                    std::string_view db, std::string_view coll);

// Calls `visit` with each record of (db, coll) in ascending record-id
// order, as scan_docs would list them, without holding them all; the views
// last only for the call. Stops early when `visit` returns false.
using RecordVisitor = std::function<std::expected<bool, StorageError>(
    int64_t record_id, std::string_view id_key, std::string_view doc)>;
std::expected<void, StorageError> visit_records(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll, const RecordVisitor& visit);

std::expected<std::optional<int64_t>, StorageError> collection_min_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll);
std::expected<std::optional<int64_t>, StorageError> collection_max_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll);

// (record id, document) of the records after `after` (all without one).
std::expected<std::vector<std::pair<int64_t, std::string>>, StorageError> scan_docs_after_recordid(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
    std::optional<int64_t> after);

// The smallest id key by byte order (a proper prefix first).
std::expected<std::optional<std::string>, StorageError> collection_min_id_key(
    morvalen_wt::Connection& conn, std::string_view db, std::string_view coll);

// (id key, document) of the records whose id key is greater than `after`
// by byte order (all without one), in record-id order.
std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
scan_docs_after_id_key(morvalen_wt::Connection& conn, std::string_view db, std::string_view coll,
                       std::optional<std::string_view> after);

// Counts the records of (db, coll) whose document `accept` takes (errors
// end the count). With `may_split`, outside a transaction, a collection
// spanning at least two parts of `part_ids` record ids is walked in up to
// four record-id ranges at once, each on a session of its own: every read
// sees what is committed when it is made, as a single walk outside a
// transaction does, and the first error in record order is the one
// returned. `accept` must then be safe to call from several threads. In a
// transaction the walk is single, in the caller's session, so that the
// transaction's own writes are counted. The extra threads come from one
// budget shared by every count in the process: a part that finds none free
// is walked by the calling thread, so concurrent counts never start more
// than kSplitCountThreads threads between them.
using DocPredicate = std::function<std::expected<bool, StorageError>(std::string_view doc)>;
inline constexpr int64_t kCountPartIds = 32768;
inline constexpr size_t kSplitCountThreads = 8;
// The first and last record ids of (db, coll); none when it is empty. Two
// seeks: they only place the cuts between the parts of a split walk.
std::expected<std::optional<std::pair<int64_t, int64_t>>, StorageError> record_id_bounds(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);
// Where the parts of a split walk over record ids [first, last] start: one
// part per `part_ids` ids, at most kMaxSplitParts (and no more than the
// threads the process can run at once), at least one.
inline constexpr size_t kMaxSplitParts = 4;
std::vector<int64_t> split_points(int64_t first, int64_t last, int64_t part_ids);
// How many of the budget's threads split walks hold at this moment.
size_t split_count_threads_busy();
// One thread of that budget for another walk split into parts; false when
// none is free (the caller then walks the part itself). Each one taken is
// given back.
bool take_split_count_thread();
void give_split_count_thread();
// Runs each of `parts` parts of a task split into parts once, and returns
// when all have ended. Part 0 runs on the calling thread. Each other part is
// offered a thread of the budget while one is free: `offload(i)` gives the
// part's work for that thread, or none when the part must run on the
// calling thread (it then gives the thread back). Parts left without a
// thread run through `here(i)` on the calling thread, after part 0.
using SplitJob = std::function<void()>;
void run_split_parts(size_t parts, const std::function<std::optional<SplitJob>(size_t)>& offload,
                     const std::function<void(size_t)>& here);
// As above, with the same work `run(i)` wherever part i runs; `run` must be
// safe to call from several threads.
void run_split_parts(size_t parts, const std::function<void(size_t)>& run);
std::expected<uint64_t, StorageError> count_records_where(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll,
                                                          const DocPredicate& accept,
                                                          bool may_split,
                                                          int64_t part_ids = kCountPartIds);

// The documents of (db, coll) that `accept` takes, in record-id order,
// walked as count_records_where walks them (split into ranges on threads
// of the same budget when `may_split`; `accept` must then be safe to call
// from several threads).
std::expected<std::vector<std::string>, StorageError> collect_records_where(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const DocPredicate& accept, bool may_split, int64_t part_ids = kCountPartIds);

// The records of (db, coll), walked as a split count walks them, each
// handed to `visit(part, record id, id key, document)`: parts are numbered
// in record order, each visited in record order, and `parts(n)` is told
// their number before any visit (0 for an empty collection). Unlike a
// count, the walk also splits when `session` is in a transaction: the other
// parts read on sessions of their own, outside any transaction. That suits
// only a caller that holds the collection's lock and has written none of
// its records in that transaction, whose own reads see what is committed.
// `visit` must be safe to call from several threads for different parts.
// The error returned is the first part's that has one.
using PartRecordVisitor = std::function<std::expected<void, StorageError>(
    size_t part, int64_t record_id, std::string_view id_key, std::string_view doc)>;
std::expected<void, StorageError> visit_records_split(morvalen_wt::Session& session,
                                                      std::string_view db, std::string_view coll,
                                                      const std::function<void(size_t)>& parts,
                                                      const PartRecordVisitor& visit,
                                                      int64_t part_ids = kCountPartIds);

// The documents of (db, coll), walked as a split count walks them (whole,
// in the caller's session, inside a transaction, so that its own writes
// are seen), but in more record-id ranges ("chunks") than there are
// threads: each of the `workers` threads walks one chunk, then takes the
// next that none has begun, so a thread that meets cheaper rows walks more of them and no
// thread waits long on another. Each document goes to `visit(worker, chunk,
// document)`: chunks are numbered in record order, each worker meets its
// chunks in rising order and each chunk's documents in record order.
// `workers(n)` is told the number of workers before any visit (0 for an
// empty collection); whole, there is one worker with one chunk. The error
// returned is that of the first chunk in record order that has one; once
// a chunk has failed, no later one is begun.
using ChunkDocVisitor = std::function<std::expected<void, StorageError>(
    size_t worker, size_t chunk, std::string_view doc)>;
inline constexpr size_t kChunksPerWorker = 8;
std::expected<void, StorageError> visit_docs_chunked(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll,
                                                     const std::function<void(size_t)>& workers,
                                                     const ChunkDocVisitor& visit,
                                                     int64_t part_ids = kCountPartIds);

// As visit_records, with the documents alone: record ids are not read.
std::expected<void, StorageError> visit_docs(morvalen_wt::Session& session, std::string_view db,
                                             std::string_view coll, const DocPredicate& visit);

// Calls `visit` with the document of each record id in `ids` that the
// session sees, in the order of `ids` and an id given twice at its first
// place only, as an index plan fetches its candidates; ids without a
// record are skipped. The view lasts only for the call. Stops early when
// `visit` returns false. `keys`, when given, is the caller's key packer of
// the same collection, taken over instead of making another.
std::expected<void, StorageError> visit_docs_by_recordids(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    std::span<const int64_t> ids, const DocPredicate& visit,
    std::optional<CollKeyPacker> keys = std::nullopt);

}  // namespace morvalen_storage
