#include "morvalen_storage/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace morvalen_storage::admission {
namespace {

// A writer thread that takes a ticket and holds it until told to return it.
class Writer {
 public:
  explicit Writer(Tickets& tickets)
      : thread_([this, &tickets] {
          auto ticket = tickets.acquire();
          admitted_ = true;
          admitted_signal_.set_value();
          release_.get_future().wait();
        }) {}
  ~Writer() {
    if (!released_) release();
    thread_.join();
  }
  void wait_admitted() { admitted_future_.wait(); }
  bool admitted() const { return admitted_; }
  void release() {
    released_ = true;
    release_.set_value();
  }

 private:
  std::atomic<bool> admitted_{false};
  bool released_ = false;
  std::promise<void> admitted_signal_;
  std::future<void> admitted_future_ = admitted_signal_.get_future();
  std::promise<void> release_;
  std::thread thread_;
};

TEST(TicketsTest, ThirdWriterWaitsUntilOneReturns) {
  Tickets tickets(2);
  Writer first(tickets), second(tickets);
  first.wait_admitted();
  second.wait_admitted();
  EXPECT_EQ(tickets.in_use(), 2u);

  Writer third(tickets);
  // Waiting cannot be observed directly; give the third writer ample time
  // to get (wrongly) admitted before checking that it has not been.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third.admitted());
  EXPECT_EQ(tickets.in_use(), 2u);

  first.release();
  third.wait_admitted();
  EXPECT_TRUE(third.admitted());
  second.release();
  third.release();
}

// Without a limit nobody waits, but the writes are still counted so that a
// pause can wait for them.
TEST(TicketsTest, LimitZeroNeverWaits) {
  Tickets tickets(0);
  Writer a(tickets), b(tickets), c(tickets);
  a.wait_admitted();
  b.wait_admitted();
  c.wait_admitted();
  EXPECT_EQ(tickets.in_use(), 3u);
  EXPECT_FALSE(HOLDING);
}

// A pause waits for the running writes and holds new ones until it ends.
TEST(TicketsTest, PauseDrainsAndHoldsWriters) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{4}}) {
    SCOPED_TRACE(limit);
    Tickets tickets(limit);
    auto running = std::make_unique<Writer>(tickets);
    running->wait_admitted();
    std::atomic<bool> paused{false};
    std::promise<void> resume;
    std::thread pauser([&] {
      auto pause = tickets.pause(std::chrono::seconds(60));
      paused = true;
      resume.get_future().wait();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(paused.load());  // the running write has not ended
    running->release();
    running.reset();
    while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Writer held(tickets);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(held.admitted());
    resume.set_value();
    held.wait_admitted();
    pauser.join();
  }
}

// A write started inside another write on the same thread takes no second
// ticket, so it can never wait for its own.
TEST(TicketsTest, NestedAcquireOnOneThreadIsFree) {
  Tickets tickets(1);
  {
    auto outer = tickets.acquire();
    ASSERT_TRUE(outer.has_value());
    EXPECT_TRUE(HOLDING);
    auto inner = tickets.acquire();
    EXPECT_FALSE(inner.has_value());
    EXPECT_EQ(tickets.in_use(), 1u);
  }
  EXPECT_FALSE(HOLDING);
  EXPECT_EQ(tickets.in_use(), 0u);
  auto again = tickets.acquire();
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace morvalen_storage::admission

namespace morvalen_storage::admission {
namespace {

// An open transaction holds a pause off, but not the writers: while the
// pause waits for it, writes and new transactions go on. One that stays
// open makes the pause give up with nothing held.
TEST(TicketsTest, PauseWaitsForOpenTransactionsWithoutHoldingWriters) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{4}}) {
    SCOPED_TRACE(limit);
    Tickets tickets(limit);
    auto open = tickets.open_txn();
    EXPECT_EQ(tickets.open_txns(), 1);
    EXPECT_FALSE(tickets.pause(std::chrono::milliseconds(30)));
    EXPECT_TRUE(tickets.acquire().has_value());  // nothing stays held

    std::atomic<bool> paused{false};
    std::promise<void> resume;
    std::thread pauser([&] {
      auto pause = tickets.pause(std::chrono::seconds(60));
      paused = pause.has_value();
      resume.get_future().wait();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(paused.load());
    // Writes and new transactions begun now are not held by the wait.
    {
      Writer writer(tickets);
      writer.wait_admitted();
      auto late = tickets.open_txn();
      EXPECT_EQ(tickets.open_txns(), 2);
    }
    EXPECT_FALSE(paused.load());
    open.end();
    while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Once the gate is closed, new writers and transactions wait for it.
    Writer held(tickets);
    std::atomic<bool> second_open{false};
    std::thread later([&] {
      auto mark = tickets.open_txn();
      second_open = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(held.admitted());
    EXPECT_FALSE(second_open.load());
    resume.set_value();
    pauser.join();
    held.wait_admitted();
    later.join();
    EXPECT_TRUE(second_open.load());
    EXPECT_EQ(tickets.open_txns(), 0);
  }
}

// A transaction opened while the pause waited for an older one, and still
// open when the gate would close, sends the pause back to waiting with the
// gate open; it succeeds once that one ends too.
TEST(TicketsTest, PauseWaitsAgainForTransactionsOpenedMeanwhile) {
  Tickets tickets(0);
  auto first = tickets.open_txn();
  std::atomic<bool> paused{false};
  std::promise<void> resume;
  std::thread pauser([&] {
    auto pause = tickets.pause(std::chrono::seconds(60));
    paused = pause.has_value();
    resume.get_future().wait();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto second = tickets.open_txn();
  first.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(paused.load());
  {
    Writer writer(tickets);  // the gate is open again
    writer.wait_admitted();
  }
  second.end();
  while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  resume.set_value();
  pauser.join();
}

}  // namespace
}  // namespace morvalen_storage::admission
