// The find command: argument checks, the read through the storage
// interface, min/max index bounds, skip and limit, returnKey, showRecordId
// and projection; the cut of a result into a first batch and a cursor that
// other read commands share; and the producer behind a tailable find.
//
// Thread safety: stateless functions. A TailableFindProducer is owned by the
// cursor registry, which calls it under its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"

namespace morvalen_commands::find {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using RawDoc = cursors::RawDoc;

// First-batch size when the request gives a negative one.
inline constexpr int64_t kDefaultBatchSize = 101;
// Cap on the summed raw lengths of a first batch of raw documents; the
// first document always goes, whatever its size.
inline constexpr size_t kFirstBatchByteCap = 16 * 1024 * 1024;

// A first batch of raw documents and the cursor holding the rest (0: none).
struct RawSplit {
  std::vector<RawDoc> first_batch;
  int64_t cursor_id = 0;
};
// A first batch of document values and the cursor holding the rest.
struct DocSplit {
  std::vector<BsonValue> first_batch;
  int64_t cursor_id = 0;
};

// Cuts a raw result into a first batch (at most batch_size documents, 101
// when negative, within the byte cap) and parks the remainder under a new
// cursor of `ns`. A result that fills a positive batch size exactly still
// opens a cursor unless close_when_drained is set. `owners` are the users
// of the opening connection (cursors::owners_of), `client` its id
// (CommandContext::conn_id).
std::expected<RawSplit, CommandError> split_into_cursor(
    std::vector<RawDoc> docs, int64_t batch_size, std::string ns, cursors::CursorRegistry& registry,
    bool close_when_drained, cursors::CursorOwners owners = {}, uint64_t client = 0);
// The same cut for decoded documents, without a byte cap; the remainder is
// encoded to raw bytes for the registry.
std::expected<DocSplit, CommandError> split_docs_into_cursor(std::vector<BsonDocument> docs,
                                                             int64_t batch_size, std::string ns,
                                                             cursors::CursorRegistry& registry,
                                                             bool close_when_drained,
                                                             cursors::CursorOwners owners = {},
                                                             uint64_t client = 0);

// One projected document per raw document, in order. `filter` feeds a
// positional projection; an empty filter counts as none.
std::expected<std::vector<BsonDocument>, CommandError> project_to_docs(
    std::vector<RawDoc> docs, const BsonDocument& projection, const BsonDocument& filter);

// Where a document lies relative to a min/max bound in the hinted index's
// order; Missing when it lacks a bound field.
enum class BoundOrder { Less, Equal, Greater, Missing };
std::expected<BoundOrder, CommandError> bound_cmp(const BsonDocument& doc,
                                                  const BsonDocument& bound,
                                                  const BsonDocument& key_pattern);

// The documents within [min, max) of the hinted index, in their incoming
// order. The hint is required and must name an index of the collection.
std::expected<std::vector<RawDoc>, CommandError> apply_min_max(
    std::vector<RawDoc> docs, const BsonDocument* min, const BsonDocument* max,
    const BsonValue* hint, storage::Storage& storage, std::string_view db, std::string_view coll);

// The source behind a tailable find on a capped collection: every matching
// document stored after the last one handed out, in record-id order. Once
// the collection has dropped the document at its position, it fails for
// good with CappedPositionLost.
class TailableFindProducer : public cursors::CursorProducer {
 public:
  // `position` is the record id of the last document already delivered
  // (none: start from the first record). `filter`, `let_vars` and
  // `collation` are the find's own, so later batches match like the first.
  TailableFindProducer(std::optional<storage::RecordId> position, std::string db, std::string coll,
                       std::shared_ptr<storage::Storage> storage, BsonDocument filter = {},
                       BsonDocument let_vars = {},
                       std::optional<morvalen_core::collation::Collation> collation = {});

  std::vector<RawDoc> produce() override;
  // The oplog tail read just before the last scan: a getMore that found
  // nothing waits for the oplog to move past it instead of polling again.
  int64_t position() override;
  bool invalidated() override { return false; }
  std::optional<CommandError> fatal_error() override { return fatal_; }

 private:
  std::optional<storage::RecordId> position_;
  std::string db_;
  std::string coll_;
  std::optional<CommandError> fatal_;
  std::shared_ptr<storage::Storage> storage_;
  BsonDocument filter_;
  BsonDocument let_vars_;
  std::optional<morvalen_core::collation::Collation> collation_;
  storage::Sequence oplog_seen_ = 0;
};

// The aggregate body that runs a find on a view: $match, $sort, $skip,
// $limit and $project from the find's arguments, with its batch size,
// collation and let.
BsonDocument build_view_find_aggregate(const BsonDocument& body, std::string_view coll);

// The find command handler.
HandlerResult find(const BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::find
