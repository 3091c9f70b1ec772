/*
 * Drives a CursorRegistry through its public calls and checks the documents, flags and errors that
 * come back. Bounded cursors serve an answer queued at registration, sometimes followed by an
 * attached stream; tailable cursors ask a producer for another round once their queue is empty.
 * Time is a plain double read by the registry's clock lambda, so tests cause expiry by assigning
 * to it and then making a call that sweeps. Scripted producers and streams stand behind the
 * registry and report back through pointers to test variables, which shows when a producer ran and
 * when a stream was destroyed.
 */
#include "morvalen_commands/cursors.h"

#include <gtest/gtest.h>

#include <deque>

namespace morvalen_commands::cursors {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Each document repeats a single letter chosen by its index, so its first byte tells its place in
// the queue: docs(3) gives runs of a, b and c.
std::vector<RawDoc> docs(int n, size_t size = 8) {
  std::vector<RawDoc> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(size, static_cast<char>('a' + i)));
  return out;
}

// A producer that hands out scripted rounds and records how often it ran.
class ScriptedProducer : public CursorProducer {
 public:
  // What one produce() call yields, together with the state that the other three overrides report
  // until the next call.
  struct Round {
    std::vector<RawDoc> docs;
    int64_t position = 0;
    bool invalidated = false;
    std::optional<CommandError> error;
  };
  ScriptedProducer(std::deque<Round> rounds, int* calls)
      : rounds_(std::move(rounds)), calls_(calls) {}

  // Once the script runs out, each further call returns an empty round that keeps the last
  // position but clears the invalidation and the error, like a feed with nothing new.
  std::vector<RawDoc> produce() override {
    ++*calls_;
    if (rounds_.empty()) {
      current_ = Round{{}, current_.position, false, std::nullopt};
      return {};
    }
    // The round becomes current before its documents are returned, so position(), invalidated()
    // and fatal_error() describe the batch just handed out. The documents are returned as a copy.
    current_ = std::move(rounds_.front());
    rounds_.pop_front();
    return current_.docs;
  }
  int64_t position() override { return current_.position; }
  bool invalidated() override { return current_.invalidated; }
  std::optional<CommandError> fatal_error() override { return current_.error; }

 private:
  std::deque<Round> rounds_;
  Round current_;
  int* calls_;
};

class CursorRegistryTest : public ::testing::Test {
 protected:
  // Declared before reg_ so that it is initialised before the registry receives a clock that reads
  // it.
  double now_ = 0.0;
  // Bounded cursors expire after 600 seconds idle, tailable ones after 1800, and at most 10000 may
  // be open.
  CursorRegistry reg_{[this] { return now_; }, 600.0, 1800.0, 10000};

  // Dereferences the result unchecked, so this helper and tailable() suit only registrations that
  // are expected to succeed.
  int64_t bounded(int n, bool close_when_drained = false, std::string ns = "db.c") {
    return *reg_.register_bounded(std::move(ns), docs(n), close_when_drained);
  }
  int64_t tailable(std::deque<ScriptedProducer::Round> rounds, TailableOptions options = {},
                   std::string ns = "db.c") {
    return *reg_.register_tailable(std::move(ns),
                                   std::make_unique<ScriptedProducer>(std::move(rounds), &calls_),
                                   std::move(options));
  }
  // Shared by the producers of all cursors a test opens through tailable(), so the count runs on
  // from one cursor to the next.
  int calls_ = 0;
};

TEST(CursorErrorTest, Rendering) {
  EXPECT_EQ(CursorError::not_found(42).to_string(), "NotFound(42)");
  EXPECT_EQ(CursorError::limit_exceeded(10000).to_string(), "LimitExceeded(10000)");
  EXPECT_EQ(CursorError::mint_failed().to_string(), "MintFailed");
}

