// The oplog's tables and entry format.
//
// Tables (key q: sequence number, value u: the encoded entry):
//   "table:morvalen_oplog_sh<N>", N = 0..15   new entries; a batch of
//                                            consecutive sequence numbers
//                                            goes whole to the shard of its
//                                            first number modulo the shard
//                                            count; the routed shards are
//                                            created when the store opens
//   "table:morvalen_oplog"                   the unsharded table of older
//                                            stores, only read
//   "table:morvalen_preimages"               before-images, keyed by their
//                                            entry's sequence number
// Readers never compute a shard: they merge every table, so a store
// written with more shards than the current run routes over still reads.
//
// Entry document, fields in this order:
//   op    "i" insert, "u" update, "d" delete, "c" command, "n" no-op
//   ns    "<db>.<coll>" for i/u/d, "<db>.$cmd" for c, "" for n
//   ui    the collection's UUID (binary subtype 4), when the writer has it
//   o     the operation's document
//   o2    {_id: ...} for i/u/d
//   ts    timestamp, added at minting
//   wall  date-time in milliseconds, added at minting
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

inline constexpr std::string_view kOplogShardPrefix = "table:morvalen_oplog_sh";
inline constexpr std::string_view kLegacyOplogTable = "table:morvalen_oplog";
inline constexpr std::string_view kPreimagesTable = "table:morvalen_preimages";
inline constexpr uint32_t kMaxOplogShards = 16;
inline constexpr int64_t kDefaultOplogShards = 2;

// The shard count that MORVALEN_OPLOG_SHARDS names: a decimal number with
// an optional sign and no white space, taken when it is 1 to 16; anything
// else (unset included) gives 2.
int64_t parse_oplog_shards(std::optional<std::string_view> text);
// The shard count new entries are routed over, read from the environment
// once per process.
int64_t oplog_route_shards();

// "table:morvalen_oplog_sh<N>", for a shard below kMaxOplogShards.
const std::string& oplog_shard_name(uint32_t shard);
// The shard table of a batch whose first sequence number is `first_seq`,
// over `shards` shards: the non-negative remainder.
uint32_t oplog_shard_for(int64_t first_seq, int64_t shards);

// The 16 shard tables in order, then the legacy table.
const std::array<std::string, kMaxOplogShards + 1>& oplog_all_tables();

// Bit i set: shard table i exists. Bits are only ever set.
using CreatedShards = std::atomic<uint32_t>;

// The shard table of the batch starting at `seq` (routed over
// oplog_route_shards()), created in `session` when its bit in `mask` is
// clear; the bit is set once the table exists. Two racing writers may both
// create it, which the engine accepts.
std::expected<std::string_view, StorageError> ensure_oplog_shard(CreatedShards& mask,
                                                            morvalen_wt::Session& session,
                                                            int64_t seq, bool oplog_nonlogged);

// The mask of the shard tables that open.
uint32_t probe_existing_oplog_shards(morvalen_wt::Session& session);

// Creates every shard table new entries are routed over that `mask` does
// not have yet, setting its bits. Run when the store opens: a shard made
// by the first write routed to it makes that write wait while the engine
// flushes all the log written so far (over 100 ms after a large load).
std::expected<void, StorageError> create_routed_oplog_shards(CreatedShards& mask,
                                                             morvalen_wt::Session& session,
                                                             bool oplog_nonlogged);

// One entry before minting, as a document or as encoded bytes.
struct OplogEntry {
  std::variant<morvalen_core::BsonDocument, std::string> form;

  // The encoded entry, without ts and wall unless it already has them.
  std::string encoded() const;
  // The stored form: a document gets "ts" and "wall" set by key (a field
  // already present keeps its position); encoded bytes get both appended.
  std::string minted(morvalen_core::BsonTimestamp ts, int64_t wall_millis) const;
};

// What minting writes in place of an encoded entry's final 0: "ts", "wall"
// and a new final 0.
inline constexpr size_t kMintedBytes = (1 + 3 + 8) + (1 + 5 + 8) + 1;
// Mints encoded entry bytes in place, as OplogEntry::minted does a copy.
void mint_encoded(std::string& bytes, morvalen_core::BsonTimestamp ts, int64_t wall_millis);

// The entry of an insert, update or delete ("i", "u", "d"): op, ns, ui
// (when given), o and o2. Bson when `o` or `o2` is not a valid document.
std::expected<OplogEntry, StorageError> oplog_entry_crud(
    std::string_view op, std::string_view ns, const std::optional<std::array<uint8_t, 16>>& ui,
    std::string_view o, std::string_view o2);
// The same for `o` and `o2` that are valid documents already (bytes that
// decoded, or bytes encoded here), which are not checked again.
OplogEntry oplog_entry_crud_valid(std::string_view op, std::string_view ns,
                                  const std::optional<std::array<uint8_t, 16>>& ui,
                                  std::string_view o, std::string_view o2);

// The entries of one statement's writes to one namespace: op, ns and ui
// are the same in each, so their bytes are laid out once and every entry
// copies them before its own "o" and "o2". The layout is
// oplog_entry_crud_valid's: an entry from here equals the one it builds.
class CrudEntryWriter {
 public:
  CrudEntryWriter(std::string_view op, std::string_view ns,
                  const std::optional<std::array<uint8_t, 16>>& ui);

  // The entry for `o` and `o2`, valid documents.
  OplogEntry entry(std::string_view o, std::string_view o2) const;

  // An entry for an `o` of o_size and an `o2` of o2_size bytes with
  // everything but those two written; the caller fills them in at o_at()
  // and o2_at(o_size). Room for minting is reserved.
  std::string frame(size_t o_size, size_t o2_size) const;
  size_t o_at() const { return 4 + head_.size(); }
  size_t o2_at(size_t o_size) const;

 private:
  // The bytes after the entry's length, through the name of "o".
  std::string head_;
};

// Sets `out` to {_id: <value>} for an `_id` element of `type` whose value
// bytes are `value`, as raw_id_doc gives it; false (and `out` as it was)
// for a type other than int32, int64 and ObjectId.
bool raw_id_doc_of(std::string& out, morvalen_core::BsonType type, std::string_view value);

// The entry of a catalog command: ns "<db>.$cmd", ui when given, o the
// command document (its first field names the command).
OplogEntry oplog_entry_command(std::string_view db,
                               const std::optional<std::array<uint8_t, 16>>& ui,
                               morvalen_core::BsonDocument command);

// The periodic no-op entry: {op: "n", ns: "", o: {msg: "periodic noop"}}.
OplogEntry oplog_entry_noop();

// The "ts" of an encoded entry: the first top-level "ts" decides; a value
// that is not a timestamp, no "ts" or bytes that are not a document give
// none. Nothing else is decoded.
std::optional<morvalen_core::BsonTimestamp> peek_entry_ts(std::string_view entry);

// Whether the collection's options ask for pre- and post-images:
// "changeStreamPreAndPostImages" is a document whose "enabled" is the
// boolean true. A missing collection gives false.
std::expected<bool, StorageError> pre_post_images_enabled(morvalen_wt::Session& session,
                                                          std::string_view db,
                                                          std::string_view coll);

}  // namespace morvalen_storage
