// Write admission: a counting limit on the write operations that run at
// once. A thread holds at most one ticket; a write started inside another
// write on the same thread takes none, so it never waits for its own.
// A pause first waits for the open user transactions to end while writes
// go on, then holds every new write and every new user transaction at the
// gate and waits for the running writes, so a copy of the store sees no
// write and no transaction half done. Statements and commits of
// transactions opened before the gate closed still pass, so those
// transactions can end.
//
// Without a limit a write costs two atomic operations; the gate's mutex is
// taken only while a pause is pending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace morvalen_storage::admission {

// Whether this thread holds a write ticket.
extern thread_local bool HOLDING;

class Tickets;

// One admitted write. Releasing it (on the thread that acquired it) returns
// the ticket and wakes one waiting writer.
class Ticket {
 public:
  Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

 private:
  friend class Tickets;
  explicit Ticket(Tickets* owner) : owner_(owner) {}
  Tickets* owner_;
};

// The open user transactions, each under the number it opened with, so
// that a pause can tell those open when it began from later ones.
class TxnBook {
 public:
  uint64_t open() {
    std::lock_guard lock(mu_);
    const uint64_t n = next_++;
    open_.insert(n);
    return n;
  }
  void close(uint64_t n) {
    std::lock_guard lock(mu_);
    open_.erase(n);
  }
  int64_t count() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(open_.size());
  }
  // The number the next transaction will open with.
  uint64_t next() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  // Whether a transaction that opened before `boundary` is still open.
  bool any_below(uint64_t boundary) const {
    std::lock_guard lock(mu_);
    return !open_.empty() && *open_.begin() < boundary;
  }

 private:
  mutable std::mutex mu_;
  std::set<uint64_t> open_;
  uint64_t next_ = 0;
};

// One open user transaction, counted until end() or destruction. It may
// outlive its Tickets (the book is shared).
class TxnMark {
 public:
  TxnMark() = default;
  TxnMark(TxnMark&& other) noexcept : book_(std::move(other.book_)), number_(other.number_) {}
  TxnMark& operator=(TxnMark&& other) noexcept {
    end();
    book_ = std::move(other.book_);
    number_ = other.number_;
    return *this;
  }
  TxnMark(const TxnMark&) = delete;
  TxnMark& operator=(const TxnMark&) = delete;
  ~TxnMark() { end(); }
  void end() {
    if (book_) std::exchange(book_, nullptr)->close(number_);
  }

 private:
  friend class Tickets;
  TxnMark(std::shared_ptr<TxnBook> book, uint64_t number)
      : book_(std::move(book)), number_(number) {}
  std::shared_ptr<TxnBook> book_;
  uint64_t number_ = 0;
};

// Thread-safe. Must outlive its tickets.
class Tickets {
 public:
  // 0 means unlimited: nobody waits except behind a pause.
  explicit Tickets(uint64_t limit) : limit_(limit) {}
  Tickets(const Tickets&) = delete;
  Tickets& operator=(const Tickets&) = delete;

  // Waits (without a time limit) until a ticket is free. None when this
  // thread already holds a ticket.
  std::optional<Ticket> acquire();

  // Counts a user transaction as open from its first statement to its end;
  // waits while a pause is pending (unless this thread holds a ticket).
  TxnMark open_txn();

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const { return in_use_.load(); }
  int64_t open_txns() const { return txns_->count(); }

  // Held writes resume when the returned guard ends. Pauses run one at a
  // time; the pausing thread must hold no ticket.
  class Pause {
   public:
    explicit Pause(Tickets& owner) : owner_(&owner) {}
    Pause(Pause&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Pause& operator=(Pause&&) = delete;
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    ~Pause() {
      if (owner_ != nullptr) owner_->resume();
    }

   private:
    Tickets* owner_;
  };
  // Waits, within `txn_wait`, for the user transactions open when it was
  // called to end, with writers and new transactions running on meanwhile;
  // then holds the gate and waits for the running writes. Transactions that
  // opened in between send it back to waiting with the gate open, so
  // writers are held only while the writes in flight finish. None, with
  // nothing held, when transactions are still open after `txn_wait`.
  std::optional<Pause> pause(std::chrono::milliseconds txn_wait);

 private:
  friend class Ticket;
  void release();
  void resume();
  // Whether this thread may pass a pending pause: it runs a statement of
  // a transaction opened before it.
  static bool in_open_txn();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable drained_;
  std::mutex pause_mu_;  // one pause at a time
  std::atomic<uint64_t> in_use_{0};
  std::atomic<bool> paused_{false};
  std::shared_ptr<TxnBook> txns_ = std::make_shared<TxnBook>();
  const uint64_t limit_;
};

}  // namespace morvalen_storage::admission
