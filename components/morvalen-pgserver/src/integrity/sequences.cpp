#include "sequences.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/user_txn.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kReadSequence = "could not read the sequence";
constexpr std::string_view kDecodeSequence = "could not decode the sequence";
constexpr std::string_view kAdvanceSequence = "could not advance the sequence";
constexpr std::string_view kSequenceGone = "the sequence was removed while it advanced";
constexpr std::string_view kReadSequences = "could not read the sequences";
constexpr std::string_view kMaxValuePrefix = "nextval: reached maximum value of sequence \"";

// Sequences share a fixed set of locks by name: bounded memory, and two
// advances of one sequence never overlap.
constexpr size_t kSequenceLocks = 64;

std::mutex& sequence_lock(const morvalen_storage::Storage& store, std::string_view db,
                          std::string_view name) {
  static std::array<std::mutex, kSequenceLocks> locks;
  size_t h = std::hash<const void*>{}(&store);
  h = h * 31 + std::hash<std::string_view>{}(db);
  h = h * 31 + std::hash<std::string_view>{}(name);
  return locks[h % kSequenceLocks];
}

int64_t int_or(const BsonDocument& d, std::string_view key, int64_t fallback) {
  const BsonValue* v = d.get(key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return fallback;
}

bool bool_or(const BsonDocument& d, std::string_view key, bool fallback) {
  const BsonValue* v = d.get(key);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

halvern::HalvernError max_value_reached(std::string_view name, int64_t max_value) {
  return user_error("2200H", std::string(kMaxValuePrefix) + std::string(name) + "\" (" +
                                 std::to_string(max_value) + ")");
}

halvern::HalvernError missing_relation(std::string_view name) {
  return PgHandler::err(morvalen_pgplan::Error::undefined_table(std::string(name)));
}

// What an advance reads of a sequence document.
struct SequenceState {
  int64_t last = 1;
  int64_t increment = 1;
  int64_t max_value = std::numeric_limits<int64_t>::max();
  bool is_called = false;
};

SequenceState state_of(const BsonDocument& seq) {
  return {int_or(seq, "last_value", 1), int_or(seq, "increment", 1),
          int_or(seq, "max_value", std::numeric_limits<int64_t>::max()),
          bool_or(seq, "is_called", false)};
}

// The state when the document holds every field of it, so that a filter
// on the fields matches exactly the documents that give this state.
std::optional<SequenceState> exact_state(const BsonDocument& seq) {
  for (std::string_view key : {"last_value", "increment", "max_value"}) {
    const BsonValue* v = seq.get(key);
    if (v == nullptr || !(v->is_int64() || v->is_int32())) return std::nullopt;
  }
  const BsonValue* called = seq.get("is_called");
  if (called == nullptr || !called->is_bool()) return std::nullopt;
  return state_of(seq);
}

// The `count` values after the state, none written yet.
halvern::Result<std::vector<int64_t>> next_values(const SequenceState& seq, std::string_view name,
                                                  size_t count) {
  std::vector<int64_t> out;
  out.reserve(count);
  int64_t value = seq.last;
  for (size_t i = 0; i < count; ++i) {
    // A sequence not yet called hands out its last_value first, unchecked.
    if (i > 0 || seq.is_called) {
      int64_t next = 0;
      if (__builtin_add_overflow(value, seq.increment, &next) || next > seq.max_value)
        return std::unexpected(max_value_reached(name, seq.max_value));
      value = next;
    }
    out.push_back(value);
  }
  return out;
}

// Values a sequence reserves past the ones a statement asked for: the
// document is written once per block instead of once per value. A crash
// loses the rest of a block (a gap), never hands a value out twice: the
// document always holds the block's end before a value of the block is
// handed out.
constexpr int64_t kValuesAhead = 32;

// The value `steps` increments after `from` when it neither overflows nor
// passes the maximum; else the furthest one that does neither.
int64_t ahead_of(int64_t from, const SequenceState& seq, int64_t steps) {
  int64_t value = from;
  for (int64_t i = 0; i < steps; ++i) {
    int64_t next = 0;
    if (__builtin_add_overflow(value, seq.increment, &next) || next > seq.max_value) break;
    value = next;
  }
  return value;
}

// A block of values this process reserved for a sequence: the document
// holds `end` (called), and the values after `last` up to `end` are free
// to hand out without touching the store. Whoever else writes the
// document drops the block first (forget_cached_sequence); the write that
// reserves the next block names the whole state it expects, so a change
// it missed makes it match nothing and read the document again.
struct Block {
  int64_t last = 0;
  int64_t end = 0;
  int64_t increment = 1;
  int64_t max_value = std::numeric_limits<int64_t>::max();

  size_t available() const {
    if (increment == 0) return 0;
    return static_cast<size_t>((static_cast<__int128>(end) - last) / increment);
  }
  SequenceState stored() const { return {end, increment, max_value, true}; }
};

struct BlockKey {
  uint64_t store;
  std::string db;
  std::string name;
  friend auto operator<=>(const BlockKey&, const BlockKey&) = default;
};

class BlockCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  std::optional<Block> find(const BlockKey& key) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return std::nullopt;
    return it->second;
  }
  // The next `count` values of the block, which it then no longer holds:
  // one search, and the block changed where it lies. None when there is
  // no block or it holds fewer.
  std::optional<std::vector<int64_t>> take(const BlockKey& key, size_t count) {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(key);
    if (it == blocks_.end() || it->second.available() < count) return std::nullopt;
    Block& block = it->second;
    std::vector<int64_t> values(count);
    int64_t value = block.last;
    for (int64_t& v : values) v = value += block.increment;
    block.last = value;
    return values;
  }
  void put(const BlockKey& key, const Block& block) {
    std::lock_guard lock(mu_);
    if (blocks_.size() >= kMaxEntries && !blocks_.contains(key)) blocks_.clear();
    blocks_.insert_or_assign(key, block);
  }
  void forget(const BlockKey& key) {
    std::lock_guard lock(mu_);
    blocks_.erase(key);
  }
  // The sequences of one store's database that have a block.
  // The keys of `store`'s blocks, of every database when `db` is none.
  std::vector<BlockKey> keys(uint64_t store, std::optional<std::string_view> db) {
    std::lock_guard lock(mu_);
    std::vector<BlockKey> out;
    for (const auto& [key, block] : blocks_)
      if (key.store == store && (!db || key.db == *db)) out.push_back(key);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<BlockKey, Block> blocks_;
};

BlockCache& block_cache() {
  static BlockCache cache;
  return cache;
}

// Writes the advance; whether a document matched `filter`.
halvern::Result<bool> write_advance(morvalen_storage::Storage& store, std::string_view db,
                                    const BsonDocument& filter, int64_t last) {
  BsonDocument update{{"$set", BsonDocument{{"last_value", last}, {"is_called", true}}}};
  auto ticket = store.write_tickets().acquire();
  auto written = store.update_matching_leveled(db, kSequencesCollection, filter, update, false,
                                               false, {}, {}, nullptr, nullptr, false, false);
  if (!written)
    return std::unexpected(PgHandler::storage_err(kAdvanceSequence, std::move(written.error())));
  return written->matched == 1;
}

BsonDocument state_filter(std::string_view name, const SequenceState& s) {
  return {{"_id", name},
          {"last_value", s.last},
          {"increment", s.increment},
          {"max_value", s.max_value},
          {"is_called", s.is_called}};
}

using Advance = std::optional<std::vector<int64_t>>;

// `count` values from the cached block when it holds them all.
std::optional<std::vector<int64_t>> take_from_block(const BlockKey& key, size_t count) {
  return block_cache().take(key, count);
}

// `count` values from the cached block, reserving the next block when it
// runs short. None when there is no block or the document changed under
// it (the block is then dropped and the document decides).
halvern::Result<Advance> advance_cached(morvalen_storage::Storage& store, std::string_view db,
                                        std::string_view name, const BlockKey& key,
                                        size_t count) {
  auto block = block_cache().find(key);
  if (!block) return Advance();
  const size_t have = block->available();
  std::vector<int64_t> values;
  values.reserve(count);
  const size_t from_block = std::min(have, count);
  int64_t value = block->last;
  for (size_t i = 0; i < from_block; ++i) values.push_back(value += block->increment);
  if (from_block == count) {
    block->last = value;
    block_cache().put(key, *block);
    return Advance(std::move(values));
  }
  const SequenceState stored = block->stored();
  auto more = next_values(stored, name, count - from_block);
  // At the maximum: the stored document decides, and answers the same.
  if (!more) return Advance();
  values.insert(values.end(), more->begin(), more->end());
  const int64_t end = ahead_of(values.back(), stored, kValuesAhead);
  auto done = write_advance(store, db, state_filter(name, stored), end);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) {
    block_cache().forget(key);
    return Advance();
  }
  block_cache().put(key, Block{values.back(), end, block->increment, block->max_value});
  return Advance(std::move(values));
}