// Bounded ids are positive and odd, while tailable ids are positive with bit 32 set. The draw
// source can be replaced, which makes the edge values and collisions below repeatable.
TEST(MintIdTest, ShapesAndCollisions) {
  Entries entries;
  for (int i = 0; i < 200; ++i) {
    int64_t b = *mint_id(entries, false);
    int64_t t = *mint_id(entries, true);
    EXPECT_GT(b, 0);
    EXPECT_EQ(b & 1, 1);
    EXPECT_GT(t, 0);
    EXPECT_NE(t & (int64_t{1} << 32), 0);
  }
  // The all-ones draw gives the largest positive id; the zero draw still
  // gives a non-zero id of either shape.
  EXPECT_EQ(*mint_id(entries, false, [] { return ~uint64_t{0}; }), INT64_MAX);
  EXPECT_EQ(*mint_id(entries, false, [] { return uint64_t{0}; }), 1);
  EXPECT_EQ(*mint_id(entries, true, [] { return uint64_t{0}; }), int64_t{1} << 32);

  // Id 1 is what a zero draw gives for a bounded cursor, so a source that returns only zeros now
  // collides on each try.
  entries.emplace(1, Entry{});
  int draws = 0;
  auto always_zero = [&]() -> std::optional<uint64_t> {
    ++draws;
    return 0;
  };
  EXPECT_EQ(mint_id(entries, false, always_zero).error(), CursorError::mint_failed());
  // Minting gives up after eight colliding draws instead of looping forever.
  EXPECT_EQ(draws, 8);
  // A collision followed by a free id succeeds on the second draw.
  std::deque<uint64_t> script = {0, 4};
  auto scripted = [&]() -> std::optional<uint64_t> {
    uint64_t v = script.front();
    script.pop_front();
    return v;
  };
  // The draw 0 gives the taken id 1. The draw 4 then gives 3, which fits a shift right by one (4
  // to 2) with the lowest bit set afterwards (2 to 3).
  EXPECT_EQ(*mint_id(entries, false, scripted), 3);
  // A source that yields no value makes minting fail rather than fall back to some fixed id.
  EXPECT_FALSE(mint_id(entries, false, [] { return std::nullopt; }).has_value());
}

TEST(CursorRegistryLimitTest, TenThousandOpenCursors) {
  double now = 0.0;
  CursorRegistry reg([&] { return now; }, 600.0, 1800.0, 10000);
  // Cursors with no documents still take up a place in the table.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(reg.register_bounded("db.c", {}, false));
  auto refused = reg.register_bounded("db.c", docs(1), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "LimitExceeded(10000)");
  // The producer can be null here because the registration is refused before a batch could ask for
  // one.
  auto refused_tailable = reg.register_tailable("db.c", nullptr, TailableOptions{});
  EXPECT_EQ(refused_tailable.error(), CursorError::limit_exceeded(10000));
  // Once they are idle past the timeout, the sweep makes room first.
  now = 601.0;
  EXPECT_TRUE(reg.register_bounded("db.c", docs(1), false));
  // At 601 the 10000 older cursors have passed their 600 seconds, so only the new one is left.
  EXPECT_EQ(reg.len(), 1u);
}

