// Write admission: a counting limit on the write operations that run at
// once. A thread holds at most one ticket; a write started inside another
// write on the same thread takes none, so it never waits for its own.
// A pause holds every new write and every new user transaction at the gate
// and waits for the running writes and the open user transactions to end,
// so a copy of the store sees no write and no transaction half done.
// Statements and commits of transactions opened before the pause still
// pass, so those transactions can end.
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

// One open user transaction, counted until end() or destruction. It may
// outlive its Tickets (the count is shared).
class TxnMark {
 public:
  TxnMark() = default;
  TxnMark(TxnMark&& other) noexcept : count_(std::move(other.count_)) {}
  TxnMark& operator=(TxnMark&& other) noexcept {
    end();
    count_ = std::move(other.count_);
    return *this;
  }
  TxnMark(const TxnMark&) = delete;
  TxnMark& operator=(const TxnMark&) = delete;
  ~TxnMark() { end(); }
  void end() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
  }

 private:
  friend class Tickets;
  explicit TxnMark(std::shared_ptr<std::atomic<int64_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<int64_t>> count_;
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
  int64_t open_txns() const { return open_txns_->load(); }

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
  // None, with nothing held any more, when user transactions are still
  // open after `txn_wait`; running writes are always waited for.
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
  std::shared_ptr<std::atomic<int64_t>> open_txns_ = std::make_shared<std::atomic<int64_t>>(0);
  const uint64_t limit_;
};

}  // namespace morvalen_storage::admission
