// Explain's canonical filter form and the stage tree of a find.
#include "morvalen_core/explain.h"

#include <gtest/gtest.h>

#include "query_test_literal.h"

namespace morvalen_core::explain {
namespace {

using testlit::doc;
using testlit::val;

// The filter is read with val and the canonical form with doc, so a filter may be something other
// than a document: the row with a bare 5 canonicalises to the empty filter.
struct CanonicalCase {
  const char* filter;
  const char* canonical;
};

// A filter that restricts nothing becomes {}, while an empty $in or $all becomes $alwaysFalse and
// takes the place of the whole conjunction. Nested $and lists are flattened, and an $or with one
// branch dissolves into its parent. A lone $nor with one path predicate turns into $not, a lone
// $nor with two stays $nor, and a $nor beside a sibling is split into one $not per branch.
TEST(CanonicalMatch, Table) {
  // Children of $and are ordered by operator rank first and by path second. That is why {b: {$gt:
  // 1}, a: {$lt: 5}} puts $lt first, $or comes before the $eq on c, and the unknown $foo on z ends
  // up last. Type lists are sorted too, with 'number' kept as a name ahead of the numeric codes.
  // An integer bit mask of 5 is spelled as positions [0, 2], while -1 and 2.0 stay as they were
  // given.
  const CanonicalCase cases[] = {
      {"{}", "{}"},
      {"5", "{}"},
      {"{$comment: 'x'}", "{}"},
      {"{$and: []}", "{}"},
      {"{$nor: []}", "{}"},
      {"{a: 1}", "{a: {$eq: 1}}"},
      {"{a: 1, b: 2}", "{$and: [{a: {$eq: 1}}, {b: {$eq: 2}}]}"},
      {"{b: {$gt: 1}, a: {$lt: 5}}", "{$and: [{a: {$lt: 5}}, {b: {$gt: 1}}]}"},
      {"{a: {$gte: 1, $lte: 5}}", "{$and: [{a: {$lte: 5}}, {a: {$gte: 1}}]}"},
      {"{a: {$gt: 1, $lt: 5}}", "{$and: [{a: {$lt: 5}}, {a: {$gt: 1}}]}"},
      {"{c: 3, $or: [{a: 1}, {b: 2}]}",
       "{$and: [{$or: [{a: {$eq: 1}}, {b: {$eq: 2}}]}, {c: {$eq: 3}}]}"},
      {"{$or: [{a: 1}]}", "{a: {$eq: 1}}"},
      {"{$or: [{a: 1, b: 2}], c: 3}", "{$and: [{a: {$eq: 1}}, {b: {$eq: 2}}, {c: {$eq: 3}}]}"},
      {"{$or: 5}", "{$or: []}"},
      {"{$nor: [{a: 1}]}", "{a: {$not: {$eq: 1}}}"},
      {"{$nor: [{a: 1}, {b: 2}]}", "{$nor: [{a: {$eq: 1}}, {b: {$eq: 2}}]}"},
      {"{c: 1, $nor: [{a: 1}, {b: 2}]}",
       "{$and: [{c: {$eq: 1}}, {a: {$not: {$eq: 1}}}, {b: {$not: {$eq: 2}}}]}"},
      {"{$nor: [{$or: [{a: 1}, {b: 1}]}]}", "{$nor: [{$or: [{a: {$eq: 1}}, {b: {$eq: 1}}]}]}"},
      {"{a: {$in: []}, b: 1}", "{$alwaysFalse: 1}"},
      {"{a: {$in: [5]}}", "{a: {$eq: 5}}"},
      {"{a: {$in: [5, 6]}}", "{a: {$in: [5, 6]}}"},
      {"{a: {$all: []}}", "{$alwaysFalse: 1}"},
      {"{a: {$all: [1, {$elemMatch: {b: 1}}]}}",
       "{$and: [{a: {$elemMatch: {b: {$eq: 1}}}}, {a: {$eq: 1}}]}"},
      {"{a: {$all: 3}}", "{a: {$all: 3}}"},
      {"{a: {$ne: 1}}", "{a: {$not: {$eq: 1}}}"},
      {"{a: {$nin: [1, 2]}}", "{a: {$not: {$in: [1, 2]}}}"},
      {"{a: {$type: ['string', 'int']}}", "{a: {$type: [2, 16]}}"},
      {"{a: {$type: ['int', 'string']}}", "{a: {$type: [2, 16]}}"},
      {"{a: {$type: 'string'}}", "{a: {$type: [2]}}"},
      {"{a: {$type: 'number'}}", "{a: {$type: ['number']}}"},
      {"{a: {$type: ['number', 'int']}}", "{a: {$type: ['number', 16]}}"},
      {"{a: {$type: ['minKey', 3.7, 'maxKey', 2]}}", "{a: {$type: [-1, 2, 3.7, 127]}}"},
      {"{a: {$bitsAllSet: 5}}", "{a: {$bitsAllSet: [0, 2]}}"},
      {"{a: {$bitsAnyClear: 0}}", "{a: {$bitsAnyClear: []}}"},
      {"{a: {$bitsAllSet: -1}}", "{a: {$bitsAllSet: -1}}"},
      {"{a: {$bitsAllSet: 2.0}}", "{a: {$bitsAllSet: 2.0}}"},
      {"{a: {$options: 'i'}}", "{}"},
      {"{a: {$regex: 'x', $options: 'i'}}", "{a: {$regex: 'x', $options: 'i'}}"},
      {"{a: {$elemMatch: {$gt: 1}}}", "{a: {$elemMatch: {$gt: 1}}}"},
      {"{a: {$elemMatch: {b: 1, c: 2}}}",
       "{a: {$elemMatch: {$and: [{b: {$eq: 1}}, {c: {$eq: 2}}]}}}"},
      {"{a: {$elemMatch: 4}}", "{a: {$elemMatch: {}}}"},
      {"{a: {b: 1}}", "{a: {$eq: {b: 1}}}"},
      {"{a: {}}", "{a: {$eq: {}}}"},
      {"{'': 1}", "{'': {$eq: 1}}"},
      {"{$expr: {$eq: ['$a', 1]}, a: {$exists: true}}",
       "{$and: [{a: {$exists: true}}, {$expr: {$eq: ['$a', 1]}}]}"},
      {"{z: {$foo: 1}, a: {$size: 2}, $jsonSchema: {}}",
       "{$and: [{a: {$size: 2}}, {$jsonSchema: {}}, {z: {$foo: 1}}]}"},
      {"{$and: [{a: 1}, 7, {$and: [{b: 2}]}]}", "{$and: [{a: {$eq: 1}}, {b: {$eq: 2}}]}"},
  };
  for (const CanonicalCase& c : cases) {
    // Comparing the printed forms keeps the order of children part of the check and shows both
    // documents when a row fails.
    EXPECT_EQ(debug_string(canonical_match(val(c.filter))), debug_string(doc(c.canonical)))
        << c.filter;
  }
}

// The table compares printed text, so this test asks the value itself for its BSON type: a 1 held
// as int64 or double fails here.
TEST(CanonicalMatch, AlwaysFalseIsInt32One) {
  const BsonDocument d = canonical_match(val("{a: {$in: []}}"));
  // Stops the test before at(0) could read from an empty document.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.at(0).second.is_int32());
}

// Rank 99 is the shared answer for an unknown operator, an empty name and a plain value such as
// {a: 5}, so these sort behind the ranked operators.
TEST(CanonicalMatch, Ranks) {
  EXPECT_EQ(match_type_rank("$and"), 0);
  EXPECT_EQ(match_type_rank("$lte"), 7);
  EXPECT_EQ(match_type_rank("$lt"), 8);
  EXPECT_EQ(match_type_rank("$_internalExprEq"), 22);
  EXPECT_EQ(match_type_rank(""), 99);
  EXPECT_EQ(match_type_rank("$near"), 99);
  // The pair holds the operator rank and then the path. The path is empty for {} and for a tree
  // operator such as $or, which belongs to no field.
  EXPECT_EQ(rank(BsonDocument{}), (std::pair<int32_t, std::string>{99, ""}));
  EXPECT_EQ(rank(doc("{a: 5}")), (std::pair<int32_t, std::string>{99, "a"}));
  EXPECT_EQ(rank(doc("{a: {$in: [1]}}")), (std::pair<int32_t, std::string>{14, "a"}));
  EXPECT_EQ(rank(doc("{$or: []}")), (std::pair<int32_t, std::string>{1, ""}));
}

struct StageCase {
  const char* sort;  // null for none
  // When true, the input already arrives in sort order, so no SORT stage is built and the limit
  // needs a LIMIT stage of its own above SKIP.
  bool sorted_by_index;
  const char* projection;  // null for none
  // Zero and negative skips add no SKIP stage.
  int64_t skip;
  // A negative limit counts by its magnitude, so -5 limits to 5. Zero means no limit, and so does
  // INT64_MIN, whose magnitude does not fit in int64_t.
  int64_t limit;
  const char* tree;
};

// A SORT below a SKIP must keep the skipped rows as well, so skip 2 with limit -5 gives
// limitAmount 2 + 5 = 7 inside SORT and no separate LIMIT. With both amounts at INT64_MAX the sum
// stays at INT64_MAX instead of wrapping. A projection of plain top-level flags is
// PROJECTION_SIMPLE; a dotted path or an operator such as $slice makes it PROJECTION_DEFAULT.
TEST(BuildStageTree, Table) {
  const char* scan = "{stage: 'COLLSCAN'}";
  const StageCase cases[] = {
      {nullptr, false, nullptr, 0, 0, "{stage: 'COLLSCAN'}"},
      {"{x: 1}", false, nullptr, 2, -5,
       "{stage: 'SKIP', skipAmount: 2L, inputStage: {stage: 'SORT', sortPattern: {x: 1}, "
       "memLimit: 104857600L, limitAmount: 7L, type: 'simple', inputStage: {stage: 'COLLSCAN'}}}"},
      {"{x: 1}", true, nullptr, 2, -5,
       "{stage: 'LIMIT', limitAmount: 5L, inputStage: {stage: 'SKIP', skipAmount: 2L, "
       "inputStage: {stage: 'COLLSCAN'}}}"},
      {"{x: 1}", false, nullptr, -3, 0,
       "{stage: 'SORT', sortPattern: {x: 1}, memLimit: 104857600L, type: 'simple', "
       "inputStage: {stage: 'COLLSCAN'}}"},
      {"{}", false, "{a: 1, b: 0}", 0, 1,
       "{stage: 'LIMIT', limitAmount: 1L, inputStage: {stage: 'PROJECTION_SIMPLE', "
       "transformBy: {a: 1, b: 0}, inputStage: {stage: 'COLLSCAN'}}}"},
      {nullptr, false, "{'a.b': 1}", 0, 0,
       "{stage: 'PROJECTION_DEFAULT', transformBy: {'a.b': 1}, inputStage: {stage: 'COLLSCAN'}}"},
      {nullptr, false, "{a: {$slice: 2}}", 0, 0,
       "{stage: 'PROJECTION_DEFAULT', transformBy: {a: {$slice: 2}}, "
       "inputStage: {stage: 'COLLSCAN'}}"},
      {nullptr, false, "{}", 0, INT64_MIN, "{stage: 'COLLSCAN'}"},
      {"{x: 1}", false, nullptr, INT64_MAX, INT64_MAX,
       "{stage: 'SKIP', skipAmount: 9223372036854775807L, inputStage: {stage: 'SORT', "
       "sortPattern: {x: 1}, memLimit: 104857600L, limitAmount: 9223372036854775807L, "
       "type: 'simple', inputStage: {stage: 'COLLSCAN'}}}"},
  };
  for (const StageCase& c : cases) {
    // Declared outside the ifs so that the pointers passed below stay valid during the call.
    BsonDocument sort, proj;
    if (c.sort) sort = doc(c.sort);
    if (c.projection) proj = doc(c.projection);
    // A null column is passed on as a null pointer, which keeps an absent sort or projection apart
    // from the empty document "{}", though neither adds a stage.
    const BsonDocument tree =
        build_stage_tree(doc(scan), c.sort ? &sort : nullptr, c.sorted_by_index,
                         c.projection ? &proj : nullptr, c.skip, c.limit);
    EXPECT_EQ(debug_string(tree), debug_string(doc(c.tree))) << c.tree;
  }
}

}  // namespace
}  // namespace morvalen_core::explain
