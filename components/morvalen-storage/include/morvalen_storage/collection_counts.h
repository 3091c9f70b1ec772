// Document counts kept per collection, so that a count of every document
// answers without reading the collection.
//
// A kept count is the number of records the store holds under a namespace,
// exact for committed data, or it is not kept at all. It is known from the
// commit of the transaction that registers the collection (which then
// holds no records), and every committed insert and delete moves it from
// there. A collection registered before the store opened, or whose count
// was lost (its documents purged by a drop, a rename or a database drop),
// is counted by the first count that asks: it reads the collection in one
// snapshot, walked in parallel parts, and keeps the result. Nothing is
// written to disk, so a crash or a restart leaves nothing to recover.
//
// How writes reach the counts: the functions that add and remove a
// document's natural-order row note +1 / -1 against the engine session
// that made the change, a purge of a namespace's documents or the removal
// of its catalog row notes a reset, and the registration of a namespace
// notes a creation. The notes wait with the session's open transaction; its
// commit applies them, its rollback drops them. A commit holds the commit
// lock from before the engine commit until its notes are applied: shared
// when it only moves counts (such changes commute), exclusive when it
// creates one or resets a namespace (a creation sets a count, so no other
// commit may apply its notes between the engine commit and the creation's;
// a reset must not pass a commit that checks it). A count being
// rebuilt takes the lock exclusively while it fixes its snapshot, so a
// rebuilt count is its snapshot's count plus every note committed after
// that snapshot, and no commit is counted twice or missed.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "morvalen_storage/error.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Notes a change of (db, coll)'s document count made in `session`'s open
// transaction. A change made outside any transaction (which the engine
// commits at once) cannot be matched to a commit, so it makes every kept
// count of every store unknown instead.
void note_count_change(const morvalen_wt::Session& session, std::string_view db,
                       std::string_view coll, int64_t delta);
// Notes that (db, coll) lost documents in bulk, or left the catalog: its
// kept count goes when the session's transaction commits.
void note_count_reset(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll);
// As note_count_reset, for a namespace that leaves the catalog: besides,
// a transaction that inserted or removed documents there and commits after
// this one is refused (see changed_namespace_reset_since).
void note_namespace_removed(const morvalen_wt::Session& session, std::string_view db,
                            std::string_view coll);
// Notes that (db, coll) starts over in `session`'s transaction (it enters
// the catalog, or a rename is about to fill it): when the namespace holds
// no records in the transaction's view, its kept count is known from the
// commit, as 0 plus the changes noted after this one. Records left under
// the name (which no registered collection owns) leave the count to be
// read. Outside a transaction nothing is noted (the count stays as it
// was). Call it before the transaction writes documents under the name.
std::expected<void, StorageError> note_count_created(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll);
// Forgets what `session` noted (its transaction rolled back, or a new one
// begins and finds notes that no commit took).
void drop_count_notes(const morvalen_wt::Session& session);

class CollectionCounts {
 public:
  CollectionCounts() = default;
  CollectionCounts(const CollectionCounts&) = delete;
  CollectionCounts& operator=(const CollectionCounts&) = delete;

  // The commit lock as one commit holds it: nothing, shared or exclusive.
  class CommitHold {
   public:
    CommitHold() = default;
    explicit CommitHold(std::shared_lock<std::shared_mutex> shared) : shared_(std::move(shared)) {}
    explicit CommitHold(std::unique_lock<std::shared_mutex> sole) : sole_(std::move(sole)) {}

   private:
    std::shared_lock<std::shared_mutex> shared_;
    std::unique_lock<std::shared_mutex> sole_;
  };
  // Held across the engine commit of `session`'s transaction and until
  // apply_committed has run; nothing when the transaction noted nothing.
  CommitHold hold_for_commit(const morvalen_wt::Session& session);
  // Moves the notes of `session`, whose transaction has just committed,
  // into the kept counts.
  void apply_committed(const morvalen_wt::Session& session);