// One connection holds at most a tenth of the limit; the others keep
// opening cursors, and a cursor that ends gives its place back.
TEST(CursorRegistryLimitTest, OneConnectionHoldsAFairShare) {
  double now = 0.0;
  CursorRegistry reg([&] { return now; }, 600.0, 1800.0, 30);
  std::vector<int64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(*reg.register_bounded("db.c", docs(1), false, {}, 1));
  auto refused = reg.register_bounded("db.c", docs(1), false, {}, 1);
  ASSERT_FALSE(refused);
  // The error carries the connection's share, a tenth of 30, and not the limit of the whole table.
  EXPECT_EQ(refused.error(), CursorError::limit_exceeded(3));
  TailableOptions tail;
  // Tailable and bounded cursors draw on the same share, so three bounded ones are enough to
  // refuse this.
  tail.client = 1;
  EXPECT_EQ(reg.register_tailable("db.c", nullptr, std::move(tail)).error(),
            CursorError::limit_exceeded(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reg.register_bounded("db.c", docs(1), false, {}, 2));
  // Registrations without a connection count only toward the whole limit.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(reg.register_bounded("db.c", docs(1), false));
  reg.kill({first[0]});
  EXPECT_TRUE(reg.register_bounded("db.c", docs(1), false, {}, 1));
  // Connection 1 holds 3 again after one kill and one new cursor, connection 2 holds 3, and 10
  // have no connection: 16 in all.
  EXPECT_EQ(reg.len(), 16u);
}

TEST_F(CursorRegistryTest, BoundedBatches) {
  struct Case {
    const char* name;
    int queued;
    bool close_when_drained;
    int64_t batch_size;
    size_t taken;
    bool exhausted;
  };
  // A batch filled exactly to its size does not reveal that the queue is empty, so the cursor
  // stays open unless close_when_drained is set. Coming up short, or taking everything with a size
  // of 0 or less, ends it at once.
  const Case cases[] = {
      {"exact fill stays open", 5, false, 5, 5, false},
      {"exact fill closes when drained", 5, true, 5, 5, true},
      {"short batch exhausts", 3, false, 5, 3, true},
      {"partial batch stays open", 5, false, 2, 2, false},
      {"size 0 takes all and exhausts", 5, false, 0, 5, true},
      {"negative size takes all and exhausts", 5, false, -1, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = bounded(c.queued, c.close_when_drained);
    auto batch = reg_.next_batch(id, c.batch_size, CursorRegistry::kBatchByteLimit);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->docs.size(), c.taken);
    EXPECT_EQ(batch->exhausted, c.exhausted);
    // Exhaustion removes the cursor from the table, so a later lookup has to fail.
    EXPECT_EQ(reg_.info(id).has_value(), !c.exhausted);
    if (c.taken > 0) {
      EXPECT_EQ(batch->docs[0], std::string(8, 'a'));
    }
  }
}

// A stream of `n` documents that records its own end, as a spilled sort's
// merge removes its files when it is destroyed.
class CountedStream : public morvalen_core::spill::DocStream {
 public:
  // The flag must outlive the stream, whose destructor writes to it. The default fail_at of -1
  // never matches, since next_ starts at 0 and only grows.
  CountedStream(int n, bool* gone, int fail_at = -1) : n_(n), gone_(gone), fail_at_(fail_at) {}
  ~CountedStream() override { *gone_ = true; }
  std::expected<bool, std::string> next(std::string& out) override {
    // Checked before the end of the stream and without advancing next_, so a stream with fail_at 3
    // delivers three documents and then fails on each further read.
    if (next_ == fail_at_) return std::unexpected(std::string("disk gone"));
    if (next_ == n_) return false;
    // Upper-case letters tell streamed documents from the lower-case ones that docs() makes.
    out = std::string(8, static_cast<char>('A' + next_++));
    return true;
  }

 private:
  int n_;
  int next_ = 0;
  bool* gone_;
  int fail_at_;
};

TEST_F(CursorRegistryTest, StreamedCursorsBatchAsHeldOnes) {
  // The same answer held whole, or two documents held and the rest behind
  // a stream: the same batches, and the stream ends with its cursor.
  struct Case {
    const char* name;
    int held, streamed;
    std::vector<int64_t> batch_sizes;
    std::vector<size_t> taken;
    bool exhausted_last;
  };
  // With 2 held and 5 streamed, batches of 3 are abA, BCD and E; the short third one ends the
  // cursor. With 4 streamed, the second batch fills exactly, so the end shows only in an empty
  // third one.
  const Case cases[] = {
      {"size 0 takes all", 2, 5, {0}, {7}, true},
      {"partial batches then a short one", 2, 5, {3, 3, 3}, {3, 3, 1}, true},
      {"exact fill stays open, then an empty batch", 2, 4, {3, 3, 3}, {3, 3, 0}, true},
      {"only the stream", 0, 4, {2, 2, 5}, {2, 2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the iteration while reg_ lives on, so the stream has to be destroyed before the
    // iteration ends.
    bool gone = false;
    const int64_t id = *reg_.register_bounded("db.c", docs(c.held), false);
    ASSERT_TRUE(reg_.attach_more(id, std::make_unique<CountedStream>(c.streamed, &gone)));
    std::string seen;
    for (size_t i = 0; i < c.batch_sizes.size(); ++i) {
      auto batch = reg_.next_batch(id, c.batch_sizes[i], CursorRegistry::kBatchByteLimit);
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->docs.size(), c.taken[i]) << i;
      EXPECT_EQ(batch->exhausted, i + 1 == c.batch_sizes.size() && c.exhausted_last) << i;
      for (const RawDoc& d : batch->docs) seen.push_back(d[0]);
    }
    // Held documents come first and the stream follows in order, with nothing lost or repeated
    // where one batch spans both.
    EXPECT_EQ(seen,
              std::string("ab").substr(0, c.held) + std::string("ABCDE").substr(0, c.streamed));
    EXPECT_TRUE(gone);
  }
}

TEST_F(CursorRegistryTest, StreamEndsWithKillExpiryAndFailure) {
  bool killed = false, expired = false, failed = false;
  const int64_t a = bounded(1);
  const int64_t b = bounded(1);
  const int64_t c = bounded(1);
  reg_.attach_more(a, std::make_unique<CountedStream>(100, &killed));
  reg_.attach_more(b, std::make_unique<CountedStream>(100, &expired));
  reg_.attach_more(c, std::make_unique<CountedStream>(100, &failed, 3));
  // Takes the one held document and one from the stream, so the kill below hits a stream that is
  // partly read.
  ASSERT_EQ(reg_.next_batch(a, 2, CursorRegistry::kBatchByteLimit)->docs.size(), 2u);
  reg_.kill({a});
  EXPECT_TRUE(killed);
  auto batch = reg_.next_batch(c, 10, CursorRegistry::kBatchByteLimit);
  // A failing stream does not fail the call: the batch is returned with its error set, and the
  // cursor ends with it.
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->error);
  EXPECT_TRUE(batch->exhausted);
  EXPECT_TRUE(failed);
  EXPECT_EQ(reg_.info(c).error(), CursorError::not_found(c));
  EXPECT_FALSE(expired);
  now_ = 601.0;
  // len() runs the sweep, and the sweep destroys the stream along with the expired cursor.
  EXPECT_EQ(reg_.len(), 0u);
  EXPECT_TRUE(expired);
  bool unknown = false;
  // attach_more takes ownership even when it refuses: for an unknown id it returns false and the
  // stream is destroyed.
  EXPECT_FALSE(reg_.attach_more(12345, std::make_unique<CountedStream>(1, &unknown)));
  EXPECT_TRUE(unknown);
}

TEST_F(CursorRegistryTest, ExactFillThenEmptyBatchCloses) {
  int64_t id = bounded(5);
  ASSERT_EQ(reg_.next_batch(id, 5, CursorRegistry::kBatchByteLimit)->docs.size(), 5u);
  auto last = reg_.next_batch(id, 5, CursorRegistry::kBatchByteLimit);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->docs.empty());
  EXPECT_TRUE(last->exhausted);
  EXPECT_EQ(reg_.next_batch(id, 5, CursorRegistry::kBatchByteLimit).error(),
            CursorError::not_found(id));
}

