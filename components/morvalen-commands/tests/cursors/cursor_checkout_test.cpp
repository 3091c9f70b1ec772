// A getMore reading a cursor's stream holds no lock over the cursor table:
// other cursors are served meanwhile, the same cursor refuses a second
// reader, and a kill during the read ends the cursor.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "morvalen_commands/cursors.h"

namespace morvalen_commands::cursors {
namespace {

using morvalen_core::spill::DocStream;

// A stream of `count` one-letter documents whose reads wait until released
// while `held` is set; it records when it is destroyed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool inside = false;
  bool destroyed = false;

  void wait_inside() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
};

class GatedStream final : public DocStream {
 public:
  GatedStream(Gate& gate, int count) : gate_(gate), left_(count) {}
  ~GatedStream() override {
    std::lock_guard lock(gate_.mu);
    gate_.destroyed = true;
    gate_.cv.notify_all();
  }
  std::expected<bool, std::string> next(std::string& out) override {
    std::unique_lock lock(gate_.mu);
    gate_.inside = true;
    gate_.cv.notify_all();
    gate_.cv.wait(lock, [&] { return !gate_.held; });
    gate_.inside = false;
    if (left_ == 0) return false;
    out = std::string(1, static_cast<char>('a' + --left_ % 26));
    return true;
  }

 private:
  Gate& gate_;
  int left_;
};

// A cursor whose whole answer is a gated stream.
int64_t open_streamed(CursorRegistry& reg, Gate& gate, int count) {
  auto id = reg.register_bounded("db.c", {}, false);
  EXPECT_TRUE(id);
  EXPECT_TRUE(reg.attach_more(*id, std::make_unique<GatedStream>(gate, count)));
  return *id;
}

TEST(CursorCheckoutTest, ReadOfOneStreamHoldsUpNoOtherCursor) {
  CursorRegistry reg;
  Gate slow;
  Gate fast;
  const int64_t a = open_streamed(reg, slow, 10);
  const int64_t b = open_streamed(reg, fast, 10);
  auto plain = reg.register_bounded("db.c", {"x", "y", "z"}, false);
  ASSERT_TRUE(plain);

  {
    std::lock_guard lock(slow.mu);
    slow.held = true;
  }
  auto reading = std::async(std::launch::async,
                            [&] { return reg.next_batch(a, 4, CursorRegistry::kBatchByteLimit); });
  slow.wait_inside();
  // The table answers while `a` is inside its stream.
  auto other = reg.next_batch(b, 3, CursorRegistry::kBatchByteLimit);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->docs.size(), 3u);
  EXPECT_EQ(reg.next_batch(*plain, 2, CursorRegistry::kBatchByteLimit)->docs.size(), 2u);
  EXPECT_TRUE(reg.info(a));
  EXPECT_EQ(reg.len(), 3u);
  // A second reader of the same cursor is refused, not queued behind it.
  EXPECT_EQ(reg.next_batch(a, 4, CursorRegistry::kBatchByteLimit).error(), CursorError::in_use(a));
  slow.release();
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->docs.size(), 4u);
  EXPECT_FALSE(got->exhausted);
  // Checked back in: the rest reads on from where that read stopped.
  auto rest = reg.next_batch(a, 0, CursorRegistry::kBatchByteLimit);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->docs.size(), 6u);
  EXPECT_TRUE(rest->exhausted);
  EXPECT_TRUE(slow.destroyed);
  EXPECT_EQ(reg.info(a).error(), CursorError::not_found(a));
}

TEST(CursorCheckoutTest, KillDuringReadEndsTheCursorAndDropsItsStream) {
  CursorRegistry reg;
  Gate gate;
  const int64_t id = open_streamed(reg, gate, 10);
  {
    std::lock_guard lock(gate.mu);
    gate.held = true;
  }
  auto reading = std::async(std::launch::async,
                            [&] { return reg.next_batch(id, 4, CursorRegistry::kBatchByteLimit); });
  gate.wait_inside();
  auto killed = reg.kill({id});
  EXPECT_EQ(killed.killed, std::vector<int64_t>{id});
  EXPECT_EQ(reg.len(), 0u);
  EXPECT_FALSE(gate.destroyed);  // still being read
  gate.release();
  EXPECT_EQ(reading.get().error(), CursorError::not_found(id));
  EXPECT_TRUE(gate.destroyed);
  EXPECT_EQ(reg.next_batch(id, 4, CursorRegistry::kBatchByteLimit).error(),
            CursorError::not_found(id));
}

TEST(CursorCheckoutTest, CursorBeingReadDoesNotExpire) {
  double now = 0.0;
  CursorRegistry reg([&] { return now; }, 10.0, 10.0, 100);
  Gate gate;
  const int64_t id = open_streamed(reg, gate, 3);
  {
    std::lock_guard lock(gate.mu);
    gate.held = true;
  }
  auto reading = std::async(std::launch::async,
                            [&] { return reg.next_batch(id, 1, CursorRegistry::kBatchByteLimit); });
  gate.wait_inside();
  now = 1000.0;  // long past the idle timeout, while the read is in flight
  EXPECT_EQ(reg.len(), 1u);
  gate.release();
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->docs.size(), 1u);
  // The read refreshed it: it is still there after the sweep.
  EXPECT_EQ(reg.len(), 1u);
}

}  // namespace
}  // namespace morvalen_commands::cursors
