#include "morvalen_storage/collection_counts.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "morvalen_storage/packed_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"

namespace morvalen_storage {

namespace {

enum class NoteKind { kChange, kReset, kCreated };

struct Note {
  std::string db;
  std::string coll;
  int64_t delta = 0;
  NoteKind kind = NoteKind::kChange;
  // The namespace left the catalog in this transaction (a drop, a rename
  // away): transactions that wrote into it must not commit after this one.
  bool removed = false;
  // Where the removal sequence stood at the run's first write: a removal
  // committed later could not see what this transaction wrote.
  uint64_t written_at = 0;
};

// The notes of every session with an open transaction that changed a
// count. Keyed by the session object, which stays put for the life of a
// transaction (a user transaction keeps its session on the heap).
struct NoteBook {
  std::mutex mu;
  std::unordered_map<const morvalen_wt::Session*, std::vector<Note>> notes;
};

NoteBook& note_book() {
  static NoteBook book;
  return book;
}

// The sequence of committed namespace removals, shared by every store.
std::atomic<uint64_t> g_removals{0};

// Moved by every change made outside a transaction; a count built under
// another value is unknown.
std::atomic<uint64_t> g_untracked{0};

void note(const morvalen_wt::Session& session, std::string_view db, std::string_view coll,
          int64_t delta, NoteKind kind, bool removed = false) {
  if (!session.in_transaction()) {
    // A registration changes no record; any other change is untracked.
    if (kind != NoteKind::kCreated) g_untracked.fetch_add(1);
    return;
  }
  NoteBook& book = note_book();
  std::lock_guard lock(book.mu);
  std::vector<Note>& list = book.notes[&session];
  // Writes come in runs on one collection: fold a run into one note. A
  // reset or a creation sets the count whatever came before it in the run,
  // and the changes after it add to it.
  if (!list.empty() && list.back().db == db && list.back().coll == coll) {
    Note& last = list.back();
    last.removed = last.removed || removed;
    if (kind == NoteKind::kChange) {
      last.delta += delta;
    } else {
      last.delta = 0;
      last.kind = kind;
    }
    return;
  }
  list.push_back({std::string(db), std::string(coll), delta, kind, removed,
                  g_removals.load(std::memory_order_acquire)});
}

std::vector<Note> take_notes(const morvalen_wt::Session& session) {
  NoteBook& book = note_book();
  std::lock_guard lock(book.mu);
  auto it = book.notes.find(&session);
  if (it == book.notes.end()) return {};
  std::vector<Note> out = std::move(it->second);
  book.notes.erase(it);
  return out;
}

// Whether `session` has notes (first) and whether one creates a count or
// resets a namespace (either needs the commit lock to itself).
std::pair<bool, bool> notes_held(const morvalen_wt::Session& session) {
  NoteBook& book = note_book();
  std::lock_guard lock(book.mu);
  auto it = book.notes.find(&session);
  if (it == book.notes.end()) return {false, false};
  const bool sole = std::ranges::any_of(
      it->second, [](const Note& n) { return n.kind != NoteKind::kChange; });
  return {true, sole};
}

// Whether `session` sees any record under (db, coll).
std::expected<bool, StorageError> holds_records(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll) {
  auto cursor = session.open_cursor(doc_table_for(db, coll));
  if (!cursor) {
    if (cursor.error().code == morvalen_wt::kNoEntry) return false;
    return wt_failure(std::move(cursor.error()));
  }
  cursor->set_key_ssq(db, coll, std::numeric_limits<int64_t>::min());
  auto found = cursor->seek_at_or_after();
  if (!found) return wt_failure(std::move(found.error()));
  if (!*found) return false;
  auto key = cursor->view_key_ssq();
  if (!key) return wt_failure(std::move(key.error()));
  return std::get<0>(*key) == db && std::get<1>(*key) == coll;
}

// ---- The parallel walk of a rebuild ---------------------------------------

// One record-id range of a count, [from, end), walked by a raw cursor in a
// session of its own whose snapshot is the build's.
struct Part {
  morvalen_wt::Session* session = nullptr;
  int64_t from = std::numeric_limits<int64_t>::min();
  std::optional<std::string> end;  // packed key; none: to the collection's end
  morvalen_wt::Cursor cursor;
  bool found = false;
  std::optional<std::expected<uint64_t, StorageError>> result;
};

std::expected<uint64_t, StorageError> walk_part(Part& part, std::string_view prefix) {
  uint64_t n = 0;
  for (bool more = part.found; more;) {
    auto key = part.cursor.view_key_raw();
    if (!key) return wt_failure(std::move(key.error()));
    if (!key->starts_with(prefix) || (part.end && *key >= std::string_view(*part.end))) break;
    ++n;
    auto next = part.cursor.next();
    if (!next) return wt_failure(std::move(next.error()));
    more = *next;
  }
  return n;
}

}  // namespace

void note_count_change(const morvalen_wt::Session& session, std::string_view db,
                       std::string_view coll, int64_t delta) {
  note(session, db, coll, delta, NoteKind::kChange);
}

void note_count_reset(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll) {
  note(session, db, coll, 0, NoteKind::kReset);
}

void note_namespace_removed(const morvalen_wt::Session& session, std::string_view db,
                            std::string_view coll) {
  note(session, db, coll, 0, NoteKind::kReset, true);
}

std::expected<void, StorageError> note_count_created(morvalen_wt::Session& session,
                                                     std::string_view db, std::string_view coll) {
  if (!session.in_transaction()) return {};
  auto held = holds_records(session, db, coll);
  if (!held) return std::unexpected(std::move(held.error()));
  note(session, db, coll, 0, *held ? NoteKind::kReset : NoteKind::kCreated);
  return {};
}

void drop_count_notes(const morvalen_wt::Session& session) { (void)take_notes(session); }

CollectionCounts::CommitHold CollectionCounts::hold_for_commit(
    const morvalen_wt::Session& session) {
  const auto [any, sole] = notes_held(session);
  if (!any) return CommitHold();
  if (sole) return CommitHold(lock_commits());
  std::lock_guard gate(gate_);
  return CommitHold(std::shared_lock<std::shared_mutex>(commit_mu_));
}

std::unique_lock<std::shared_mutex> CollectionCounts::lock_commits() {
  std::lock_guard gate(gate_);
  return std::unique_lock<std::shared_mutex>(commit_mu_);
}

void CollectionCounts::apply_committed(const morvalen_wt::Session& session) {
  std::vector<Note> notes = take_notes(session);
  if (notes.empty()) return;
  std::lock_guard lock(mu_);
  for (const Note& n : notes) {
    if (n.removed) record_reset(n.db, n.coll);
    if (n.kind == NoteKind::kCreated) {
      // The commit held the lock exclusively: every commit before it has
      // applied its notes and none after it has. A build in progress read a
      // snapshot from before the registration and gives way.
      Entry& e = entries_[Key(n.db, n.coll)];
      e = Entry{};
      e.known = n.delta >= 0;
      e.count = e.known ? static_cast<uint64_t>(n.delta) : 0;
      e.untracked = g_untracked.load();
      continue;
    }
    auto it = entries_.find(Key(n.db, n.coll));
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (n.kind == NoteKind::kReset) {
      // Nothing is left to keep unless a build must learn it was spoiled.
      if (e.build_ticket == 0) {
        entries_.erase(it);
      } else {
        e.known = false;
        e.build_spoiled = true;
      }
      continue;
    }
    if (e.known) {
      const int64_t next = static_cast<int64_t>(e.count) + n.delta;
      // A count cannot go below zero; one that would has lost track.
      if (next < 0) {
        e.known = false;
      } else {
        e.count = static_cast<uint64_t>(next);
      }
    }
    if (e.build_ticket != 0) e.build_delta += n.delta;
  }
}

std::optional<uint64_t> CollectionCounts::cached(std::string_view db, std::string_view coll) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(db, coll));
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (!e.known || e.untracked != g_untracked.load()) return std::nullopt;
  return e.count;
}