TEST_F(CursorRegistryTest, ByteLimit) {
  // Three documents of 10 bytes under a 25-byte limit: two fit.
  int64_t id = *reg_.register_bounded("db.c", docs(3, 10), false);
  auto batch = reg_.next_batch(id, 0, 25);
  EXPECT_EQ(batch->docs.size(), 2u);
  // Size 0 would normally exhaust the cursor, but a third document would bring the batch to 30
  // bytes, so one stays queued and the cursor stays open.
  EXPECT_FALSE(batch->exhausted);
  // Exactly at the limit still fits.
  id = *reg_.register_bounded("db.c", docs(3, 10), false);
  EXPECT_EQ(reg_.next_batch(id, 0, 30)->docs.size(), 3u);
  // A first document above the limit goes out alone.
  id = *reg_.register_bounded("db.c", docs(2, 100), false);
  // Without this exception a document larger than the limit could never be delivered, and the
  // cursor would make no progress.
  batch = reg_.next_batch(id, 0, 10);
  EXPECT_EQ(batch->docs.size(), 1u);
  EXPECT_FALSE(batch->exhausted);
}

TEST_F(CursorRegistryTest, IdleExpiry) {
  int64_t plain = bounded(2);
  int64_t tail = tailable({});
  now_ = 601.0;
  // Idle for 601 seconds, the bounded cursor is past its 600, while the tailable one has 1800.
  EXPECT_EQ(reg_.info(plain).error(), CursorError::not_found(plain));
  EXPECT_TRUE(reg_.info(tail));  // refreshed at 601
  now_ = 601.0 + 1800.0;
  EXPECT_TRUE(reg_.info(tail));  // not strictly older than the timeout
  // The last lookup refreshed the cursor at 2401, so it has now been idle for 1800.5 seconds, just
  // over its timeout.
  now_ = 601.0 + 1800.0 + 1800.5;
  EXPECT_EQ(reg_.len(), 0u);
}

