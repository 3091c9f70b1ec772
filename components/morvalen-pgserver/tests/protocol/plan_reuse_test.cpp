// Planning for Execute through a statement's slot plans, over a real
// store: when a slot plan is made, trusted, refused or dropped, and that
// whatever road is taken the plan is the one planning the text gives.
#include "protocol/plan_reuse.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"
#include "protocol/portal_statement.h"
#include "../session_fixture.h"
#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

namespace pgplan = morvalen_pgplan;
using morvalen_core::BsonValue;

constexpr std::string_view kByKey = "SELECT abalance FROM acc WHERE aid = $1";

class PlanReuseTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ok("CREATE TABLE acc (aid int PRIMARY KEY, bid int, abalance int)");
  }

  pgplan::Result<pgplan::Statement> through_cache(std::string_view text, BsonValue value,
                                                  StatementCache* cache = nullptr) {
    session_->install_user_types();
    std::vector<BsonValue> params{std::move(value)};
    return plan_for_execute(*session_, cache != nullptr ? cache : &cache_, text, params, kNames,
                            pgplan::TimeZoneSetting::utc());
  }

  pgplan::Result<pgplan::Statement> planned(std::string_view text, BsonValue value) {
    session_->install_user_types();
    std::vector<BsonValue> params{std::move(value)};
    return pgplan::plan_with_session_types(
        text, [this](std::string_view r) { return session_->lookup(r); }, params, kNames,
        pgplan::TimeZoneSetting::utc());
  }

  // Plans through the cache and checks the plan is the one planning gives.
  void same_as_planned(std::string_view text, BsonValue value) {
    auto kept = through_cache(text, value);
    auto fresh = planned(text, value);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (kept) EXPECT_EQ(*kept, *fresh);
  }

  const KeptSlotPlan& only_plan() {
    EXPECT_EQ(cache_.slot_plans.size(), 1u);
    return cache_.slot_plans.front();
  }

  const pgplan::ParamTypes kNames{std::string("int4")};
  StatementCache cache_;
};

TEST_F(PlanReuseTest, TrustedOnceAnotherValuePlansAlike) {
  same_as_planned(kByKey, BsonValue(int32_t{3}));
  EXPECT_FALSE(only_plan().trusted());
  // The same value again shows nothing.
  same_as_planned(kByKey, BsonValue(int32_t{3}));
  EXPECT_FALSE(only_plan().trusted());
  same_as_planned(kByKey, BsonValue(int32_t{4}));
  EXPECT_TRUE(only_plan().trusted());
  for (int32_t v : {5, 9, 3, 32767, 1})
    same_as_planned(kByKey, BsonValue(v));
  EXPECT_EQ(cache_.slot_plans.size(), 1u);
}

TEST_F(PlanReuseTest, ValuesOfOtherClassesKeepPlansOfTheirOwn) {
  for (int32_t v : {3, 4, -3, -4, 0, 70000, 70001})
    same_as_planned(kByKey, BsonValue(v));
  ASSERT_EQ(cache_.slot_plans.size(), 4u);  // positive, negative, zero, wider
  EXPECT_TRUE(cache_.slot_plans[0].trusted());
  EXPECT_TRUE(cache_.slot_plans[1].trusted());
  EXPECT_FALSE(cache_.slot_plans[2].trusted());  // zero is only ever one value
  EXPECT_TRUE(cache_.slot_plans[3].trusted());
  // NULL and a text take no slot: planned, and nothing is kept for them.
  same_as_planned(kByKey, BsonValue());
  same_as_planned(kByKey, BsonValue(std::string("7")));
  EXPECT_EQ(cache_.slot_plans.size(), 4u);
}

