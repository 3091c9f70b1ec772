// Change-stream cursors: an aggregate whose first stage is $changeStream
// opens a tailable cursor whose producer polls the store's oplog for change
// events, runs the user's later stages over them and guards their resume
// tokens.
//
// Thread safety: open_change_stream runs on the calling connection's
// thread; after registration the producer runs only under the cursor
// registry's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/storage.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::changestream {

// The most oplog entries one poll reads.
inline constexpr uint64_t kPollLimit = 1000;

// Where a stream resumed from one fragment of a split event picks up: the
// fragments of the event at `seq` numbered up to `fragment` were delivered.
struct FragmentSkip {
  int64_t seq = 0;
  int32_t fragment = 0;
};

class ChangeStreamProducer final : public cursors::CursorProducer {
 public:
  ChangeStreamProducer(storage::ChangeStreamOptions options,
                       std::vector<morvalen_core::BsonValue> stages,
                       storage::ChangeStreamScope scope, std::shared_ptr<storage::Storage> storage,
                       int64_t last_seq, std::optional<FragmentSkip> skip = std::nullopt);

  // The next events, after the user's stages. A storage failure yields
  // nothing and changes nothing.
  std::vector<cursors::RawDoc> produce() override;
  int64_t position() override { return last_seq_; }
  bool invalidated() override { return saw_invalidate_; }
  std::optional<CommandError> fatal_error() override { return error_; }

 private:
  std::vector<cursors::RawDoc> apply_stages(std::vector<cursors::RawDoc> events);

  storage::ChangeStreamOptions options_;
  std::vector<morvalen_core::BsonValue> stages_;
  std::optional<CommandError> error_;
  storage::ChangeStreamScope scope_;
  std::shared_ptr<storage::Storage> storage_;
  int64_t last_seq_ = 0;
  uint64_t poll_limit_ = kPollLimit;
  bool saw_invalidate_ = false;
  std::optional<FragmentSkip> skip_;
};

// Whether the change-stream aggregate `body` watches every database: opened
// on no collection, with allChangesForCluster: true. The stream's scope and
// the access check both read it here, so they cannot disagree.
bool watches_whole_cluster(const morvalen_core::BsonDocument& body);

// The aggregate command's $changeStream path (the caller has checked that
// the server runs as a replica set).
HandlerResult open_change_stream(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// The first $match operator change streams refuse, or none.
std::optional<std::string> invalid_match_operator(const morvalen_core::BsonDocument& filter);

// The fragment number a resume token names (0 for a whole event or a token
// that does not read).
int32_t token_fragment(const morvalen_core::BsonDocument& token);

}  // namespace morvalen_commands::changestream