TEST_F(CursorRegistryTest, SweepsAreRateLimited) {
  int64_t id = bounded(2);  // sweep at 0
  now_ = 590.0;
  EXPECT_EQ(reg_.len(), 1u);   // sweep at 590; not yet expired
  now_ = 620.0;                // expired, but the last sweep was 30 s ago
  // A lookup does not check the age itself; it finds whatever the last sweep left and restarts the
  // idle time at 620.
  EXPECT_TRUE(reg_.info(id));  // still readable, and now refreshed
  now_ = 660.0;
  EXPECT_EQ(reg_.len(), 1u);
  // 601 seconds after the refresh at 620. The len() call at 660 did not count as use, or the
  // cursor would have been idle for only 561 seconds.
  now_ = 1221.0;
  EXPECT_EQ(reg_.len(), 0u);
}

TEST(CursorRegistryTimeoutTest, NonPositiveTimeoutsNeverExpire) {
  double now = 0.0;
  // Zero for bounded cursors and a negative value for tailable ones both switch expiry off.
  CursorRegistry reg([&] { return now; }, 0.0, -1.0, 10);
  ASSERT_TRUE(reg.register_bounded("db.c", docs(1), false));
  ASSERT_TRUE(reg.register_tailable("db.c", nullptr, TailableOptions{}));
  now = 1e9;
  EXPECT_EQ(reg.len(), 2u);
}

TEST_F(CursorRegistryTest, TailableBatches) {
  TailableOptions options;
  options.docs = docs(1);
  options.position = 7;
  options.await_data = true;
  int64_t id = tailable({{docs(3), 9, false, std::nullopt}}, std::move(options));
  auto info = reg_.info(id);
  EXPECT_TRUE(info->tailable);
  EXPECT_TRUE(info->await_data);
  EXPECT_EQ(info->ns, "db.c");

  // The queued document is served without running the producer.
  auto batch = reg_.tailable_next_batch(id, 101);
  EXPECT_EQ(batch->docs.size(), 1u);
  // The position given at registration holds until the producer has run.
  EXPECT_EQ(batch->position, 7);
  EXPECT_EQ(calls_, 0);
  // The queue is empty, so the producer runs, queues three documents and moves the position to 9.
  // Two go out and the third waits.
  batch = reg_.tailable_next_batch(id, 2);
  EXPECT_EQ(batch->docs.size(), 2u);
  EXPECT_EQ(batch->position, 9);
  EXPECT_FALSE(batch->closed);
  EXPECT_EQ(calls_, 1);
  // Size 0 takes what is queued, here the one document left over, without running the producer
  // again.
  batch = reg_.tailable_next_batch(id, 0);
  EXPECT_EQ(batch->docs.size(), 1u);
  // An empty round keeps the cursor open.
  batch = reg_.tailable_next_batch(id, 0);
  EXPECT_TRUE(batch->docs.empty());
  EXPECT_FALSE(batch->closed);
  EXPECT_EQ(calls_, 2);
}

