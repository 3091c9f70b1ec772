/*
 * Checks which index scan, if any, the explain planner reports for a filter, sort and hint, where
 * nullopt stands for a collection scan. make_ixscan_plan is first tested alone for scan direction
 * and for the flag saying that the scan yields the sort order. The larger test registers its
 * indexes and collections first, then sends shell-text filters through plan(), which asks the
 * store and compares whole IxscanPlan values. No documents are inserted, so the expected plans
 * rest on the catalog and the query shape alone.
 */
#include "morvalen_storage/explain_plan.h"

#include <gtest/gtest.h>

#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using testing::doc;

class ExplainPlanTest : public testing::ReadsTest {
 protected:
  // Parses the shell text and asks the store for a plan. A store error is recorded as a test
  // failure and then returned as nullopt, so an error cannot pass unnoticed in the cases that
  // expect a scan.
  std::optional<IxscanPlan> plan(std::string_view coll, std::string_view filter,
                                 std::optional<std::string_view> sort = {},
                                 std::optional<Hint> hint = {}) {
    std::optional<morvalen_core::BsonDocument> s;
    if (sort) s = doc(*sort);
    auto r = store().explain_plan_with(db_, coll, doc(filter), s, hint);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : std::nullopt;
  }
};

TEST(MakeIxscanPlan, DirectionAndSortedness) {
  const auto key = doc("{a: 1, b: -1}");
  // Direction is relative to the key's own sign: a is stored as 1 and wanted as -1, so the scan
  // runs backward. The next case names b, which is not the leading field, so the plan stays
  // forward and unsorted although b is stored as -1.
  EXPECT_EQ(make_ixscan_plan("i", key, "a", -1), (IxscanPlan{"i", key, "backward", true}));
  EXPECT_EQ(make_ixscan_plan("i", key, "b", -1), (IxscanPlan{"i", key, "forward", false}));
  EXPECT_EQ(make_ixscan_plan("i", key, std::nullopt, 0), (IxscanPlan{"i", key, "forward", false}));
  const auto geo = doc("{loc: '2dsphere'}");
  // A key value that is not a number has no sign to compare with, so the direction stays forward
  // even for a sort of -1, while the sorted flag is still set.
  EXPECT_EQ(make_ixscan_plan("g", geo, "loc", -1), (IxscanPlan{"g", geo, "forward", true}));
}

TEST_F(ExplainPlanTest, ChoosesAsTheReadPlannerDoes) {
  add_index("c", "a_1", "{a: 1}");
  add_index("c", "x_1_y_1", "{x: 1, y: 1}");
  add_index("c", "p_1", "{p: 1}", "{partialFilterExpression: {status: 1}}");
  add_index("c", "d.e_1", "{'d.e': 1}");
  add_index("ts", "a_1", "{a: 1}");
  {
    auto s = fresh();
    ensure_collection(s, "tsc", "{timeseries: {timeField: 't'}}");
  }

  EXPECT_EQ(plan("c", "{}"), std::nullopt);
  EXPECT_EQ(plan("c", "{}", "{a: -1}"), (IxscanPlan{"a_1", doc("{a: 1}"), "backward", true}));
  // A fractional sort value of 1.5 counts as 1, while 2 in the next case is no direction and leads
  // to a scan.
  EXPECT_EQ(plan("c", "{}", "{a: 1.5}"), (IxscanPlan{"a_1", doc("{a: 1}"), "forward", true}));
  EXPECT_EQ(plan("c", "{}", "{a: 2}"), std::nullopt);
  // Both signs are the reverse of the key's, so one backward walk yields the whole compound order.
  EXPECT_EQ(plan("c", "{}", "{x: -1, y: -1}"),
            (IxscanPlan{"x_1_y_1", doc("{x: 1, y: 1}"), "backward", true}));
  // A filter no index serves scans, even when an index serves the sort.
  EXPECT_EQ(plan("c", "{z: 1}", "{a: 1}"), std::nullopt);
  EXPECT_EQ(plan("c", "{_id: 7}", "{_id: -1}"),
            (IxscanPlan{"_id_", doc("{_id: 1}"), "backward", true}));
  EXPECT_EQ(plan("tsc", "{_id: 7}", "{_id: -1}"), std::nullopt);
  EXPECT_EQ(plan("c", "{a: {$in: [1], $gt: 0}}"),
            (IxscanPlan{"a_1", doc("{a: 1}"), "forward", false}));
  EXPECT_EQ(plan("c", "{a: {$exists: true}}"), std::nullopt);
  EXPECT_EQ(plan("c", "{x: 1, y: 2}"),
            (IxscanPlan{"x_1_y_1", doc("{x: 1, y: 1}"), "forward", false}));
  EXPECT_EQ(plan("c", "{x: 1, y: {$gt: 2}}", "{x: 1}"),
            (IxscanPlan{"x_1_y_1", doc("{x: 1, y: 1}"), "forward", true}));
  // The filter holds status: 1, which meets the partial index's own expression, so p_1 may serve
  // the range. Adding b: 2 in the next case turns the answer into a scan.
  EXPECT_EQ(plan("c", "{p: {$gt: 5}, status: 1}"),
            (IxscanPlan{"p_1", doc("{p: 1}"), "forward", false}));
  EXPECT_EQ(plan("c", "{p: {$gt: 5}, status: 1, b: 2}"), std::nullopt);
  EXPECT_EQ(plan("c", "{$or: [{a: 1}]}"), std::nullopt);
  // Arrays the index keys by their bytes: an array of numbers, or any array
  // as a range bound, is answered by a scan; an array of strings is not.
  EXPECT_EQ(plan("c", "{a: [1, 2]}"), std::nullopt);
  EXPECT_EQ(plan("c", "{a: {$gt: ['x']}}"), std::nullopt);
  EXPECT_EQ(plan("c", "{x: [1], y: 2}"), std::nullopt);
  EXPECT_EQ(plan("c", "{x: 1, y: {$lt: ['x']}}"), std::nullopt);
  EXPECT_EQ(plan("c", "{a: ['x', ['y']]}"), (IxscanPlan{"a_1", doc("{a: 1}"), "forward", false}));
  // A null on a dotted path is answered by a scan too.
  EXPECT_EQ(plan("c", "{'d.e': null}"), std::nullopt);
  EXPECT_EQ(plan("c", "{'d.e': {$in: [1, null]}}"), std::nullopt);
  EXPECT_EQ(plan("c", "{'d.e': 1}"), (IxscanPlan{"d.e_1", doc("{'d.e': 1}"), "forward", false}));

  // Hints: natural and unknown names scan; a named index is planned
  // whatever the filter.
  EXPECT_EQ(plan("c", "{}", {}, Hint::by_pattern(doc("{$natural: 1}"))), std::nullopt);
  EXPECT_EQ(plan("c", "{}", {}, Hint::by_name("nope")), std::nullopt);
  EXPECT_EQ(plan("c", "{z: 1}", "{a: -1}", Hint::by_name("a_1")),
            (IxscanPlan{"a_1", doc("{a: 1}"), "backward", true}));
  EXPECT_EQ(plan("c", "{}", {}, Hint::by_name("_id_")),
            (IxscanPlan{"_id_", doc("{_id: 1}"), "forward", false}));
}

}  // namespace
}  // namespace morvalen_storage
