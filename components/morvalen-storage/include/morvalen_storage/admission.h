// Write admission: a counting limit on the write operations that run at
// once. A thread holds at most one ticket; a write started inside another
// write on the same thread takes none, so it never waits for its own.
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

 private:
  friend class Ticket;
  void release();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  uint64_t in_use_ = 0;
  const uint64_t limit_;
};

}  // namespace morvalen_storage::admission