TEST_F(PlanReuseTest, ADefinitionChangeDropsThePlans) {
  for (int32_t v : {3, 4, 5}) same_as_planned(kByKey, BsonValue(v));
  EXPECT_TRUE(only_plan().trusted());
  ok("DROP TABLE acc");
  auto gone = through_cache(kByKey, BsonValue(int32_t{6}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(cache_.slot_plans.empty());
  ok("CREATE TABLE acc (abalance int, aid int PRIMARY KEY)");
  for (int32_t v : {7, 8}) same_as_planned(kByKey, BsonValue(v));
  EXPECT_TRUE(only_plan().trusted());
}

TEST_F(PlanReuseTest, ATemporaryTableOfTheNameIsRead) {
  for (int32_t v : {3, 4, 5}) same_as_planned(kByKey, BsonValue(v));
  ok("CREATE TEMP TABLE acc (aid int PRIMARY KEY, abalance int)");
  for (int32_t v : {6, 7, 8}) same_as_planned(kByKey, BsonValue(v));
  ok("DROP TABLE acc");
  for (int32_t v : {9, 10, 11}) same_as_planned(kByKey, BsonValue(v));
}

TEST_F(PlanReuseTest, ColumnsThatAreNoPlainIntegersRefuse) {
  ok("CREATE TABLE priced (k numeric PRIMARY KEY, v int)");
  constexpr std::string_view kByNumeric = "SELECT v FROM priced WHERE k = $1";
  for (int32_t v : {3, 4, 5}) same_as_planned(kByNumeric, BsonValue(v));
  EXPECT_TRUE(only_plan().refused);
  // Statements that take no slot keep nothing, and no cache plans as ever.
  StatementCache other;
  ASSERT_TRUE(through_cache("SELECT abalance FROM acc WHERE aid = $1 LIMIT 1",
                            BsonValue(int32_t{3}), &other));
  EXPECT_TRUE(other.slot_plans.empty());
  session_->install_user_types();
  std::vector<BsonValue> params{BsonValue(int32_t{3})};
  auto plain = plan_for_execute(*session_, nullptr, kByKey, params, kNames,
                                pgplan::TimeZoneSetting::utc());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *planned(kByKey, BsonValue(int32_t{3})));
}

TEST_F(PlanReuseTest, AParameterThatKeepsItsValueNeedsNoProof) {
  constexpr std::string_view kUpdate = "UPDATE acc SET abalance = abalance + $1 WHERE aid = $2";
  const pgplan::ParamTypes names{std::string("int4"), std::string("int4")};
  StatementCache cache;
  auto both = [&](int32_t delta, int32_t key) {
    session_->install_user_types();
    std::vector<BsonValue> params{BsonValue(delta), BsonValue(key)};
    auto kept = plan_for_execute(*session_, &cache, kUpdate, params, names,
                                 pgplan::TimeZoneSetting::utc());
    auto fresh = pgplan::plan_with_session_types(
        kUpdate, [this](std::string_view r) { return session_->lookup(r); }, params, names,
        pgplan::TimeZoneSetting::utc());
    ASSERT_TRUE(kept && fresh);
    EXPECT_EQ(*kept, *fresh);
  };
  for (int32_t delta : {5, 6, 7}) both(delta, 1);
  ASSERT_EQ(cache.slot_plans.size(), 1u);
  EXPECT_EQ(cache.slot_plans.front().proven, (std::vector<bool>{true, false}));
  // Another key is compared before its slots are filled.
  for (int32_t delta : {8, 9}) both(delta, 2);
  EXPECT_TRUE(cache.slot_plans.front().trusted());
  both(10, 3);
}

TEST_F(PlanReuseTest, UpdateAndInsertShapes) {
  ok("CREATE TABLE hist (tid int, delta int, mtime timestamp)");
  struct Case {
    std::string_view text;
    pgplan::ParamTypes names;
  };
  const Case cases[] = {
      {"UPDATE acc SET abalance = abalance + $1 WHERE aid = $2", {"int4", "int4"}},
      {"INSERT INTO hist (tid, delta) VALUES ($1, $2)", {"int4", "int4"}},
      {"INSERT INTO hist (tid, delta, mtime) VALUES ($1, $2, CURRENT_TIMESTAMP)",
       {"int4", "int4"}},
  };
  // The statement clock an Execute's group sets, moving on each time (the
  // second one on a whole millisecond).
  const auto saved_clock = pgplan::PLAN_STATEMENT_CLOCK;
  int64_t clock = 1'700'000'000'000'500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatementCache cache;
    for (int32_t v : {3, 4, 5, 6}) {
      pgplan::PLAN_STATEMENT_CLOCK = clock;
      clock += 999'500;
      session_->install_user_types();
      std::vector<BsonValue> params{BsonValue(v), BsonValue(v + 10)};
      auto kept = plan_for_execute(*session_, &cache, c.text, params, c.names,
                                   pgplan::TimeZoneSetting::utc());
      auto fresh = pgplan::plan_with_session_types(
          c.text, [this](std::string_view r) { return session_->lookup(r); }, params, c.names,
          pgplan::TimeZoneSetting::utc());
      ASSERT_TRUE(kept && fresh);
      EXPECT_EQ(*kept, *fresh);
    }
    ASSERT_EQ(cache.slot_plans.size(), 1u);
    EXPECT_TRUE(cache.slot_plans.front().trusted());
  }
  // Without a statement clock CURRENT_TIMESTAMP is planned.
  pgplan::PLAN_STATEMENT_CLOCK = std::nullopt;
  StatementCache cache;
  for (int32_t v : {3, 4, 5}) {
    session_->install_user_types();
    std::vector<BsonValue> params{BsonValue(v), BsonValue(v + 10)};
    ASSERT_TRUE(plan_for_execute(*session_, &cache, cases[2].text, params, cases[2].names,
                                 pgplan::TimeZoneSetting::utc()));
  }
  for (const auto& kept : cache.slot_plans) EXPECT_FALSE(kept.plan);
  pgplan::PLAN_STATEMENT_CLOCK = saved_clock;
}

