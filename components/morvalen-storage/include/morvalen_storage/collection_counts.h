// Document counts kept per collection, so that a count of every document
// answers without reading the collection.
//
// A count is exact for committed data or it is not kept at all: the first
// count of a collection after the store opens (or after anything the
// counts cannot follow, such as a drop or a rename) reads the collection in
// one snapshot, and from then on every committed insert and delete moves
// it. Nothing is written to disk, so a crash or a restart leaves nothing to
// recover: the next count reads the collection again.
//
// How writes reach the counts: the functions that add and remove a
// document's natural-order row note +1 / -1 against the engine session
// that made the change, and a purge of a namespace's documents notes a
// reset. The notes wait with the session's open transaction; its commit
// applies them (under a shared lock that a count being rebuilt takes
// exclusively while it fixes its snapshot), its rollback drops them. So a
// rebuilt count is its snapshot's count plus every note committed after
// that snapshot, and no commit is counted twice or missed.
//
// Thread-safe.
#pragma once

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

#include "morvalen_wt/session.h"

namespace morvalen_storage {

// Notes a change of (db, coll)'s document count made in `session`'s open
// transaction. A change made outside any transaction (which the engine
// commits at once) cannot be matched to a commit, so it makes every kept
// count of every store unknown instead.
void note_count_change(const morvalen_wt::Session& session, std::string_view db,
                       std::string_view coll, int64_t delta);
// Notes that (db, coll) lost documents in bulk: its kept count goes when
// the session's transaction commits.
void note_count_reset(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll);
// Forgets what `session` noted (its transaction rolled back, or a new one
// begins and finds notes that no commit took).
void drop_count_notes(const morvalen_wt::Session& session);
bool has_count_notes(const morvalen_wt::Session& session);

class CollectionCounts {
 public:
  CollectionCounts() = default;
  CollectionCounts(const CollectionCounts&) = delete;
  CollectionCounts& operator=(const CollectionCounts&) = delete;

  // Held across the engine commit of a transaction with notes, and until
  // apply_committed has run.
  std::shared_lock<std::shared_mutex> hold_for_commit() {
    return std::shared_lock<std::shared_mutex>(commit_mu_);
  }
  // Moves the notes of `session`, whose transaction has just committed,
  // into the kept counts.
  void apply_committed(const morvalen_wt::Session& session);

  // The kept count of (db, coll) when it is known and was built under
  // `epoch` (the store's DDL epoch, which every drop and rename moves).
  std::optional<uint64_t> cached(std::string_view db, std::string_view coll, uint64_t epoch);

  // Builds the count of (db, coll): `fix_snapshot` runs while no commit
  // with notes can happen and must pin the snapshot `count_snapshot` then
  // reads. The count is kept when nothing spoiled it meanwhile and
  // `epoch_after` still equals `epoch`. Returns the count as of now.
  template <typename Error>
  std::expected<uint64_t, Error> rebuild(
      std::string_view db, std::string_view coll, uint64_t epoch,
      const std::function<std::expected<void, Error>()>& fix_snapshot,
      const std::function<std::expected<uint64_t, Error>()>& count_snapshot,
      const std::function<uint64_t()>& epoch_after) {
    uint64_t ticket = 0;
    {
      std::unique_lock commits(commit_mu_);
      if (auto r = fix_snapshot(); !r) return std::unexpected(std::move(r.error()));
      ticket = start_build(db, coll, epoch);
    }
    auto n = count_snapshot();
    if (!n) {
      finish_build(db, coll, ticket, std::nullopt, false);
      return n;
    }
    return finish_build(db, coll, ticket, *n, epoch_after() == epoch);
  }

  // Forgets every kept count (tests, and a store closing).
  void clear();

 private:
  struct Entry {
    bool known = false;
    uint64_t count = 0;
    uint64_t epoch = 0;
    uint64_t untracked = 0;
    // A build in progress: the notes committed since its snapshot.
    uint64_t build_ticket = 0;
    int64_t build_delta = 0;
    bool build_spoiled = false;
  };
  using Key = std::pair<std::string, std::string>;

  uint64_t start_build(std::string_view db, std::string_view coll, uint64_t epoch);
  uint64_t finish_build(std::string_view db, std::string_view coll, uint64_t ticket,
                        std::optional<uint64_t> counted, bool keep);

  std::shared_mutex commit_mu_;
  std::mutex mu_;
  std::map<Key, Entry, std::less<>> entries_;
  uint64_t next_ticket_ = 1;
};

}  // namespace morvalen_storage
