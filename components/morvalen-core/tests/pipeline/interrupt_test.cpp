// A bound operation control stops the long stages: an expired time limit
// answers 50 and a kill 11601, from inside a stage as well as between
// stages, and the first reason seen stays.
#include "morvalen_core/interrupt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/bucket.h"
#include "morvalen_core/group.h"
#include "morvalen_core/windowfields.h"

namespace morvalen_core::aggregate {
namespace {

using interrupt::OpControl;
using interrupt::Reason;
using testjson::J;

Documents many_docs(int n) {
  Documents out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    BsonDocument d;
    d.append("_id", int32_t{i});
    d.append("k", int32_t{i % 7});
    d.append("v", int32_t{(i * 7919) % 1000});
    out.push_back(std::move(d));
  }
  return out;
}

// Each long stage run by itself, so that a stop met here comes from inside
// the stage and not from the check between stages.
using StageRun = Result<Documents> (*)(Documents);

Result<Documents> run_sort(Documents d) {
  return sort_stage(std::move(d), J(R"({"v": 1, "_id": -1})"));
}
Result<Documents> run_group(Documents d) {
  // The grouper keeps its specification and variables by reference.
  const BsonValue spec = J(R"({"_id": "$k", "n": {"$sum": 1}})");
  const BsonDocument vars;
  auto grouper = group::Grouper::for_stage(spec, vars);
  if (!grouper) return std::unexpected(std::move(grouper.error()));
  for (const BsonDocument& doc : d) {
    if (auto r = grouper->add(doc); !r) return std::unexpected(std::move(r.error()));
  }
  return grouper->finish();
}
Result<Documents> run_project(Documents d) {
  return project_stage(J(R"({"v": 1})"), std::move(d), BsonDocument{});
}
Result<Documents> run_add_fields(Documents d) {
  return add_fields_stage(J(R"({"w": {"$add": ["$v", 1]}})"), std::move(d), BsonDocument{});
}
Result<Documents> run_unwind(Documents d) {
  return unwind_stage(std::move(d),
                      J(R"({"path": "$nothing", "preserveNullAndEmptyArrays": true})"));
}
Result<Documents> run_window(Documents d) {
  return windowfields::set_window_fields_stage(J(R"({"partitionBy": "$k", "sortBy": {"v": 1},
            "output": {"s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}}}})"),
                                               std::move(d), BsonDocument{});
}
Result<Documents> run_bucket(Documents d) {
  return group::bucket_stage(J(R"({"groupBy": "$v", "boundaries": [0, 500, 1000]})"), d,
                             BsonDocument{});
}
Result<Documents> run_bucket_auto(Documents d) {
  return group::bucket_auto_stage(J(R"({"groupBy": "$v", "buckets": 3})"), d, BsonDocument{});
}
Result<Documents> run_pipeline(Documents d) {
  const BsonValue stages = J(R"([{"$match": {"v": {"$gte": 0}}}, {"$replaceWith": {"a": "$v"}}])");
  return apply_pipeline(std::move(d), stages.as_array(), BsonDocument{});
}

constexpr std::pair<const char*, StageRun> kStages[] = {
    {"$sort", run_sort},        {"$group", run_group},
    {"$project", run_project},  {"$addFields", run_add_fields},
    {"$unwind", run_unwind},    {"$setWindowFields", run_window},
    {"$bucket", run_bucket},    {"$bucketAuto", run_bucket_auto},
    {"pipeline", run_pipeline},
};

TEST(Interrupt, StopsEveryLongStage) {
  const struct {
    const char* name;
    bool kill;
    int32_t code;
  } kCases[] = {{"expired limit", false, interrupt::kTimeLimitCode},
                {"killed", true, interrupt::kKilledCode}};
  for (const auto& c : kCases) {
    for (const auto& [stage, run] : kStages) {
      SCOPED_TRACE(std::string(c.name) + " " + stage);
      OpControl control(c.kill ? std::nullopt
                               : std::optional(OpControl::Clock::now() - std::chrono::seconds(1)));
      if (c.kill) control.kill();
      interrupt::Bind bound(&control);
      auto r = run(many_docs(500));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(),
                c.kill ? interrupt::kKilledMessage : interrupt::kTimeLimitMessage);
    }
  }
}

// Over stored bytes the window stage stops too, by declining: the run over
// decoded documents that follows meets the same stop and words it.
TEST(Interrupt, WindowOverStoredBytesDeclinesWhenStopped) {
  std::vector<std::string> stored;
  for (const BsonDocument& d : many_docs(500)) stored.push_back(encode_document(d));
  const BsonValue spec = J(R"({"partitionBy": "$k", "sortBy": {"v": 1},
      "output": {"s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}}}})");
  EXPECT_TRUE(windowfields::set_window_fields_raw(spec, stored, BsonDocument{}).has_value());
  OpControl control;
  control.kill();
  interrupt::Bind bound(&control);
  EXPECT_FALSE(windowfields::set_window_fields_raw(spec, stored, BsonDocument{}).has_value());
}

TEST(Interrupt, UnboundOrFarDeadlineRunsToTheEnd) {
  OpControl far(OpControl::Clock::now() + std::chrono::hours(1));
  for (OpControl* control : {static_cast<OpControl*>(nullptr), &far}) {
    interrupt::Bind bound(control);
    for (const auto& [stage, run] : kStages) {
      SCOPED_TRACE(stage);
      auto r = run(many_docs(500));
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  EXPECT_EQ(far.reason(), Reason::kNone);
}

TEST(Interrupt, KillFromAnotherThreadStopsARunningGroup) {
  OpControl control;
  interrupt::Bind bound(&control);
  const BsonValue spec = J(R"({"_id": "$k", "n": {"$sum": 1}})");
  const BsonDocument vars;
  auto grouper = group::Grouper::for_stage(spec, vars);
  ASSERT_TRUE(grouper);
  const BsonDocument doc = many_docs(1).front();
  // Feeds documents until the kill lands: the loop ends only through it.
  std::thread killer([&] { control.kill(); });
  Result<void> added;
  while ((added = grouper->add(doc))) {
  }
  killer.join();
  EXPECT_EQ(added.error().code(), interrupt::kKilledCode);
  EXPECT_EQ(control.reason(), Reason::kKilled);
}

TEST(Interrupt, FirstReasonStaysAndBindingNests) {
  OpControl control(OpControl::Clock::now() - std::chrono::seconds(1));
  {
    interrupt::Bind outer(&control);
    EXPECT_EQ(interrupt::poll(), Reason::kTimeLimit);
    control.kill();
    EXPECT_EQ(interrupt::poll(), Reason::kTimeLimit);
    {
      interrupt::Bind inner(nullptr);
      EXPECT_EQ(interrupt::current(), nullptr);
      EXPECT_EQ(interrupt::poll(), Reason::kNone);
    }
    EXPECT_EQ(interrupt::current(), &control);
  }
  EXPECT_EQ(interrupt::current(), nullptr);
}

// A loop's own poller and the thread's poll() see the same stops at the
// same polls: a kill or a raised caller's flag at the next poll, an expired
// limit at the first, and a limit that passes during the loop within
// kClockStride polls of passing.
TEST(Interrupt, LoopPollSeesWhatPollSees) {
  using Poller = std::function<Reason()>;
  const std::pair<const char*, std::function<Poller()>> kPollers[] = {
      {"poll", [] { return Poller([] { return interrupt::poll(); }); }},
      {"LoopPoll", [] {
         auto loop = std::make_shared<interrupt::LoopPoll>();
         return Poller([loop] { return loop->poll(); });
       }},
  };
  for (const auto& [name, make] : kPollers) {
    SCOPED_TRACE(name);
    {
      interrupt::Bind bound(nullptr);
      EXPECT_EQ(make()(), Reason::kNone);
    }
    {
      std::atomic<bool> flag{false};
      OpControl control(&flag);
      interrupt::Bind bound(&control);
      Poller poll = make();
      for (int i = 0; i < 100; ++i) ASSERT_EQ(poll(), Reason::kNone);
      flag.store(true);
      EXPECT_EQ(poll(), Reason::kKilled);
    }
    {
      OpControl control(OpControl::Clock::now() + std::chrono::hours(1));
      interrupt::Bind bound(&control);
      Poller poll = make();
      for (int i = 0; i < 100; ++i) ASSERT_EQ(poll(), Reason::kNone);
      control.kill();
      EXPECT_EQ(poll(), Reason::kKilled);
      EXPECT_EQ(poll(), Reason::kKilled);
    }
    {
      OpControl control(OpControl::Clock::now() - std::chrono::seconds(1));
      interrupt::Bind bound(&control);
      EXPECT_EQ(make()(), Reason::kTimeLimit);
    }
    {
      const auto deadline = OpControl::Clock::now() + std::chrono::milliseconds(2);
      OpControl control(deadline);
      interrupt::Bind bound(&control);
      Poller poll = make();
      EXPECT_EQ(poll(), Reason::kNone);
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(1));
      // Polls after the limit passed, the one that reports it included.
      uint32_t polls = 1;
      while (polls < 1000 && poll() == Reason::kNone) ++polls;
      EXPECT_LE(polls, interrupt::kClockStride);
      EXPECT_EQ(control.reason(), Reason::kTimeLimit);
    }
  }
}

}  // namespace
}  // namespace morvalen_core::aggregate