// A simple query's texts that differ only in their integer constants
// share the slot plans of the text they lift to: each is planned or
// filled as planning it gives, whatever the values and their order.
TEST_F(PlanReuseTest, SimpleQueryTextsShareTheirLiftedPlans) {
  ok("CREATE TABLE hist (tid int, delta int, mtime timestamp)");
  struct Case {
    std::string text;  // {} for the first constant, and the second if there is one
    std::string lifted;
  };
  const Case cases[] = {
      {"SELECT abalance FROM acc WHERE aid = {}", "SELECT abalance FROM acc WHERE aid = $1"},
      {"UPDATE acc SET abalance = abalance + {} WHERE aid = {}",
       "UPDATE acc SET abalance = abalance + $1 WHERE aid = $2"},
      {"INSERT INTO hist (tid, delta, mtime) VALUES ({}, {}, CURRENT_TIMESTAMP)",
       "INSERT INTO hist (tid, delta, mtime) VALUES ($1, $2, CURRENT_TIMESTAMP)"},
  };
  const auto saved_clock = pgplan::PLAN_STATEMENT_CLOCK;
  pgplan::PLAN_STATEMENT_CLOCK = 1'700'000'000'000'500;
  auto text_of = [](const std::string& pattern, int32_t a, int32_t b) {
    std::string out = pattern;
    out.replace(out.find("{}"), 2, std::to_string(a));
    if (const size_t second = out.find("{}"); second != std::string::npos)
      out.replace(second, 2, std::to_string(b));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::pair<int32_t, int32_t> values[] = {{3, 13},  {4, 14},  {5, 15}, {-5, 15},
                                                  {-6, 16}, {-7, 17}, {6, 16}, {70000, 2}};
    for (const auto& [a, b] : values) {
      const std::string text = text_of(c.text, a, b);
      session_->install_user_types();
      auto kept =
          plan_for_execute(*session_, nullptr, text, {}, {}, pgplan::TimeZoneSetting::utc());
      auto fresh = pgplan::plan_with_session_types(
          text, [this](std::string_view r) { return session_->lookup(r); }, {}, {},
          pgplan::TimeZoneSetting::utc());
      ASSERT_TRUE(kept && fresh) << text;
      EXPECT_EQ(*kept, *fresh) << text;
    }
    // The positive and the negative first values have layouts of their own.
    const std::string second = c.text.find("{}") == c.text.rfind("{}") ? "" : "2,";
    for (const std::string first : {"1,", "2,"}) {
      const auto shared = lifted_cache_for(*session_, c.lifted, first + second);
      ASSERT_EQ(shared->slot_plans.size(), 1u) << first;
      EXPECT_TRUE(shared->slot_plans[0].trusted()) << first;
    }
  }
  pgplan::PLAN_STATEMENT_CLOCK = saved_clock;

  // A definition change drops them: the texts read the table as it now is,
  // and its errors are planning's.
  ok("DROP TABLE acc");
  ok("CREATE TABLE acc (aid int8 PRIMARY KEY, abalance numeric)");
  for (int32_t v : {7, 8, 9}) {
    const std::string text = "UPDATE acc SET abalance = abalance + " + std::to_string(v) +
                             " WHERE aid = " + std::to_string(v + 1);
    session_->install_user_types();
    auto kept = plan_for_execute(*session_, nullptr, text, {}, {}, pgplan::TimeZoneSetting::utc());
    auto fresh = pgplan::plan_with_session_types(
        text, [this](std::string_view r) { return session_->lookup(r); }, {}, {},
        pgplan::TimeZoneSetting::utc());
    ASSERT_TRUE(kept && fresh) << text;
    EXPECT_EQ(*kept, *fresh) << text;
  }
  ok("DROP TABLE acc");
  session_->install_user_types();
  auto gone = plan_for_execute(*session_, nullptr, "SELECT abalance FROM acc WHERE aid = 3", {}, {},
                               pgplan::TimeZoneSetting::utc());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), pgplan::ErrorKind::UndefinedTable);
}

