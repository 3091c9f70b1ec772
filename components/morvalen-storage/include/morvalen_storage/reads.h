// Document reads: which documents of one collection match a filter, in
// which order, and how many. A read chooses its access path in this order:
// a natural scan whenever a collation is given; the path a hint names; an
// index lookup planned from the filter; for an empty filter, an index walk
// that yields the requested order; else a natural scan. It then filters the
// documents with the query core and sorts them.
//
// Reads return lists of raw BSON documents, exactly as stored: the whole
// answer, or its first `keep` documents for a caller that will skip and
// limit (so a sort with a limit holds only that many); batching and
// projection belong to the caller. Reads take no lock.
// Outside a user transaction a read that overlapped a drop or rename is run
// again (at most six passes in all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/spill.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/hints.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/lookups.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// The sort specification of a sort document: none when it is absent or
// empty, when a field name begins with "$", or when a value does not read
// as direction 1 or -1 (so {$natural: -1} sorts nothing).
std::optional<SortSpec> multi_sort_spec(const morvalen_core::BsonDocument* sort);

// Every document of (db, coll) in record-id order; empty when the
// collection has no shard table or no records.
std::expected<std::vector<std::string>, StorageError> scan_blobs_natural(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll);

// The records a write must look at for `filter`: every record with a
// collation or an empty filter, else the planner's candidates.
struct CandidateDoc {
  int64_t record_id = 0;
  std::string id_key;
  std::string doc;
};
std::expected<std::vector<CandidateDoc>, StorageError> candidate_docs(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, bool collation_given);

// One read pass on `session` (the retry loop lives in Storage): the first
// `keep` documents of the answer. A natural scan is filtered as it goes,
// stops once `keep` documents are certain, and a sort keeps at most `keep`
// documents at a time. A sort without a bound spills to `spill` (borrowed)
// when given.
std::expected<std::vector<std::string>, StorageError> find_matching_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const morvalen_core::BsonDocument* sort,
    const Hint* hint, const morvalen_core::collation::Collation* collation,
    const morvalen_core::BsonDocument& variables, size_t keep = std::numeric_limits<size_t>::max(),
    const morvalen_core::spill::Budget* spill = nullptr);
// find_matching_pass without a bound, as a stream: a sort that spilled
// merges its run files as the stream is read instead of holding the answer.
std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError> find_stream_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const morvalen_core::BsonDocument* sort,
    const Hint* hint, const morvalen_core::collation::Collation* collation,
    const morvalen_core::BsonDocument& variables, const morvalen_core::spill::Budget* spill);
// One read pass that hands each document of the answer, in the order
// find_matching_pass gives without a sort, to `visit` instead of keeping
// it; `visit` answers false to end the read early.
using DocVisitor = std::function<bool(std::string_view doc)>;
std::expected<void, StorageError> visit_matching_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter, const Hint* hint,
    const morvalen_core::collation::Collation* collation,
    const morvalen_core::BsonDocument& variables, const DocVisitor& visit);
std::expected<uint64_t, StorageError> count_matching_pass(
    morvalen_wt::Session& session, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& filter,
    const morvalen_core::collation::Collation* collation);

// Keeps the documents that match (relative order kept). QueryUnsupported
// for bytes that are not a document or a filter the query core does not
// handle; QueryError for the core's server errors.
std::expected<std::vector<std::string>, StorageError> filter_docs(
    std::vector<std::string> docs, const morvalen_core::BsonDocument& filter,
    const morvalen_core::BsonDocument& variables,
    const morvalen_core::collation::Collation* collation);

// Stable sort by the sort keys of `spec` under the collation.
std::expected<std::vector<std::string>, StorageError> sort_docs(
    std::vector<std::string> docs, const SortSpec& spec,
    const morvalen_core::collation::Collation* collation);

}  // namespace morvalen_storage