// One read, computation and write of the sequence, in whatever transaction
// context the caller set. None when the sequence document does not exist.
// With `key`, the values come from this process's block of the sequence
// when it has one, and a new block is reserved past them.
halvern::Result<Advance> advance_here(PgHandler& session, std::string_view db,
                                      std::string_view name, size_t count,
                                      const BlockKey* key) {
  morvalen_storage::Storage& store = session.storage();
  if (key != nullptr && count > 0) {
    auto cached = advance_cached(store, db, name, *key, count);
    if (!cached || *cached) return cached;
  }

  BsonDocument filter{{"_id", name}};
  auto found = store.find_matching(db, kSequencesCollection, filter);
  if (!found)
    return std::unexpected(PgHandler::storage_err(kReadSequence, std::move(found.error())));
  if (found->empty()) return Advance();
  auto seq = morvalen_core::decode_document(found->front());
  if (!seq) return std::unexpected(PgHandler::storage_err(kDecodeSequence, seq.error()));
  if (count == 0) return Advance(std::vector<int64_t>{});
  const SequenceState state = state_of(*seq);
  auto values = next_values(state, name, count);
  if (!values) return std::unexpected(std::move(values.error()));
  // Only a document that holds its whole state gets a block: the next
  // reservation names that state.
  const bool block = key != nullptr && exact_state(*seq).has_value();
  const int64_t end = block ? ahead_of(values->back(), state, kValuesAhead) : values->back();
  auto done = write_advance(store, db, filter, end);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done)
    return std::unexpected(PgHandler::storage_err(kAdvanceSequence, std::string(kSequenceGone)));
  if (block)
    block_cache().put(*key, Block{values->back(), end, state.increment, state.max_value});
  return Advance(std::move(*values));
}