  // The kept count of (db, coll) when it is known.
  std::optional<uint64_t> cached(std::string_view db, std::string_view coll);

  // Every record of (db, coll) as committed, read outside any transaction
  // in `session`: the kept count, or a count in one snapshot that is then
  // kept. The snapshot is shared by up to four sessions (sibling sessions
  // of `session`) that walk record-id ranges of a large collection at once.
  std::expected<uint64_t, StorageError> count_all(morvalen_wt::Session& session,
                                                  std::string_view db, std::string_view coll);

  // Builds the count of (db, coll): `fix_snapshot` runs while no commit
  // with notes can happen and must pin the snapshot `count_snapshot` then
  // reads. The count is kept when nothing spoiled it meanwhile. Returns
  // the count as of now.
  template <typename Error>
  std::expected<uint64_t, Error> rebuild(
      std::string_view db, std::string_view coll,
      const std::function<std::expected<void, Error>()>& fix_snapshot,
      const std::function<std::expected<uint64_t, Error>()>& count_snapshot) {
    uint64_t ticket = 0;
    {
      std::unique_lock commits = lock_commits();
      if (auto r = fix_snapshot(); !r) return std::unexpected(std::move(r.error()));
      ticket = start_build(db, coll);
    }
    auto n = count_snapshot();
    if (!n) {
      finish_build(db, coll, ticket, std::nullopt);
      return n;
    }
    return finish_build(db, coll, ticket, *n);
  }

  // Where the sequence of committed namespace removals (drops, renames
  // away) stands now. Read before a
  // transaction begins, so a reset committed after its snapshot is later
  // in the sequence.
  uint64_t reset_mark() const;
  // Whether a namespace in which `session`'s open transaction inserted or
  // removed documents left the catalog after `mark` and after the
  // transaction's first write there. Such a transaction must not
  // commit: the removal's purge could not see its uncommitted rows, which
  // would outlive the collection and reappear in one created under the
  // same name. Call while holding the transaction's commit hold, so that no
  // reset commits between this check and the engine commit.
  bool changed_namespace_reset_since(const morvalen_wt::Session& session, uint64_t mark);

  // How many counts were built by reading their collection (tests).
  uint64_t builds() const { return builds_.load(); }
  // Forgets every kept count (tests, and a store closing).
  void clear();

 private:
  struct Entry {
    bool known = false;
    uint64_t count = 0;
    uint64_t untracked = 0;
    // A build in progress: the notes committed since its snapshot.
    uint64_t build_ticket = 0;
    int64_t build_delta = 0;
    bool build_spoiled = false;
  };
  using Key = std::pair<std::string, std::string>;

  // The commit lock taken exclusively. Commits hold it shared, often
  // overlapping one another: `gate_` keeps new ones out while an exclusive
  // taker waits, so a creation or a build is not starved.
  std::unique_lock<std::shared_mutex> lock_commits();

  uint64_t start_build(std::string_view db, std::string_view coll);
  // Moves the reset sequence for (db, coll); under mu_, in a commit that
  // holds the commit lock exclusively.
  void record_reset(std::string_view db, std::string_view coll);
  uint64_t finish_build(std::string_view db, std::string_view coll, uint64_t ticket,
                        std::optional<uint64_t> counted);

  std::mutex gate_;
  std::shared_mutex commit_mu_;
  std::mutex mu_;
  std::map<Key, Entry, std::less<>> entries_;
  uint64_t next_ticket_ = 1;
  std::atomic<uint64_t> builds_{0};
  // Where each namespace's last removal stands in the removal sequence
  // (under mu_). A namespace missing from the map was last reset at or
  // before `resets_floor_`: the map is emptied when it grows past a bound,
  // which only makes transactions begun before that answer yes.
  std::map<Key, uint64_t, std::less<>> last_reset_;
  uint64_t resets_floor_ = 0;
};

}  // namespace morvalen_storage