std::expected<uint64_t, StorageError> CollectionCounts::count_all(morvalen_wt::Session& session,
                                                                  std::string_view db,
                                                                  std::string_view coll) {
  if (auto n = cached(db, coll)) return *n;
  auto keys = coll_key_packer(db, coll);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto span = record_id_bounds(session, db, coll);
  if (!span) return std::unexpected(std::move(span.error()));
  const size_t wanted =
      *span ? split_points((*span)->first, (*span)->second, kCountPartIds).size() : 1;

  // Sessions first, so the parts' pointers to them stay put.
  std::vector<morvalen_wt::Session> siblings;
  siblings.reserve(wanted - 1);
  for (size_t i = 1; i < wanted; ++i) {
    auto sibling = session.open_sibling();
    // Fewer sessions, fewer parts.
    if (!sibling) break;
    siblings.push_back(std::move(*sibling));
  }
  std::vector<Part> parts(siblings.size() + 1);
  parts[0].session = &session;
  if (parts.size() > 1) {
    const auto [first, last] = **span;
    const uint64_t step = (static_cast<uint64_t>(last - first) + 1) / parts.size();
    for (size_t i = 1; i < parts.size(); ++i) {
      parts[i].session = &siblings[i - 1];
      parts[i].from = first + static_cast<int64_t>(step * i);
      parts[i - 1].end = std::string(keys->ssq(parts[i].from));
    }
  }
  // Cursors go before their transactions end, and every transaction ends.
  struct Ended {
    std::vector<Part>& parts;
    ~Ended() {
      for (Part& p : parts) {
        p.cursor = morvalen_wt::Cursor();
        if (p.session->in_transaction()) (void)p.session->rollback_transaction();
      }
    }
  } ended{parts};

  const std::string table = doc_table_for(db, coll);
  auto fix = [&]() -> std::expected<void, StorageError> {
    for (Part& p : parts) {
      if (auto r = p.session->begin_transaction(); !r) return wt_failure(std::move(r.error()));
      auto c = p.session->open_cursor(table, kRawCursorConfig);
      if (!c) {
        if (c.error().code == morvalen_wt::kNoEntry) continue;
        return wt_failure(std::move(c.error()));
      }
      p.cursor = std::move(*c);
      // The engine takes a transaction's snapshot at its first read.
      p.cursor.set_key_raw(keys->ssq(p.from));
      auto found = p.cursor.seek_at_or_after();
      if (!found) return wt_failure(std::move(found.error()));
      p.found = *found;
    }
    return {};
  };
  auto count = [&]() -> std::expected<uint64_t, StorageError> {
    const std::string prefix(keys->prefix());
    // The extra threads come from the split walks' budget, so rebuilds and
    // split counts together never run more than it allows.
    run_split_parts(parts.size(),
                    [&](size_t i) { parts[i].result = walk_part(parts[i], prefix); });
    uint64_t n = 0;
    for (Part& p : parts) {
      if (!*p.result) return std::unexpected(std::move(p.result->error()));
      n += **p.result;
    }
    return n;
  };
  return rebuild<StorageError>(db, coll, fix, count);
}