// Writes back the last value handed out of each of `store`'s blocks (of
// database `db`, or of all), and drops the blocks.
halvern::Result<void> return_blocks(morvalen_storage::Storage& store, uint64_t identity,
                                    std::optional<std::string_view> db) {
  for (const BlockKey& key : block_cache().keys(identity, db)) {
    std::lock_guard lock(sequence_lock(store, key.db, key.name));
    auto block = block_cache().find(key);
    if (!block) continue;
    block_cache().forget(key);
    if (block->last == block->end) continue;
    // Matches nothing when the document moved on without the block: it
    // then holds no value of the block's rest, and stays as it is.
    auto written = store.outside_user_transaction([&] {
      return write_advance(store, key.db, state_filter(key.name, block->stored()), block->last);
    });
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

halvern::Result<std::vector<int64_t>> advance_sequence(PgHandler& session, std::string_view name,
                                                       size_t count) {
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  std::lock_guard lock(sequence_lock(store, db, name));
  // The open transaction holds its own write on the document: only it can
  // advance the sequence, and its end keeps or undoes the advance with
  // that write.
  if (morvalen_storage::ACTIVE_TXN_SESSION != nullptr &&
      session.sequence_written_in_transaction(name)) {
    auto inside = advance_here(session, db, name, count, nullptr);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (*inside) return std::move(**inside);
    return std::unexpected(missing_relation(name));
  }
  const BlockKey key{session.store_identity(), db, std::string(name)};
  // A block that holds every value asked for needs no store transaction.
  if (count > 0)
    if (auto values = take_from_block(key, count)) return std::move(*values);
  auto outside =
      store.outside_user_transaction([&] { return advance_here(session, db, name, count, &key); });
  if (!outside) return std::unexpected(std::move(outside.error()));
  if (*outside) return std::move(**outside);
  // Made by the caller's open transaction: only it can see the sequence.
  if (morvalen_storage::ACTIVE_TXN_SESSION != nullptr) {
    auto inside = advance_here(session, db, name, count, nullptr);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (*inside) {
      session.note_sequence_written(std::string(name));
      return std::move(**inside);
    }
  }
  return std::unexpected(missing_relation(name));
}

BsonValue serial_value(int64_t v, std::string_view column_type) {
  if (column_type != "int8" && v >= std::numeric_limits<int32_t>::min() &&
      v <= std::numeric_limits<int32_t>::max())
    return BsonValue(static_cast<int32_t>(v));
  return BsonValue(v);
}

}  // namespace

uint64_t PgHandler::store_identity() const {
  return catalog_cache::cache().store_identity(storage_);
}

void PgHandler::note_sequence_written(std::string name) {
  {
    // Under the sequence's lock: a reservation already under way ends
    // before the block goes, and the next one reads the new document.
    const std::string db = current_database();
    std::lock_guard lock(sequence_lock(*storage_, db, name));
    block_cache().forget(BlockKey{store_identity(), db, name});
  }
  if (morvalen_storage::ACTIVE_TXN_SESSION == nullptr) return;
  std::lock_guard lock(txn_sequences.mu);
  txn_sequences.value.insert(std::move(name));
}

bool PgHandler::sequence_written_in_transaction(std::string_view name) {
  std::lock_guard lock(txn_sequences.mu);
  return txn_sequences.value.contains(name);
}

std::string sequence_owner(std::string_view table, std::string_view column) {
  return std::string(table) + "." + std::string(column);
}

halvern::Result<void> return_sequence_blocks(PgHandler& session) {
  {
    // A transaction that has read already would find the documents
    // written after its snapshot, and its own rewrite of one would fail
    // as a concurrent update: the blocks stay, and an undone rewrite
    // skips the rest of one.
    std::lock_guard lock(session.user_txn_mu);
    if (session.user_txn && session.user_txn->begun()) return {};
  }
  const std::string db = session.current_database();
  return return_blocks(session.storage(), session.store_identity(), db);
}

void return_sequence_blocks_at_stop(const std::shared_ptr<morvalen_storage::Storage>& store) {
  // Best effort: a block whose value is not written back only leaves its
  // rest unused, as after a crash.
  (void)return_blocks(*store, catalog_cache::cache().store_identity(store), std::nullopt);
}

halvern::Result<void> apply_serial_defaults(PgHandler& session,
                                            const morvalen_pgcatalog::TableDef& def,
                                            std::vector<BsonDocument>& rows) {
  for (const auto& column : def.columns) {
    if (!column.sequence) continue;
    const std::string field =
        column.pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : column.name;
    std::vector<size_t> lacking;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!rows[i].contains(field)) lacking.push_back(i);
    auto values = advance_sequence(session, *column.sequence, lacking.size());
    if (!values) return std::unexpected(std::move(values.error()));
    for (size_t i = 0; i < lacking.size(); ++i)
      rows[lacking[i]].append(field, serial_value((*values)[i], column.type));
  }
  return {};
}

