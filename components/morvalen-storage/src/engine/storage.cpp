#include "morvalen_storage/storage.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/tables.h"
#include "morvalen_wt/text.h"
#include "threads.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

thread_local std::vector<PendingOplog> PENDING_OPLOG;
thread_local std::vector<SeqRange> PENDING_MINTED;
thread_local bool IN_SYNC_STMT = false;
thread_local bool IN_ASYNC_STMT = false;
thread_local int64_t PENDING_DIRTY_BYTES = 0;

namespace {

constexpr auto kCkptTick = std::chrono::milliseconds(250);
constexpr uint64_t kDefaultCheckpointSecs = 60;

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

void report(std::string_view line) {
  std::fprintf(stderr, "morvalen-storage: %.*s\n", static_cast<int>(line.size()), line.data());
}

StorageError wt_err(morvalen_wt::WtError e) { return StorageError::from_wt(std::move(e)); }

std::expected<morvalen_wt::Session, StorageError> new_session(morvalen_wt::Connection& conn) {
  auto s = conn.open_session();
  if (!s) return std::unexpected(wt_err(std::move(s.error())));
  return std::move(*s);
}

// Writes the stable record {stable_seq, data_nonlogged} after a checkpoint.
std::expected<void, StorageError> write_stable_record(morvalen_wt::Session& session, int64_t seq,
                                                      bool data_nonlogged) {
  BsonDocument record;
  record.append("stable_seq", seq);
  record.append("data_nonlogged", data_nonlogged);
  auto bytes = encode_doc(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto cursor = session.open_cursor(kOplogMetaTable);
  if (!cursor) return std::unexpected(wt_err(std::move(cursor.error())));
  cursor->set_key_s(kStableKey);
  cursor->set_value_u(*bytes);
  if (auto r = cursor->insert(); !r) return std::unexpected(wt_err(std::move(r.error())));
  return {};
}

// The visible tail as the stable-checkpoint thread sees it: below the
// oldest range in flight.
int64_t in_flight_tail(OplogState& state) {
  std::lock_guard lock(state.mu);
  if (!state.in_flight.empty()) return state.in_flight.begin()->first - 1;
  return state.next_seq - 1;
}

// Whether a directory entry is the store's own: the engine's files, the
// tables, and the spill directory. Anything else a user keeps beside them
// is not the store's to change.
bool is_store_entry(const std::filesystem::path& name, bool directory) {
  if (directory) return name == kSpillDirName;
  const std::string text = name.string();
  return text.starts_with("WiredTiger") || text.ends_with(".wt");
}

// Takes group and other access away from what a store already holds, as
// earlier versions left its files (the users table's keys among them)
// readable by all. Entries that cannot be changed are reported and left.
void restrict_store_files(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(path), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
    if (!is_store_entry(it->path().filename(), fs::is_directory(st))) continue;
    constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
    if ((st.permissions() & kOthers) == fs::perms::none) continue;
    std::error_code changed;
    fs::permissions(it->path(), kOthers, fs::perm_options::remove, changed);
    if (changed) {
      report(fmt::format("could not restrict {}: {}", it->path().string(), changed.message()));
    }
  }
}

}  // namespace

int64_t now_secs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms / 1000;
}

std::optional<StableMarker> load_stable_marker(morvalen_wt::Session& session) {
  auto cursor = session.open_cursor(kOplogMetaTable);
  if (!cursor) return std::nullopt;
  cursor->set_key_s(kStableKey);
  if (!cursor->search()) return std::nullopt;
  auto value = cursor->get_value_u();
  if (!value) return std::nullopt;
  auto doc = morvalen_core::decode_document(*value);
  if (!doc) return std::nullopt;
  const BsonValue* seq = doc->get("stable_seq");
  int64_t n = 0;
  if (seq != nullptr && seq->is_int64()) {
    n = seq->as_int64();
  } else if (seq != nullptr && seq->is_int32()) {
    n = seq->as_int32();
  } else {
    return std::nullopt;
  }
  const BsonValue* flag = doc->get("data_nonlogged");
  return StableMarker{static_cast<uint64_t>(n),
                      flag != nullptr && flag->is_bool() && flag->as_bool()};
}