uint64_t CollectionCounts::start_build(std::string_view db, std::string_view coll) {
  builds_.fetch_add(1);
  std::lock_guard lock(mu_);
  Entry& e = entries_[Key(db, coll)];
  // A build already running keeps going, but only the newest may keep
  // its result.
  e.known = false;
  e.untracked = g_untracked.load();
  e.build_ticket = next_ticket_++;
  e.build_delta = 0;
  e.build_spoiled = false;
  return e.build_ticket;
}

uint64_t CollectionCounts::finish_build(std::string_view db, std::string_view coll, uint64_t ticket,
                                        std::optional<uint64_t> counted) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(db, coll));
  if (it == entries_.end() || it->second.build_ticket != ticket) {
    return counted.value_or(0);
  }
  Entry& e = it->second;
  e.build_ticket = 0;
  if (!counted) return 0;
  const int64_t now = static_cast<int64_t>(*counted) + e.build_delta;
  if (now < 0 || e.build_spoiled || e.untracked != g_untracked.load()) {
    e.known = false;
    return *counted;
  }
  e.known = true;
  e.count = static_cast<uint64_t>(now);
  return e.count;
}

void CollectionCounts::record_reset(std::string_view db, std::string_view coll) {
  // Bounded: past this many namespaces the map starts over, and the floor
  // answers for every namespace it forgot.
  constexpr size_t kMaxKeptResets = 4096;
  if (last_reset_.size() >= kMaxKeptResets) {
    last_reset_.clear();
    resets_floor_ = g_removals.load();
  }
  // Commits that remove a namespace hold the commit lock exclusively, so
  // they move the sequence one at a time.
  const uint64_t seq = g_removals.load() + 1;
  last_reset_[Key(db, coll)] = seq;
  g_removals.store(seq, std::memory_order_release);
}

uint64_t CollectionCounts::reset_mark() const {
  return g_removals.load(std::memory_order_acquire);
}

bool CollectionCounts::changed_namespace_reset_since(const morvalen_wt::Session& session,
                                                     uint64_t mark) {
  if (g_removals.load(std::memory_order_acquire) == mark) return false;
  std::vector<std::pair<Key, uint64_t>> changed;
  {
    NoteBook& book = note_book();
    std::lock_guard lock(book.mu);
    auto it = book.notes.find(&session);
    if (it == book.notes.end()) return false;
    // A namespace the transaction reset or created itself is its own to
    // fill; only inserts and removals into a namespace it found matter.
    for (const Note& n : it->second)
      if (n.kind == NoteKind::kChange) changed.emplace_back(Key(n.db, n.coll), n.written_at);
  }
  if (changed.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& [k, written_at] : changed) {
    auto it = last_reset_.find(k);
    const uint64_t last = it == last_reset_.end() ? resets_floor_ : it->second;
    // Writes made after the removal went into what the transaction saw
    // then, which the removal's purge did not have to reach.
    if (last > std::max(mark, written_at)) return true;
  }
  return false;
}

void CollectionCounts::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace morvalen_storage
