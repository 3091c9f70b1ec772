/*
 * Carries a user transaction through two-phase commit so that it can still be finished after a
 * restart. Preparing stores a record with the transaction's oplog entries in a transaction of its
 * own, puts a finish mark inside the user transaction, and parks the open handle in a registry.
 * Committing takes the handle if it is there; otherwise the record decides: with a finish mark the
 * writes are already in and only cleanup is left, without one the stored entries are replayed.
 * Preparing, committing and rolling back hold one mutex throughout, which keeps the registry, the
 * records and the xid counter in step.
 */
#include "morvalen_storage/prepared_xacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "morvalen_storage/oplog.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kClosedText = "transaction already closed";

// Finish marks are keyed by xids, which start at 1; key 0 holds the highest
// xid ever handed out, as decimal text, so that an xid never repeats once
// its record is gone.
constexpr int64_t kXidCounterKey = 0;

// Milliseconds since the epoch; a clock set before 1970 gives 0 instead of a negative time.
int64_t wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Joins whatever transaction the session has open. Written in the user transaction's session, the
// mark becomes visible to others only if that transaction commits, which is what makes it proof of
// the commit.
std::expected<void, StorageError> write_finish_mark(morvalen_wt::Session& session, int64_t xid,
                                                    std::string_view gid) {
  auto c = session.open_cursor(kPreparedDoneTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_q(xid);
  c->set_value_u(gid);
  if (auto r = c->insert(); !r) return wt_failure(std::move(r.error()));
  return {};
}

// A missing key is the answer false; other engine errors are passed on, so a failed read is never
// taken for "not committed".
std::expected<bool, StorageError> finish_mark_exists(morvalen_wt::Session& session, int64_t xid) {
  auto c = session.open_cursor(kPreparedDoneTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_q(xid);
  if (auto r = c->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return false;
    return wt_failure(std::move(r.error()));
  }
  return true;
}

// A mark that is already gone counts as deleted, so cleanup can be repeated.
std::expected<void, StorageError> delete_finish_mark(morvalen_wt::Session& session, int64_t xid) {
  auto c = session.open_cursor(kPreparedDoneTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_q(xid);
  if (auto r = c->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

// The highest xid handed out so far: the stored counter, or for a store
// written before the counter existed the highest finish mark (0 for none).
std::expected<int64_t, StorageError> xid_high_water(morvalen_wt::Session& session) {
  auto c = session.open_cursor(kPreparedDoneTable);
  if (!c) return wt_failure(std::move(c.error()));
  int64_t high = 0;
  c->set_key_q(kXidCounterKey);
  if (auto r = c->search(); r) {
    auto value = c->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    const char* end = value->data() + value->size();
    // The whole value must be one non-negative number. Text such as "12x" stops the parse at the
    // x, before the end, and is reported as corrupt, since a wrong counter could hand out an xid
    // twice.
    auto [ptr, ec] = std::from_chars(value->data(), end, high);
    if (ec != std::errc{} || ptr != end || high < 0) {
      return std::unexpected(StorageError::internal("prepared transaction xid counter is corrupt"));
    }
  } else if (r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  // Back to no position, so that prev() starts from the end of the table and lands on the highest
  // key; from key 0 it would step to a lower one.
  if (auto r = c->reset(); !r) return wt_failure(std::move(r.error()));
  auto last = c->prev();
  if (!last) return wt_failure(std::move(last.error()));
  if (*last) {
    auto key = c->get_key_q();
    if (!key) return wt_failure(std::move(key.error()));
    // The last key may be the counter's own key 0, which changes nothing. With counter 7 and
    // highest mark 5 the result is 7; with no counter and marks 3 and 5 it is 5.
    high = std::max(high, *key);
  }
  return high;
}

std::expected<void, StorageError> write_xid_counter(morvalen_wt::Session& session, int64_t xid) {
  auto c = session.open_cursor(kPreparedDoneTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_q(kXidCounterKey);
  c->set_value_u(std::to_string(xid));
  if (auto r = c->insert(); !r) return wt_failure(std::move(r.error()));
  return {};
}

// None when the field is absent or not an int64. Callers differ on that: the census counts it as
// 0, the summary fails, and the commit check takes the record as having no mark.
std::optional<int64_t> record_xid(const BsonDocument& record) {
  const BsonValue* v = record.get("xid");
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->as_int64();
}

// The oplog entries the transaction wrote so far, as their BSON bytes in
// replay order. Synchronous oplog: read back from the shard tables in the
// transaction's own session, where its uncommitted rows are visible.
std::expected<BsonArray, StorageError> collect_ops(const UserTransactionHandle& txn,
                                                   morvalen_wt::Session* session, bool async) {
  BsonArray ops;
  // With the asynchronous oplog the entries are taken from the handle's pending list instead of
  // the shard tables. An entry is held either as a document, encoded here, or as bytes that are
  // taken as they are.
  if (async) {
    auto collected =
        txn.pending().for_each([&](const PendingOplog& p) -> std::expected<void, StorageError> {
          std::string bytes;
          if (const auto* doc = std::get_if<BsonDocument>(&p.entry.form)) {
            auto encoded = encode_doc(*doc);
            if (!encoded) return std::unexpected(std::move(encoded.error()));
            bytes = std::move(*encoded);
          } else {
            bytes = std::get<std::string>(p.entry.form);
          }
          ops.emplace_back(BsonBinary{0, std::move(bytes)});
          return {};
        });
    if (!collected) return std::unexpected(std::move(collected.error()));
    return ops;
  }
  if (session == nullptr) return std::unexpected(StorageError::internal(std::string(kClosedText)));
  std::vector<SeqRange> ranges = txn.minted();
  // The ranges are sorted so that the entries come out by ascending seq, the order in which a
  // later commit replays them.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [first, end] : ranges) {
    // The table is chosen once, from the first seq, and the whole range is read there. The end is
    // exclusive: the range 10 to 13 reads 10, 11 and 12.
    const std::string table = oplog_shard_name(oplog_shard_for(first, oplog_route_shards()));
    auto cursor = session->open_cursor(table);
    if (!cursor) return wt_failure(std::move(cursor.error()));
    for (int64_t s = first; s < end; ++s) {
      if (auto r = cursor->reset(); !r) return wt_failure(std::move(r.error()));
      cursor->set_key_q(s);
      if (auto r = cursor->search(); !r) {
        // A gap fails the preparation, because a record with an entry missing would replay only
        // part of the transaction.
        return std::unexpected(StorageError::internal(fmt::format(
            "prepared transaction: oplog seq {} missing from {}: {}", s, table, r.error().text())));
      }
      auto value = cursor->get_value_u();
      if (!value) return wt_failure(std::move(value.error()));
      ops.emplace_back(BsonBinary{0, std::move(*value)});
    }
  }
  return ops;
}

// The number of records (live and recorded only) and the highest xid
// among them (0 for none).
struct RecordCensus {
  size_t count = 0;
  int64_t max_xid = 0;
};
// Walks and decodes every stored record, so its cost grows with their number and size; one record
// that cannot be decoded fails the whole census.
std::expected<RecordCensus, StorageError> record_census(morvalen_wt::Session& session) {
  auto c = session.open_cursor(kPreparedXactsTable);
  if (!c) return wt_failure(std::move(c.error()));
  RecordCensus census;
  while (true) {
    auto more = c->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) return census;
    auto value = c->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto doc = decode_doc(*value);
    if (!doc) return std::unexpected(std::move(doc.error()));
    ++census.count;
    census.max_xid = std::max(census.max_xid, record_xid(*doc).value_or(0));
  }
}

// Runs `work(session)` in one engine transaction of its own.
template <typename Work>
std::expected<void, StorageError> in_own_txn(morvalen_wt::Session& session, Work&& work) {
  // Either everything `work` did through the session commits or none of it does. The error from
  // `work` is the one returned; the result of the rollback is dropped.
  if (auto r = session.begin_transaction(); !r) return wt_failure(std::move(r.error()));
  if (auto r = work(session); !r) {
    (void)session.rollback_transaction();
    return r;
  }
  if (auto r = session.commit_transaction(); !r) return wt_failure(std::move(r.error()));
  return {};
}

// Removes a finished transaction's record and its finish mark together.
std::expected<void, StorageError> remove_finished(Storage& store, std::string_view gid,
                                                  std::optional<int64_t> xid) {
  auto own = store.own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  // One transaction for both: if the mark went first and a crash followed, the record left behind
  // would look uncommitted, and the next commit would replay writes that are already in.
  return in_own_txn(own->get(), [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
    if (auto r = delete_prepared_row(s, gid); !r) return r;
    if (xid) return delete_finish_mark(s, *xid);
    return {};
  });
}

}  // namespace

// ---- Rows ----------------------------------------------------------------

std::expected<std::optional<BsonDocument>, StorageError> read_prepared_row(
    morvalen_wt::Session& session, std::string_view gid) {
  // No row gives an empty optional, not an error; each caller decides what an unknown gid means.
  auto c = session.open_cursor(kPreparedXactsTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_s(gid);
  if (auto r = c->search(); !r) {
    if (r.error().code == morvalen_wt::kNotFound) return std::nullopt;
    return wt_failure(std::move(r.error()));
  }
  auto value = c->get_value_u();
  if (!value) return wt_failure(std::move(value.error()));
  auto doc = decode_doc(*value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc);
}

// Succeeds when the row is already gone. It runs in the session's current transaction, so the
// caller decides what the removal commits together with.
std::expected<void, StorageError> delete_prepared_row(morvalen_wt::Session& session,
                                                      std::string_view gid) {
  auto c = session.open_cursor(kPreparedXactsTable);
  if (!c) return wt_failure(std::move(c.error()));
  c->set_key_s(gid);
  if (auto r = c->remove(); !r && r.error().code != morvalen_wt::kNotFound) {
    return wt_failure(std::move(r.error()));
  }
  return {};
}

// Reads only the descriptive fields, not the entries. A field of the wrong type is reported as
// lacking, just like an absent one, and the first such field ends the check.
std::expected<PreparedXact, StorageError> prepared_summary(const BsonDocument& rec) {
  auto lacks = [](std::string_view field) {
    return std::unexpected(
        StorageError::internal(fmt::format("prepared transaction record lacks {}", field)));
  };
  PreparedXact x;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"gid", &x.gid}, {"owner", &x.owner}, {"database", &x.database}};
  for (const auto& [name, out] : texts) {
    const BsonValue* v = rec.get(name);
    if (v == nullptr || !v->is_string()) return lacks(name);
    *out = v->as_string();
  }
  const BsonValue* prepared = rec.get("prepared");
  const auto* at = prepared != nullptr ? prepared->get_if<BsonDateTime>() : nullptr;
  if (at == nullptr) return lacks("prepared");
  x.prepared = at->millis;
  auto xid = record_xid(rec);
  if (!xid) return lacks("xid");
  x.xid = *xid;
  return x;
}

// ---- The store's operations --------------------------------------------

std::expected<PreparedXact, StorageError> Storage::prepare_user_transaction(
    UserTransactionHandle txn, std::string_view gid, std::string_view owner,
    std::string_view database) {
  // The engine's string keys end at a zero byte: such a gid would be
  // stored as another one.
  if (gid.find('\0') != std::string_view::npos) {
    // These checks come before anything is stored; the handle was passed by value and goes with
    // the failed call.
    return std::unexpected(
        StorageError::internal("transaction identifier must not contain a zero byte"));
  }
  if (gid.size() > kMaxGidBytes) {
    return std::unexpected(
        StorageError::internal(fmt::format("transaction identifier \"{}\" is too long", gid)));
  }
  // Held to the end of the function, so that the duplicate check, the choice of the xid and the
  // registration are one step for other preparations, commits and rollbacks.
  std::lock_guard prepared_lock(user_transactions_.prepared_mutex());
  // The registry knows only transactions with a live handle; the row lookup further down also
  // finds a gid whose record outlived its handle, as after a restart.
  if (user_transactions_.contains(gid)) {
    return std::unexpected(StorageError::PreparedTransactionExists{std::string(gid)});
  }
  auto own = own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  morvalen_wt::Session& fresh = own->get();
  int64_t xid = 0;
  {
    auto existing = read_prepared_row(fresh, gid);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing)
      return std::unexpected(StorageError::PreparedTransactionExists{std::string(gid)});
    auto census = record_census(fresh);
    if (!census) return std::unexpected(std::move(census.error()));
    // The new record is not stored yet, so a count equal to the limit already means full.
    if (census->count >= kMaxPreparedXacts) {
      return std::unexpected(StorageError::internal(std::string(kTooManyPreparedText)));
    }
    // Above every xid handed out before, under the preparation lock:
    // unique within the store and growing in the order of preparation,
    // also after the records are gone. The stored records count too, for
    // stores written before the counter. Not an oplog number: the
    // asynchronous oplog waits for every minted number to be written, and
    // no entry is ever written under an xid.
    auto high = xid_high_water(fresh);
    if (!high) return std::unexpected(std::move(high.error()));
    // With a high water of 7 and a record holding xid 9 the new xid is 10. An empty store gives 0
    // + 1 = 1, so key 0 stays free for the counter.
    xid = std::max(*high, census->max_xid) + 1;
  }

  auto ops = collect_ops(txn, txn.session_.get(), async_oplog_ != nullptr);
  if (!ops) return std::unexpected(std::move(ops.error()));

  // The finish mark goes into the transaction itself: it commits exactly
  // when the transaction's writes do.
  if (auto ready = ready_user_transaction(txn); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  {
    StmtSessionScope classify(txn.session_.get());
    if (auto r = write_finish_mark(*txn.session_, xid, gid); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  PreparedXact summary{std::string(gid), std::string(owner), std::string(database),
                       wall_clock_millis(), xid};
  // A flat list of start and end pairs: the ranges 5 to 8 and 12 to 13 are stored as 5, 8, 12, 13.
  BsonArray minted;
  for (const auto& [first, end] : txn.minted()) {
    minted.emplace_back(first);
    minted.emplace_back(end);
  }
  BsonDocument record;
  record.append("gid", summary.gid);
  record.append("owner", summary.owner);
  record.append("database", summary.database);
  record.append("prepared", BsonDateTime{summary.prepared});
  record.append("xid", summary.xid);
  record.append("minted", std::move(minted));
  record.append("ops", std::move(*ops));
  // Encoded before the record's transaction begins, so a document that cannot be encoded leaves no
  // row behind.
  auto bytes = encode_doc(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // Uses the fresh session, not the transaction's own: the record has to commit now, while the
  // user's writes stay uncommitted until the second phase.
  auto written =
      in_own_txn(fresh, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
        auto c = s.open_cursor(kPreparedXactsTable);
        if (!c) return wt_failure(std::move(c.error()));
        c->set_key_s(gid);
        c->set_value_u(*bytes);
        if (auto r = c->insert(); !r) return wt_failure(std::move(r.error()));
        // With the record, so that no crash can hand the xid out again.
        return write_xid_counter(s, xid);
      });
  if (!written) return std::unexpected(std::move(written.error()));
  // Durable before the answer: forced out of the log, or checkpointed
  // when the engine runs without one.
  if (!in_memory_) {
    auto flushed = [&]() -> std::expected<void, StorageError> {
      // A failed log flush is not an error in itself; the checkpoint is tried next, and the
      // preparation fails only if that fails too.
      if (fresh.log_flush()) return {};
      return checkpoint();
    }();
    // Only the row is taken back. The raised counter stays, so the xid is skipped: if 8 fails
    // here, the next preparation gets 9.
    if (!flushed) {
      // A record left behind would later replay writes that were rolled
      // back with the failed preparation.
      (void)in_own_txn(fresh, [&](morvalen_wt::Session& s) { return delete_prepared_row(s, gid); });
      return std::unexpected(std::move(flushed.error()));
    }
  }
  // Under the preparation lock nobody else registered the gid meanwhile.
  if (auto r = user_transactions_.insert(std::string(gid), std::move(txn)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return summary;
}

// Meant for a record whose gid has no live handle. The mark committed together with the writes, so
// finding it proves they are in the store. A record without an xid cannot have a mark and counts
// as not committed.
std::expected<bool, StorageError> Storage::prepared_already_committed(const BsonDocument& record) {
  auto xid = record_xid(record);
  if (!xid) return false;
  auto own = own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  return finish_mark_exists(own->get(), *xid);
}

std::expected<void, StorageError> Storage::commit_prepared(std::string_view gid) {
  std::lock_guard prepared_lock(user_transactions_.prepared_mutex());
  // Taking the handle removes it from the registry, so a later call for the same gid goes by the
  // stored record alone.
  if (auto live = user_transactions_.take(gid)) {
    // The finish mark commits with the writes; the record goes after.
    if (auto r = commit_user_transaction(*live); !r) return r;
    // At this point the writes and the mark are committed but the record still exists. Stopping
    // here leaves the state that the mark check further down recognises.
    if (prepared_probe_) prepared_probe_("committed");
    auto own = own_session();
    if (!own) return std::unexpected(std::move(own.error()));
    auto record = read_prepared_row(own->get(), gid);
    if (!record) return std::unexpected(std::move(record.error()));
    // Without a record there is nothing to clean up, and the commit itself has succeeded.
    if (!*record) return {};
    return remove_finished(*this, gid, record_xid(**record));
  }

  std::optional<BsonDocument> record;
  {
    auto own = own_session();
    if (!own) return std::unexpected(std::move(own.error()));
    auto read = read_prepared_row(own->get(), gid);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::unexpected(StorageError::PreparedTransactionNotFound{std::string(gid)});
    record = std::move(**read);
  }
  auto committed = prepared_already_committed(*record);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // The writes are in already, so replaying the entries would apply them a second time; only the
  // record and the mark are removed.
  if (*committed) return remove_finished(*this, gid, record_xid(*record));

  const BsonValue* ops_field = record->get("ops");
  if (ops_field == nullptr || !ops_field->is_array()) {
    return std::unexpected(StorageError::internal("prepared transaction record lacks ops"));
  }
  // Everything is decoded before a transaction is opened, so a malformed entry fails the commit
  // with nothing applied and nothing to roll back.
  std::vector<BsonDocument> entries;
  for (const BsonValue& op : ops_field->as_array()) {
    const auto* bin = op.get_if<BsonBinary>();
    if (bin == nullptr) {
      return std::unexpected(StorageError::internal("prepared transaction record: malformed op"));
    }
    auto doc = decode_doc(bin->bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    entries.push_back(std::move(*doc));
  }

  auto txn = begin_user_transaction();
  if (!txn) return std::unexpected(std::move(txn.error()));
  // The replayed writes and the record's removal commit or roll back as one.
  auto applied = with_user_transaction(*txn, [&]() -> std::expected<void, StorageError> {
    for (const BsonDocument& entry : entries) {
      if (auto r = replay::apply_entry_with(*this, entry); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // The removal has to go through the replay transaction's session, not one of its own. No
    // finish mark is needed on this path: if the transaction commits, the record is gone with it
    // and cannot be replayed.
    return delete_prepared_row(*ACTIVE_TXN_SESSION, gid);
  });
  // Rolling back also undoes the removal of the row, so the record stays and the commit can be
  // tried again.
  if (!applied) {
    (void)rollback_user_transaction(*txn);
    return applied;
  }
  return commit_user_transaction(*txn);
}

std::expected<void, StorageError> Storage::rollback_prepared(std::string_view gid) {
  std::lock_guard prepared_lock(user_transactions_.prepared_mutex());
  // The finish mark was written inside the user transaction and is undone with it, which leaves
  // only the record to delete.
  if (auto live = user_transactions_.take(gid)) {
    (void)rollback_user_transaction(*live);
    auto own = own_session();
    if (!own) return std::unexpected(std::move(own.error()));
    return in_own_txn(own->get(),
                      [&](morvalen_wt::Session& s) { return delete_prepared_row(s, gid); });
  }

  auto own = own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  auto record = read_prepared_row(own->get(), gid);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(StorageError::PreparedTransactionNotFound{std::string(gid)});
  auto committed = prepared_already_committed(**record);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // Committed writes cannot be undone here. Deleting the record would report a rollback that did
  // not happen, so the call is refused and the record is kept for the commit to clear.
  if (*committed) {
    return std::unexpected(StorageError::internal(fmt::format(
        "prepared transaction \"{}\" already committed before the last shutdown; COMMIT "
        "PREPARED clears it",
        gid)));
  }
  // Without a mark none of the transaction's writes were committed, so dropping the record is the
  // whole rollback.
  return in_own_txn(own->get(),
                    [&](morvalen_wt::Session& s) { return delete_prepared_row(s, gid); });
}

// Lists from the stored records, not the registry, so transactions prepared before a restart are
// included. A record that lacks a summary field fails the whole list.
std::expected<std::vector<PreparedXact>, StorageError> Storage::list_prepared_xacts() {
  auto own = own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  auto c = own->get().open_cursor(kPreparedXactsTable);
  if (!c) return wt_failure(std::move(c.error()));
  std::vector<PreparedXact> out;
  while (true) {
    auto more = c->next();
    if (!more) return wt_failure(std::move(more.error()));
    if (!*more) break;
    auto value = c->get_value_u();
    if (!value) return wt_failure(std::move(value.error()));
    auto doc = decode_doc(*value);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto summary = prepared_summary(*doc);
    if (!summary) return std::unexpected(std::move(summary.error()));
    out.push_back(std::move(*summary));
  }
  // The table is walked in gid order, while xids grow in the order of preparation. If "a" has xid
  // 9 and "b" has xid 4, "b" comes first.
  std::stable_sort(out.begin(), out.end(),
                   [](const PreparedXact& a, const PreparedXact& b) { return a.xid < b.xid; });
  return out;
}

std::expected<std::optional<PreparedXact>, StorageError> Storage::find_prepared_xact(
    std::string_view gid) {
  auto own = own_session();
  if (!own) return std::unexpected(std::move(own.error()));
  auto record = read_prepared_row(own->get(), gid);
  if (!record) return std::unexpected(std::move(record.error()));
  // An unknown gid is an empty result here, while commit and rollback report it as an error.
  if (!*record) return std::nullopt;
  auto summary = prepared_summary(**record);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::move(*summary);
}

}  // namespace morvalen_storage