TEST_F(CursorRegistryTest, TailableBatchesKeepToTheByteLimit) {
  // Three events of 9 MiB: each batch takes one, since two would pass the
  // batch's byte limit and make a reply too large to send. None is lost,
  // and an invalidation closes the cursor only with the last of them.
  const size_t big = 9 * 1024 * 1024;
  int64_t id = tailable({{docs(3, big), 4, true, std::nullopt}});
  for (int i = 0; i < 3; ++i) {
    auto batch = reg_.tailable_next_batch(id, 101);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->docs.size(), 1u);
    EXPECT_EQ(batch->docs[0], std::string(big, static_cast<char>('a' + i)));
    EXPECT_EQ(batch->closed, i == 2);
  }
  // The two events that did not fit stayed queued in the registry, so one producer run served all
  // three batches.
  EXPECT_EQ(calls_, 1);

  // Small documents fill a batch up to the limit exactly; one event larger
  // than the limit goes out alone.
  const size_t quarter = CursorRegistry::kBatchByteLimit / 4;
  std::vector<RawDoc> round = docs(5, quarter);
  round.push_back(std::string(CursorRegistry::kBatchByteLimit + 1, 'z'));
  id = tailable({{std::move(round), 6, false, std::nullopt}});
  // Four quarters reach the limit exactly. The fifth then goes out by itself because the oversized
  // document behind it cannot join, and that one follows alone.
  EXPECT_EQ(reg_.tailable_next_batch(id, 0)->docs.size(), 4u);
  EXPECT_EQ(reg_.tailable_next_batch(id, 0)->docs.size(), 1u);
  EXPECT_EQ(reg_.tailable_next_batch(id, 0)->docs.size(), 1u);
  EXPECT_FALSE(reg_.tailable_next_batch(id, 0)->closed);
}

TEST_F(CursorRegistryTest, InvalidationDrainsFirst) {
  // The producer reports the invalidation along with its three documents, but closed is held back
  // until the batch that empties the queue.
  int64_t id = tailable({{docs(3), 4, true, std::nullopt}});
  auto batch = reg_.tailable_next_batch(id, 2);
  EXPECT_EQ(batch->docs.size(), 2u);
  EXPECT_FALSE(batch->closed);
  batch = reg_.tailable_next_batch(id, 2);
  EXPECT_EQ(batch->docs.size(), 1u);
  EXPECT_TRUE(batch->closed);
  EXPECT_FALSE(reg_.info(id));
  EXPECT_EQ(calls_, 1);

  // invalidate (as killCursors does) also lets queued documents out first.
  TailableOptions options;
  options.docs = docs(2);
  id = tailable({}, std::move(options));
  reg_.invalidate(id);
  batch = reg_.tailable_next_batch(id, 1);
  EXPECT_FALSE(batch->closed);
  batch = reg_.tailable_next_batch(id, 1);
  // The cursor closes in the same batch as its last document, with no empty batch after it.
  EXPECT_TRUE(batch->closed);
  // Still 1 from the first cursor, so the second cursor's producer never ran.
  EXPECT_EQ(calls_, 1);
}

// The documents produced before a fatal error are all delivered; the error
// comes alone, in the batch after the last of them, and closes the cursor.
TEST_F(CursorRegistryTest, FatalErrorArrivesAfterTheLastBatch) {
  CommandError fatal(280, "ChangeStreamFatalError", "gone");
  int64_t id = tailable({{docs(3), 5, false, fatal}});
  auto batch = reg_.tailable_next_batch(id, 2);
  EXPECT_EQ(batch->docs.size(), 2u);
  EXPECT_FALSE(batch->error);
  EXPECT_FALSE(batch->closed);
  batch = reg_.tailable_next_batch(id, 2);
  EXPECT_EQ(batch->docs.size(), 1u);
  EXPECT_FALSE(batch->error);
  // Unlike an invalidation, a pending error does not close the cursor with its last document,
  // because the error needs a batch of its own.
  EXPECT_FALSE(batch->closed);
  batch = reg_.tailable_next_batch(id, 2);
  EXPECT_TRUE(batch->docs.empty());
  EXPECT_EQ(batch->error, fatal);
  EXPECT_TRUE(batch->closed);
  EXPECT_EQ(reg_.tailable_next_batch(id, 2).error(), CursorError::not_found(id));
  EXPECT_EQ(calls_, 1);  // the producer is not asked again after its error
}

