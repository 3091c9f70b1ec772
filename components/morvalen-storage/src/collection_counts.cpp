#include "morvalen_storage/collection_counts.h"

#include <atomic>
#include <unordered_map>
#include <vector>

namespace morvalen_storage {

namespace {

struct Note {
  std::string db;
  std::string coll;
  int64_t delta = 0;
  bool reset = false;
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

// Moved by every change made outside a transaction; a count built under
// another value is unknown.
std::atomic<uint64_t> g_untracked{0};

void note(const morvalen_wt::Session& session, std::string_view db, std::string_view coll,
          int64_t delta, bool reset) {
  if (!session.in_transaction()) {
    g_untracked.fetch_add(1);
    return;
  }
  NoteBook& book = note_book();
  std::lock_guard lock(book.mu);
  std::vector<Note>& list = book.notes[&session];
  // Writes come in runs on one collection: fold a run into one note.
  if (!list.empty() && list.back().db == db && list.back().coll == coll) {
    list.back().delta += delta;
    list.back().reset = list.back().reset || reset;
    return;
  }
  list.push_back({std::string(db), std::string(coll), delta, reset});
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

}  // namespace

void note_count_change(const morvalen_wt::Session& session, std::string_view db,
                       std::string_view coll, int64_t delta) {
  note(session, db, coll, delta, false);
}

void note_count_reset(const morvalen_wt::Session& session, std::string_view db,
                      std::string_view coll) {
  note(session, db, coll, 0, true);
}

void drop_count_notes(const morvalen_wt::Session& session) { (void)take_notes(session); }

bool has_count_notes(const morvalen_wt::Session& session) {
  NoteBook& book = note_book();
  std::lock_guard lock(book.mu);
  return book.notes.contains(&session);
}

void CollectionCounts::apply_committed(const morvalen_wt::Session& session) {
  std::vector<Note> notes = take_notes(session);
  if (notes.empty()) return;
  std::lock_guard lock(mu_);
  for (const Note& n : notes) {
    auto it = entries_.find(Key(n.db, n.coll));
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (n.reset) {
      e.known = false;
      e.build_spoiled = true;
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

std::optional<uint64_t> CollectionCounts::cached(std::string_view db, std::string_view coll,
                                                 uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(db, coll));
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (!e.known || e.epoch != epoch || e.untracked != g_untracked.load()) return std::nullopt;
  return e.count;
}

uint64_t CollectionCounts::start_build(std::string_view db, std::string_view coll, uint64_t epoch) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[Key(db, coll)];
  // A build already running keeps going, but only the newest may keep
  // its result.
  e.known = false;
  e.epoch = epoch;
  e.untracked = g_untracked.load();
  e.build_ticket = next_ticket_++;
  e.build_delta = 0;
  e.build_spoiled = false;
  return e.build_ticket;
}

uint64_t CollectionCounts::finish_build(std::string_view db, std::string_view coll, uint64_t ticket,
                                        std::optional<uint64_t> counted, bool keep) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(db, coll));
  if (it == entries_.end() || it->second.build_ticket != ticket) {
    return counted.value_or(0);
  }
  Entry& e = it->second;
  e.build_ticket = 0;
  if (!counted) return 0;
  const int64_t now = static_cast<int64_t>(*counted) + e.build_delta;
  if (now < 0 || e.build_spoiled || !keep || e.untracked != g_untracked.load()) {
    e.known = false;
    return *counted;
  }
  e.known = true;
  e.count = static_cast<uint64_t>(now);
  return e.count;
}

void CollectionCounts::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace morvalen_storage
