// Write admission: a counting limit on the write operations that run at
// once. A thread holds at most one ticket; a write started inside another
// write on the same thread takes none, so it never waits for its own.
// A pause holds every new write at the gate and waits for those running to
// end, so a copy of the store sees no write half done.
#pragma once

#include <condition_variable>
#include <cstdint>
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

// Thread-safe. Must outlive its tickets.
class Tickets {
 public:
  // 0 means unlimited: nothing is counted and nobody waits.
  explicit Tickets(uint64_t limit) : limit_(limit) {}
  Tickets(const Tickets&) = delete;
  Tickets& operator=(const Tickets&) = delete;

  // Waits (without a time limit) until a ticket is free. None when the limit
  // is 0 or this thread already holds a ticket.
  std::optional<Ticket> acquire();

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;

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
  Pause pause();

 private:
  friend class Ticket;
  void release();
  void resume();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable drained_;
  std::mutex pause_mu_;  // one pause at a time
  uint64_t in_use_ = 0;
  bool paused_ = false;
  const uint64_t limit_;
};

}  // namespace morvalen_storage::admission