halvern::Result<void> choose_sequence_names(PgHandler& session, morvalen_pgcatalog::TableDef& def) {
  bool any = false;
  for (const auto& c : def.columns) any = any || c.sequence.has_value();
  if (!any) return {};
  auto docs = session.storage().find_matching(session.current_database(), kSequencesCollection, {});
  if (!docs)
    return std::unexpected(PgHandler::storage_err(kReadSequences, std::move(docs.error())));
  // Sequence name -> its owner.
  std::map<std::string, std::string, std::less<>> owners;
  for (const auto& bytes : *docs) {
    auto d = morvalen_core::decode_document(bytes);
    if (!d) continue;
    const BsonValue* id = d->get("_id");
    const BsonValue* owner = d->get("owned_by");
    if (id == nullptr || !id->is_string()) continue;
    owners.emplace(id->as_string(),
                   owner != nullptr && owner->is_string() ? owner->as_string() : "");
  }
  std::set<std::string, std::less<>> chosen;
  for (auto& column : def.columns) {
    if (!column.sequence) continue;
    const std::string own = sequence_owner(def.table, column.name);
    auto taken = [&](const std::string& name) {
      if (chosen.contains(name)) return true;
      if (auto it = owners.find(name); it != owners.end() && it->second != own) return true;
      return session.lookup(name).has_value();
    };
    const std::string base = *column.sequence;
    std::string name = base;
    for (int pass = 1; taken(name); ++pass) name = base + std::to_string(pass);
    chosen.insert(name);
    column.sequence = std::move(name);
  }
  return {};
}

}  // namespace morvalen_pgserver