TEST_F(CursorRegistryTest, KillAndKillNamespace) {
  int64_t a = bounded(1);
  int64_t b = bounded(1);
  auto result = reg_.kill({b, 12345, a, b});
  // Ids are reported in the order asked for. The second b counts as not found, since the first one
  // had already removed it.
  EXPECT_EQ(result.killed, (std::vector<int64_t>{b, a}));
  EXPECT_EQ(result.not_found, (std::vector<int64_t>{12345, b}));

  int64_t plain = bounded(1, false, "shop.orders");
  int64_t find = tailable({}, TailableOptions{}, "shop.orders");
  TailableOptions stream_options;
  // Exempts this cursor when its namespace is killed, although it is registered under the same
  // name as the two that go.
  stream_options.survives_drop = true;
  int64_t stream = tailable({}, std::move(stream_options), "shop.orders");
  int64_t other = bounded(1, false, "shop.other");
  // Counts the bounded and the plain tailable cursor; the surviving stream and the cursor on
  // shop.other are left out.
  EXPECT_EQ(reg_.kill_namespace("shop.orders"), 2u);
  EXPECT_FALSE(reg_.info(plain));
  EXPECT_TRUE(reg_.was_dropped(find));
  EXPECT_FALSE(reg_.was_dropped(stream));
  EXPECT_TRUE(reg_.info(stream));
  EXPECT_TRUE(reg_.info(other));
  EXPECT_FALSE(reg_.was_dropped(999));
}

TEST_F(CursorRegistryTest, MarksAndTokens) {
  int64_t plain = bounded(2);
  int64_t tail = tailable({});
  reg_.mark_time_limited(plain);
  reg_.mark_time_limited(tail);
  reg_.mark_time_limited(777);
  EXPECT_TRUE(reg_.is_time_limited(plain));
  // The mark takes effect on bounded cursors only. On a tailable or unknown id the call changes
  // nothing and raises no error.
  EXPECT_FALSE(reg_.is_time_limited(tail));
  EXPECT_FALSE(reg_.is_time_limited(777));

  EXPECT_FALSE(reg_.last_token(tail));
  BsonDocument token{{"_data", "82AB"}};
  reg_.remember_last_token(tail, token);
  // A value that is not a document is ignored, so the token stored just before must still be
  // there.
  reg_.remember_last_token(tail, BsonValue("not a document"));
  reg_.remember_last_token(777, token);
  EXPECT_EQ(reg_.last_token(tail), token);
  EXPECT_FALSE(reg_.last_token(777));
}

TEST_F(CursorRegistryTest, OwnersAreRecorded) {
  CursorOwners alice = {{"alice", "admin"}};
  int64_t plain = *reg_.register_bounded("db.c", docs(1), false, alice);
  TailableOptions options;
  options.owners = {{"bob", "shop"}, {"carol", "admin"}};
  int64_t tail = tailable({}, std::move(options));
  int64_t anonymous = bounded(1);
  EXPECT_EQ(reg_.owners(plain), alice);
  EXPECT_EQ(reg_.owners(tail), (CursorOwners{{"bob", "shop"}, {"carol", "admin"}}));
  // A cursor registered without owners has an empty list, whereas an unknown id gives no value at
  // all, so callers can tell the two apart.
  EXPECT_EQ(reg_.owners(anonymous), CursorOwners{});
  EXPECT_FALSE(reg_.owners(4242));
}

// Uses the built-in clock and limits; a cursor opened a moment ago must survive the sweep and
// still give its whole answer.
TEST(CursorRegistryDefaultTest, DefaultClockKeepsFreshCursors) {
  CursorRegistry reg;
  int64_t id = *reg.register_bounded("db.c", docs(3), false);
  EXPECT_EQ(reg.len(), 1u);
  EXPECT_EQ(reg.next_batch(id, 0, CursorRegistry::kBatchByteLimit)->docs.size(), 3u);
}

}  // namespace
}  // namespace morvalen_commands::cursors