uint64_t checkpoint_period_secs(std::optional<uint64_t> option, const char* env) {
  if (option && *option != 0) return *option;
  return parse_u64_setting(env).value_or(kDefaultCheckpointSecs);
}

std::expected<std::shared_ptr<Storage>, StorageError> Storage::open_with_config_durable(
    std::string_view path, std::optional<std::string> config, std::optional<bool> durable) {
  StorageOptions options;
  options.config = std::move(config);
  options.durable = durable;
  return open_with_options(path, std::move(options));
}

std::expected<std::shared_ptr<Storage>, StorageError> Storage::open_with_options(
    std::string_view path, StorageOptions options) {
  // The engine joins its file names to the home with a "/": an empty home
  // would be the filesystem root. It names no directory, as a missing one.
  if (path.empty()) return std::unexpected(wt_err(morvalen_wt::WtError::from_code(ENOENT)));
  std::string config = options.config.value_or(std::string(kDefaultWtConfig));
  bool durable = true;
  if (env_is_one("MORVALEN_FORCE_DURABLE")) {
    durable = true;
  } else if (options.durable) {
    durable = *options.durable;
  } else {
    durable = !env_is_one("MORVALEN_TEST_FAST_STORAGE");
  }
  bool oplog_nonlogged = options.oplog_nonlogged.value_or(env_present("MORVALEN_OPLOG_NONLOGGED"));
  bool data_nonlogged = options.data_nonlogged.value_or(env_present("MORVALEN_DATA_NONLOGGED"));
  bool oplog_async = options.oplog_async.value_or(env_present("MORVALEN_OPLOG_ASYNC"));
  bool in_memory = config.find("in_memory=true") != std::string::npos;
  const bool read_only = options.read_only && !in_memory;
  if (read_only) {
    config += ",readonly=true";
    oplog_async = false;
  }

  if (!in_memory && !read_only) restrict_store_files(path);
  auto conn = morvalen_wt::Connection::open(path, config);
  if (!conn) return std::unexpected(wt_err(std::move(conn.error())));
  // A new connection may take the address of a closed one, by which the
  // catalog cache tells stores apart.
  reset_catalog_cache();

  // From here the handle exists, so a failure releases it through the
  // closing procedure, which copes with whatever was not started yet.
  auto store = std::make_shared<Storage>(Private{});
  store->conn_ = *conn;
  store->path_ = std::string(path);
  store->spill_budget_ = {fmt::format("{}/{}", path, kSpillDirName),
                          spill_budget_bytes(options.spill_budget)};
  // Files a crash left behind belong to no operation any more.
  if (!in_memory && !read_only) {
    std::error_code ignored;
    std::filesystem::remove_all(store->spill_budget_.dir, ignored);
  }
  store->checkpoint_seconds_ = options.checkpoint_seconds;
  store->write_tickets_ = std::make_unique<admission::Tickets>(options.write_tickets.value_or(0));
  store->txn_byte_budget_ = morvalen_storage::txn_byte_budget(parse_cache_bytes(config));
  store->checkpoint_at_close_ = durable || data_nonlogged;
  store->in_memory_ = in_memory;
  store->read_only_ = read_only;
  store->oplog_nonlogged_ = oplog_nonlogged;
  store->data_nonlogged_ = data_nonlogged;
  // Crash tests stop the process dead at a named step of COMMIT PREPARED,
  // such as between the commit of its writes and the removal of its record.
  if (const char* step = std::getenv("MORVALEN_TEST_KILL_AT_PREPARED_STEP")) {
    store->prepared_probe_ = [at = std::string(step)](std::string_view reached) {
      if (reached == at) std::raise(SIGKILL);
    };
  }
  // Until the state is loaded, closing must not overwrite the "state"
  // record with a fresh state's counters.
  store->closed_ = true;

  OplogMeta meta;
  {
    auto setup = new_session(*store->conn_);
    if (!setup) return std::unexpected(std::move(setup.error()));
    // A store opened read-only is taken as it is: a table it lacks is
    // missing to the reads that need it.
    if (!read_only) {
      if (auto r = create_fixed_tables(*setup, data_nonlogged, oplog_nonlogged); !r)
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = reject_pre_recordid_doc_format(*setup); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = reject_legacy_index_entry_format(*setup); !r)
      return std::unexpected(std::move(r.error()));
    if (!read_only) {
      if (auto r = migrate_legacy_docs(*setup, data_nonlogged); !r)
        return std::unexpected(std::move(r.error()));
    }
    auto loaded = load_oplog_meta(*setup);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    meta = *loaded;
    init_oplog_state(*store->oplog_state_, meta, now_secs());
    store->oplog_shard_count_->store(probe_existing_oplog_shards(*setup));
    if (!read_only) {
      if (auto r = create_routed_oplog_shards(*store->oplog_shard_count_, *setup, oplog_nonlogged);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    auto marker = load_stable_marker(*setup);
    store->stable_seq_->store(marker ? static_cast<int64_t>(marker->seq) : 0);
    // A store keeps the mode it was created with: its data tables were
    // created with or without the log, and only the mode they have tells
    // whether the oplog must be replayed into them. An in-memory engine has
    // no log to leave out.
    if (marker) data_nonlogged = marker->data_nonlogged;
    data_nonlogged = data_nonlogged && !in_memory;
    store->data_nonlogged_ = data_nonlogged;
    store->checkpoint_at_close_ = (durable || data_nonlogged) && !read_only;

    auto ctx = std::make_shared<PruneCtx>();
    ctx->conn = store->conn_;
    ctx->state = store->oplog_state_;
    ctx->stable_seq = store->stable_seq_;
    ctx->checkpoint_wanted = store->ckpt_request_;
    ctx->created_shards = store->oplog_shard_count_;
    ctx->pin_to_stable = data_nonlogged;
    ctx->async_oplog = oplog_async && !data_nonlogged;
    // A store that has minted nothing has no number below the first that
    // its archive could lack.
    if (store->oplog_state_->next_seq <= 1) ctx->archived_through = 0;
    store->prune_ctx_ = std::move(ctx);
    // What came below the first entry left was removed or never written;
    // an earlier run's sweeps are not on record, so all of it counts as
    // removed.
    auto floor = store->oplog_floor_seq();
    if (!floor) return std::unexpected(std::move(floor.error()));
    store->prune_ctx_->removed_through =
        *floor > 0 ? *floor - 1 : store->oplog_state_->next_seq - 1;
  }
  store->closed_ = false;
  if (read_only) return store;

  if (options.pruner.value_or(true)) {
    auto pruner = spawn_oplog_pruner(store->prune_ctx_);
    if (!pruner) return std::unexpected(std::move(pruner.error()));
    store->pruner_thread_ = std::move(*pruner);
  }

  // Data tables without a log recover only from the oplog, so a write may
  // not be acknowledged before its oplog entry is written: the entries go
  // in the writer's own transaction, whatever was asked.
  if (data_nonlogged) oplog_async = false;
  if (oplog_async) {
    DrainerShared shared;
    shared.conn = store->conn_;
    shared.state = store->oplog_state_;
    shared.waiters = store->oplog_waiters_;
    shared.created_shards = store->oplog_shard_count_;
    shared.prune = store->prune_ctx_;
    shared.oplog_nonlogged = oplog_nonlogged;
    auto async = spawn_oplog_drainer(std::move(shared));
    if (!async) return std::unexpected(std::move(async.error()));
    store->async_oplog_ = std::move(*async);
  }

  if (data_nonlogged) {
    if (auto r = store->recover_from_oplog(); !r) return std::unexpected(std::move(r.error()));
    store->recovered_ = true;
    if (auto r = store->spawn_stable_checkpoint_thread(); !r)
      return std::unexpected(std::move(r.error()));
  } else if (!read_only) {
    // Logged data needs checkpoints too: the engine removes a log file only
    // once a checkpoint covers it, so without them the log and the replay
    // at the next open grow with every write the server ever took.
    if (auto r = store->spawn_checkpoint_thread(false); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Last: no caller may see a namespace whose drop a crash interrupted.
  if (auto r = store->recover_pending_drops(); !r) return std::unexpected(std::move(r.error()));
  return store;
}

Storage::~Storage() { close(); }

void Storage::close() {
  // Before the oplog state was loaded only the engine needs releasing.
  const bool persist_state = !closed_ && !read_only_;
  closed_ = true;
  // Transactions kept in the store first: releasing each ends its minted
  // ranges and closes its session, which rolls its writes back.
  user_transactions_.release_all();
  {
    std::lock_guard lock(session_pool_mu_);
    session_pool_.clear();
  }
  if (prune_ctx_) {
    std::optional<std::thread> pruner;
    {
      std::lock_guard lock(pruner_thread_mu_);
      pruner = std::exchange(pruner_thread_, std::nullopt);
    }
    if (pruner) stop_oplog_pruner(*prune_ctx_, *pruner);
  }
  ckpt_stop_->store(true);
  {
    std::optional<std::thread> ckpt;
    {
      std::lock_guard lock(ckpt_thread_mu_);
      ckpt = std::exchange(ckpt_thread_, std::nullopt);
    }
    if (ckpt && ckpt->joinable()) ckpt->join();
  }
  if (!persist_state || !conn_) {
    if (async_oplog_) async_oplog_->shutdown();
    return;
  }
  // A stable checkpoint after a failed or skipped recovery would mark
  // entries as covered that were never re-applied.
  if (data_nonlogged_ && recovered_) {
    if (auto r = stable_checkpoint(); !r) {
      report(fmt::format("close-time stable checkpoint failed: {}", r.error().debug()));
    }
  }
  if (async_oplog_) async_oplog_->shutdown();

  auto session = conn_->open_session();
  if (!session) {
    report(fmt::format("failed to open session during close: {}", session.error().debug()));
    return;
  }
  if (auto r = write_oplog_state(*session, *oplog_state_); !r) {
    report(fmt::format("failed to persist oplog meta during close: {}", r.error().debug()));
  }
  if (checkpoint_at_close_ && !in_memory_) {
    if (auto r = session->checkpoint(); !r) {
      report(fmt::format("final checkpoint failed during close: {}", r.error().debug()));
    }
  }
}

std::expected<void, StorageError> Storage::checkpoint() {
  std::lock_guard lock(ddl_mutex_);
  auto session = new_session(*conn_);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto r = session->checkpoint(); !r) return std::unexpected(wt_err(std::move(r.error())));
  return {};
}

std::expected<void, StorageError> Storage::stable_checkpoint() {
  // An in-memory engine has nothing to make durable and refuses checkpoints.
  if (in_memory_) return {};
  int64_t target = oplog_visible_tail_seq();
  if (auto r = checkpoint(); !r) return r;
  auto session = new_session(*conn_);
  if (!session) return std::unexpected(std::move(session.error()));
  return record_stable(*session, target);
}

std::expected<void, StorageError> Storage::record_stable(morvalen_wt::Session& session,
                                                         int64_t seq) {
  if (auto r = write_stable_record(session, seq, data_nonlogged_); !r) return r;
  stable_seq_->store(seq);
  return {};
}

std::expected<void, StorageError> Storage::flush_journal() {
  if (in_memory_) return {};
  if (async_oplog_) {
    if (auto r = flush_oplog(); !r) return r;
  }
  if (data_nonlogged_ && oplog_nonlogged_) return stable_checkpoint();
  // A pooled session: opening and closing one costs several times the
  // flush itself when the log has nothing new.
  auto session = own_session();
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto r = session->get().log_flush(); !r)
    return std::unexpected(wt_err(std::move(r.error())));
  return {};
}

bool Storage::needs_journal_flush(const UserTransactionHandle& txn) const {
  return txn.changed_ || conn_->committed_changes() != txn.changes_mark_;
}

std::expected<void, StorageError> Storage::spawn_stable_checkpoint_thread() {
  return spawn_checkpoint_thread(true);
}

std::expected<void, StorageError> Storage::spawn_checkpoint_thread(bool stable) {
  if (in_memory_) return {};
  const uint64_t period =
      checkpoint_period_secs(checkpoint_seconds_, std::getenv("MORVALEN_CHECKPOINT_SECONDS"));
  auto body = [stop = ckpt_stop_, request = ckpt_request_, conn = conn_, state = oplog_state_,
               stable_seq = stable_seq_, period, stable] {
    uint64_t ticks = 0;
    while (!stop->load()) {
      std::this_thread::sleep_for(kCkptTick);
      if (stop->load()) break;
      bool requested = request->exchange(false);
      ++ticks;
      if (ticks / 4 < period && !requested) continue;
      ticks = 0;
      int64_t target = in_flight_tail(*state);
      auto result = [&]() -> std::expected<void, StorageError> {
        auto session = new_session(*conn);
        if (!session) return std::unexpected(std::move(session.error()));
        if (auto r = session->checkpoint(); !r)
          return std::unexpected(wt_err(std::move(r.error())));
        if (!stable) return {};
        return write_stable_record(*session, target, true);
      }();
      if (!result) {
        report(fmt::format("{} failed: {}", stable ? "stable checkpoint" : "checkpoint",
                           result.error().debug()));
      } else if (stable) {
        stable_seq->store(target);
      }
    }
  };
  auto thread = spawn_thread(stable ? kStableThreadName : kCheckpointThreadName, std::move(body));
  if (!thread) {
    report(fmt::format("could not spawn {} thread: {}",
                       stable ? "stable-checkpoint" : "checkpoint", thread.error().text()));
    return std::unexpected(std::move(thread.error()));
  }
  std::lock_guard lock(ckpt_thread_mu_);
  ckpt_thread_ = std::move(*thread);
  return {};
}

std::expected<void, StorageError> Storage::recover_from_oplog() {
  return recover_from_oplog(replay::apply_entry_with);
}

std::expected<void, StorageError> Storage::recover_from_oplog(const replay::ApplyEntryFn& apply) {
  const int64_t first = stable_seq_->load() + 1;
  const bool was_enabled = oplog_enabled_.exchange(false);
  struct Restore {
    std::atomic<bool>& flag;
    bool value;
    ~Restore() { flag.store(value); }
  } restore{oplog_enabled_, was_enabled};

  uint64_t applied = 0;
  uint64_t skipped = 0;
  int64_t last = first - 1;
  int64_t from = first;
  while (true) {
    auto batch = read_oplog(from, kRecoveryBatch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    for (const auto& [seq, bytes] : *batch) {
      auto entry = decode_doc(bytes);
      if (!entry) {
        report(fmt::format("recover_from_oplog: undecodable entry at seq {}: {}", seq,
                           entry.error().debug()));
        ++skipped;
        continue;
      }
      auto r = apply(*this, *entry);
      if (r) {
        ++(*r ? applied : skipped);
        continue;
      }
      if (r.error().is<StorageError::DuplicateId>()) {
        ++skipped;
        continue;
      }
      const BsonValue* op = entry->get("op");
      if (op != nullptr && op->is_string() && op->as_string() == "c") {
        const BsonValue* ns = entry->get("ns");
        std::string ns_text = ns != nullptr && ns->is_string() ? ns->as_string() : std::string();
        report(fmt::format("recover_from_oplog: DDL entry re-application skipped ({}): {}",
                           morvalen_wt::debug_quoted(ns_text), r.error().debug()));
        ++skipped;
        continue;
      }
      return std::unexpected(std::move(r.error()));
    }
    last = batch->back().first;
    from = last + 1;
  }
  oplog_enabled_.store(was_enabled);
  if (applied + skipped > 0) {
    report(fmt::format(
        "recover_from_oplog: replayed seqs {}..{} (applied {}, already-present/skipped {})", first,
        last, applied, skipped));
  }
  return stable_checkpoint();
}

std::expected<CollHold, StorageError> Storage::lock_coll(std::string_view db,
                                                        std::string_view coll) {
  CollHold hold{coll_lock(db, coll), {}};
  auto held = lock_for_statement(*hold.mu);
  if (!held) return std::unexpected(std::move(held.error()));
  hold.held = std::move(*held);
  return hold;
}

std::expected<Storage::DdlHold, StorageError> Storage::lock_for_ddl(std::string_view db,
                                                                    std::string_view coll) {
  auto ddl = lock_for_statement(ddl_mutex_);
  if (!ddl) return std::unexpected(std::move(ddl.error()));
  auto held = lock_coll(db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  return DdlHold{std::move(*ddl), std::move(*held)};
}

}  // namespace morvalen_storage