// A statement without parameters keeps its plan only when it is
// transaction control, whose words alone make it: every Execute of it
// gives the plan planning gives, and anything else is planned each time,
// so that it reads the catalog as it then is.
TEST_F(PlanReuseTest, OnlyTransactionControlKeepsAPlanWithoutParameters) {
  struct Case {
    std::string_view text;
    bool kept;
  };
  const Case cases[] = {
      {"BEGIN", true},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY", true},
      {"COMMIT AND CHAIN", true},
      {"END", true},
      {"SAVEPOINT s1", true},
      {"ROLLBACK TO SAVEPOINT s1", true},
      {"PREPARE TRANSACTION 'g1'", true},
      {"SELECT 1", false},
      {"SELECT abalance FROM acc WHERE aid = 3", false},
      {"BEGIN ISOLATION LEVEL", false},  // a syntax error, reported each time
  };
  auto fresh_plan = [this](std::string_view text) {
    return pgplan::plan_with_session_types(
        text, [this](std::string_view r) { return session_->lookup(r); }, {}, {},
        pgplan::TimeZoneSetting::utc());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StatementCache cache;
    for (int round = 0; round < 3; ++round) {
      session_->install_user_types();
      auto kept =
          plan_for_execute(*session_, &cache, c.text, {}, {}, pgplan::TimeZoneSetting::utc());
      auto fresh = fresh_plan(c.text);
      ASSERT_EQ(kept.has_value(), fresh.has_value()) << round;
      if (kept)
        EXPECT_EQ(*kept, *fresh) << round;
      else
        EXPECT_EQ(kept.error().message(), fresh.error().message()) << round;
    }
    EXPECT_EQ(cache.control_plan.has_value(), c.kept);
  }

  StatementCache read;
  const std::string_view text = "SELECT abalance FROM acc WHERE aid = 3";
  session_->install_user_types();
  ASSERT_TRUE(plan_for_execute(*session_, &read, text, {}, {}, pgplan::TimeZoneSetting::utc()));
  ok("DROP TABLE acc");
  session_->install_user_types();
  auto gone = plan_for_execute(*session_, &read, text, {}, {}, pgplan::TimeZoneSetting::utc());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), pgplan::ErrorKind::UndefinedTable);
}

}  // namespace
}  // namespace morvalen_pgserver
