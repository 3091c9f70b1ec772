/*
 * Pins three decisions about partial and sparse indexes. query_implies_partial and
 * sparse_index_usable look at a query alone and say whether the index can answer it, while
 * doc_in_partial evaluates the filter against one document. The first two are tables of shell-text
 * literals with the expected answer.
 */
#include "morvalen_storage/index_eligibility.h"

#include <gtest/gtest.h>

#include "index_fixture.h"

namespace morvalen_storage {
namespace {

using testing::desc;
using testing::doc;

TEST(IndexEligibility, QueryImpliesPartial) {
  struct Case {
    const char* partial;
    const char* query;
    bool want;
  };
  // A condition proves a bound when its whole range lies inside: {$gte: 6} proves {$gt: 5}, but
  // {$gte: 5} lets 5 itself through. False also covers cases that are true in logic but not
  // proved, such as {$in: [6, 7]} for {$gt: 5}. A plain {a: 5} filter is stricter than {$eq: 5}:
  // only the latter accepts 5.0.
  const Case cases[] = {
      {"{a: {$gt: 5}}", "{a: {$gt: 5}}", true},
      {"{a: {$gt: 5}}", "{a: {$gte: 6}}", true},
      {"{a: {$gt: 5}}", "{a: 7}", true},
      {"{a: {$gt: 5}}", "{a: {$eq: 7}}", true},
      {"{a: {$gt: 5}}", "{a: {$gte: 5}}", false},
      {"{a: {$gt: 5}}", "{a: {$in: [6, 7]}}", false},
      {"{a: {$gt: 5}}", "{a: {$gt: 'x'}}", false},
      {"{a: {$gt: 5}}", "{b: 7}", false},
      {"{a: {$gt: 5}}", "{a: {$lt: 9}}", false},
      {"{a: {$lt: 10}}", "{a: {$lt: 10}}", true},
      {"{a: {$lt: 10}}", "{a: {$lte: 9}}", true},
      {"{a: {$lt: 10}}", "{a: {$lte: 10}}", false},
      {"{a: {$lte: 10}}", "{a: {$lte: 10}}", true},
      {"{a: {$gte: 3}}", "{a: {$gt: 3}}", true},
      {"{a: {$gte: 3}}", "{a: 3}", true},
      // Both bounds need proof; one condition may prove several.
      {"{a: {$gt: 1, $lt: 9}}", "{a: 5}", true},
      {"{a: {$gt: 1, $lt: 9}}", "{a: {$gt: 2}}", false},
      {"{a: {$gt: 0}}", "{a: NaN}", false},
      {"{a: {$gt: NaN}}", "{a: {$gt: NaN}}", false},
      {"{a: {$eq: 5}}", "{a: 5}", true},
      {"{a: {$eq: 5}}", "{a: {$eq: 5}}", true},
      {"{a: {$eq: 5}}", "{a: 5.0}", true},
      {"{a: {$eq: 5}}", "{a: {$lte: 5}}", false},
      {"{a: 5}", "{a: 5.0}", false},
      {"{a: 5}", "{a: {$eq: 5, $lt: 9}}", true},
      {"{a: 5}", "{a: {$lt: 9}}", false},
      {"{a: {b: 1, c: 2}}", "{a: {c: 2, b: 1}}", true},
      {"{a: {$exists: true}}", "{a: {$exists: true}}", false},
      {"{a: {$gt: 1}, b: 2}", "{a: 3, b: 2, c: 0}", true},
      {"{a: {$gt: 1}, b: 2}", "{a: 3}", false},
      {"{}", "{}", true},
  };
  for (const auto& c : cases) {
    // The query goes first and the partial filter second, the reverse of the struct's field order;
    // both are documents, so a swap would still compile.
    EXPECT_EQ(query_implies_partial(doc(c.query), doc(c.partial)), c.want)
        << c.partial << " by " << c.query;
  }
}

TEST(IndexEligibility, SparseIndexUsable) {
  struct Case {
    const char* query;
    bool want;
  };
  // A condition is evidence when a document without the field can't match it. {$in: [1, null]} and
  // {$ne: 3} can match such a document, which the sparse index may not hold, so a false answer
  // keeps results complete.
  const Case cases[] = {
      {"{b: 3}", true},
      {"{a: {$exists: true}}", true},
      {"{a: {$in: [1, 2]}}", true},
      {"{a: {x: 1}}", true},
      {"{a: {}}", true},
      {"{a: {$gt: 1, $size: 2}}", true},
      {"{a: null}", false},
      {"{a: {$ne: 3}}", false},
      {"{a: {$exists: false}}", false},
      {"{a: {$exists: 0}}", false},
      {"{a: {$exists: null}}", false},
      {"{a: {$eq: null}}", false},
      {"{a: {$in: [1, null]}}", false},
      {"{a: {$gt: 1, $not: {$gt: 5}}}", false},
      {"{c: 1}", false},
      // The first field with evidence decides.
      {"{a: null, b: 1}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sparse_index_usable(doc("{a: 1, b: 1}"), doc(c.query)), c.want) << c.query;
  }
  // A pattern without fields leaves nothing that could give evidence.
  EXPECT_FALSE(sparse_index_usable(doc("{}"), doc("{a: 1}")));
}

TEST(IndexEligibility, DocInPartial) {
  // No filter: true without evaluating anything.
  auto plain = doc_in_partial(doc("{}"), desc("a_1", "{a: 1}"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain);
  // An empty filter document is no filter.
  EXPECT_FALSE(desc("a_1", "{a: 1}", "{partialFilterExpression: {}}").partial_filter);

  const IndexDesc index =
      desc("a_1", "{a: 1}", "{partialFilterExpression: {a: {$gt: 5}, b: {$exists: true}}}");
  // b: 0 satisfies $exists because only presence counts. The next two documents each break one
  // condition: b is absent, then a sits on the excluded bound 5.
  EXPECT_TRUE(*doc_in_partial(doc("{a: 6, b: 0}"), index));
  EXPECT_FALSE(*doc_in_partial(doc("{a: 6}"), index));
  EXPECT_FALSE(*doc_in_partial(doc("{a: 5, b: 0}"), index));

  // A filter that can't be evaluated comes back as an error, not as false, so it stays distinct
  // from a document outside the filter.
  auto unsupported = doc_in_partial(
      doc("{a: 1}"), desc("a_1", "{a: 1}", "{partialFilterExpression: {$where: 'x'}}"));
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is<StorageError::QueryUnsupported>() ||
              unsupported.error().is<StorageError::QueryError>())
      << unsupported.error().debug();
}

}  // namespace
}  // namespace morvalen_storage
