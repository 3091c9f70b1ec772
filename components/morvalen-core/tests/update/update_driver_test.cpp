// The update driver: operator updates, replacements, the "_id" guard, array
// filters and the positions a "$" path refers to.
#include <gtest/gtest.h>

#include "morvalen_core/update.h"
#include "update_test_support.h"

namespace morvalen_core::update {
namespace {

using update_test::D;
using update_test::expected;
using update_test::run_update;
using update_test::show;

TEST(UpdateDriver, Replacement) {
  struct Case {
    std::string_view doc, update, result;
    // Two rows turn this on: a later dollar field such as $b is an error in an ordinary
    // replacement but is stored as plain data on an upsert.
    bool upsert = false;
  };
  const Case cases[] = {
      {"{_id: 1, w: 0}", "{v: 1}", "{_id: 1, v: 1}"},
      {"{_id: 1, w: 0}", "{v: 1, _id: 1}", "{_id: 1, v: 1}"},
      {"{_id: 1, w: 0}", "{_id: 2}", "bare"},
      {"{_id: 1, w: 0}", "{_id: 1.0}", "bare"},
      {"{_id: 1, w: 0}", "{}", "{_id: 1}"},
      {"{w: 0}", "{v: 1, _id: 3}", "{v: 1, _id: 3}"},
      {"{_id: 1}", "{a: 1, $b: 2}",
       "error 52: The dollar ($) prefixed field '$b' in '$b' is not allowed in the context of an "
       "update's replacement document. Consider using an aggregation pipeline with $replaceWith."},
      {"{_id: 1}", "{a: 1, $b: 2}", "{_id: 1, a: 1, $b: 2}", true},
      {"{_id: 1}", "{\"\": 1, $b: 2}", "{_id: 1, \"\": 1, $b: 2}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_update(c.doc, c.update, c.upsert), expected(c.result)) << c.update;
  }

  // This fault lies in the replacement and not in the stored document, yet it carries the executor
  // mark, unlike a bad $pop argument.
  auto r = apply_update(D("{_id: 1}"), D("{a: 1, $b: 2}"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().server_error()->executor_context);
}

// $setOnInsert takes effect on an upsert and is skipped otherwise. The _id guard looks at the
// outcome: setting the same value passes, 1.0 in place of 1 or an $unset fails, and a document
// without _id may gain one. Once the first name starts with a dollar, a later plain name such as b
// is an unknown modifier and not a field to store.
TEST(UpdateDriver, OperatorForm) {
  struct Case {
    std::string_view doc, update, result;
    bool upsert = false;
  };
  const Case cases[] = {
      {"{_id: 1}", "{$setOnInsert: {x: 1}, $set: {y: 2}}", "{_id: 1, y: 2}"},
      {"{_id: 1}", "{$setOnInsert: {x: 1}, $set: {y: 2}}", "{_id: 1, x: 1, y: 2}", true},
      {"{_id: 1}", "{$set: {_id: 5}}", "bare"},
      {"{_id: 1}", "{$set: {_id: 1.0}}", "bare"},
      {"{_id: 1}", "{$set: {_id: 1}}", "{_id: 1}"},
      {"{_id: 1}", "{$unset: {_id: 1}}", "bare"},
      {"{x: 1}", "{$inc: {x: 1}}", "{x: 2}"},
      {"{x: 1}", "{$set: {_id: 7}}", "{x: 1, _id: 7}"},
      {"{_id: 1, a: [1, 2, 3]}", "{$set: {a.$[]: 0}}", "{_id: 1, a: [0, 0, 0]}"},
      // Operators run in the update's order.
      {"{_id: 1}", "{$set: {y: 1}, $inc: {x: 1}}", "{_id: 1, y: 1, x: 1}"},
      {"{_id: 1}", "{$inc: {x: 1}, $set: {y: 1}}", "{_id: 1, x: 1, y: 1}"},
      {"{_id: 1, a: 1}", "{$set: {a: 1}, $inc: {a.b: 1}}", "bare"},  // a conflict
      {"{_id: 1}", "{$foo: {x: 1}}",
       "error 9: Unknown modifier: $foo. Expected a valid update modifier or pipeline-style update "
       "specified as an array"},
      {"{_id: 1}", "{$set: {a: 1}, b: 2}",
       "error 9: Unknown modifier: b. Expected a valid update modifier or pipeline-style update "
       "specified as an array"},
      {"{_id: 1}", "{$set: {\"\": 1}}", "error 56: An empty update path is not valid."},
      {"{_id: 1}", "{$set: {a..b: 1}}",
       "error 56: The update path 'a..b' contains an empty field name, which is not allowed."},
      {"{_id: 1}", "{$currentDate: {d: true}}", "bare"},
      // The first failing operator ends the update and nothing is kept.
      {"{_id: 1, a: 5}", "{$set: {b: 1}, $push: {a: 1}}",
       "error 2: The field 'a' must be an array but is of type int in document {_id: 1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_update(c.doc, c.update, c.upsert), expected(c.result)) << c.update;
  }
}

TEST(UpdateDriver, StoredDocumentIsNeverChanged) {
  const BsonDocument stored = D("{_id: 1, a: [1, 2], b: {c: 1}}");
  // The text is taken before the updates run, so a write that leaked into the stored document
  // would show up in the last comparison.
  const std::string before = show(stored);
  // Both writes reach below the top level, into a nested document and an array, where a shallow
  // copy would still share data with the original.
  ASSERT_TRUE(apply_update(stored, D("{$set: {b.c: 2}, $pop: {a: 1}}"), false).has_value());
  // $set succeeds before $push fails on b, which is a document, so this covers work that was half
  // done when the error came.
  ASSERT_FALSE(apply_update(stored, D("{$set: {b.c: 2}, $push: {b: 1}}"), false).has_value());
  EXPECT_EQ(show(stored), before);
}

// These updates must fail before a write takes place, mostly because the filters and the
// identifiers used in the paths do not fit together.
TEST(UpdateDriver, ArrayFilterChecks) {
  const std::string_view doc = "{_id: 1, a: [1, 2, 3]}";
  const std::string_view update = "{$set: {a.$[x]: 0}}";
  // One filter may speak about one identifier; x and y together are refused.
  EXPECT_EQ(run_update(doc, update, false, {"{x: 1, y: 2}"}), "bare");
  // An identifier that starts with a capital letter is refused, and so is the underscore in the
  // next check.
  EXPECT_EQ(run_update(doc, update, false, {"{X: 1}"}), "bare");
  EXPECT_EQ(run_update(doc, update, false, {"{x_y: 1}"}), "bare");
  // Two filters for x would leave it open which one selects the elements.
  EXPECT_EQ(run_update(doc, update, false, {"{x: 1}", "{x: 2}"}), "bare");
  // A filter that no path uses is an error, and the next check covers the opposite case, an
  // identifier without a filter.
  EXPECT_EQ(run_update(doc, "{$set: {a.$[]: 0}}", false, {"{x: 1}"}), "bare");
  EXPECT_EQ(run_update(doc, "{$set: {a.$[y]: 1}}"), "bare");
  // A bad array filter is reported before an unknown operator.
  EXPECT_EQ(run_update(doc, "{$foo: {a.$[x]: 1}}", false, {"{X: 1}"}), "bare");
  EXPECT_EQ(run_update(doc, "{$inc: {a: 1}}"), "bare");  // an array under $inc
}

TEST(UpdateDriver, ArrayFiltersApplied) {
  const std::string_view doc = "{_id: 1, a: [1, 2, 3]}";
  // The elements 2 and 3 pass the filter, so the path expands to a.1 and a.2 and the 1 stays.
  EXPECT_EQ(run_update(doc, "{$set: {a.$[x]: 0}}", false, {"{x: {$gt: 1}}"}),
            expected("{_id: 1, a: [1, 0, 0]}"));
  // A filter that selects nothing is not an error: the update succeeds and returns the document
  // unchanged.
  EXPECT_EQ(run_update(doc, "{$set: {a.$[x]: 0}}", false, {"{x: {$gt: 5}}"}), expected(doc));
  // The filter tests a field inside the element: v is 2 at index 1, so that element alone becomes
  // 12.
  EXPECT_EQ(run_update("{_id: 1, a: [{v: 1}, {v: 2}]}", "{$inc: {a.$[e].v: 10}}", false,
                       {"{e.v: {$gte: 2}}"}),
            expected("{_id: 1, a: [{v: 1}, {v: 12}]}"));
}

// An identifier is the first component of a field path in the filter, and it is listed once even
// if several fields start with it.
TEST(UpdateDriver, ExtractIdentifiers) {
  EXPECT_EQ(extract_af_identifiers(D("{x.v: 1}")), std::vector<std::string>{"x"});
  EXPECT_EQ(extract_af_identifiers(D("{x: 1, y.a: 2, x.b: 3}")),
            (std::vector<std::string>{"x", "y"}));
  // The branches of $or are searched, an entry that is not a document is skipped, and the contents
  // of $expr are ignored, so z is not listed.
  EXPECT_EQ(extract_af_identifiers(D("{$or: [{x: 1}, {y: 1}, 5], $expr: {z: 1}}")),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(extract_af_identifiers(D("{$and: 5}")), std::vector<std::string>{});
}

// The query first yields the index of the matching element for an array path, and that document is
// then handed to the update to fill in the dollar.
TEST(UpdateDriver, PositionalMatches) {
  const BsonDocument doc = D("{_id: 1, a: [{x: 1}, {x: 2}]}");
  const BsonDocument matches = find_positional_matches(doc, D("{a.x: 2}"));
  // The element {x: 2} sits at index 1, and the index is recorded as a 64-bit integer under the
  // path of the array.
  EXPECT_EQ(show(matches), show(D("{a: 1L}")));
  // With a recorded at 1, a.$.y becomes a.1.y, so the second element gains the field.
  auto r = apply_update_with(doc, D("{$set: {a.$.y: 5}}"), false, {}, matches);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(show(*r), show(D("{_id: 1, a: [{x: 1}, {x: 2, y: 5}]}")));

  // No index is recorded for $elemMatch, nor for a condition nested in $and, although both would
  // match the element at index 1.
  EXPECT_EQ(show(find_positional_matches(doc, D("{a: {$elemMatch: {x: 2}}}"))), "{}");
  EXPECT_EQ(show(find_positional_matches(doc, D("{$and: [{a.x: 2}]}"))), "{}");
  EXPECT_EQ(show(find_positional_matches(D("{a: [3, 4]}"), D("{a.x: 1}"))), "{}");
  // The component _ finds the scalar 4 at index 1, whereas x in the check before finds nothing in
  // an array of numbers.
  EXPECT_EQ(show(find_positional_matches(D("{a: [3, 4]}"), D("{a._: 4}"))), show(D("{a: 1L}")));
  // a.x: 1 already holds at index 0 but a.y: 2 holds at index 1 alone; the single entry for a is
  // 1, the element that meets both.
  EXPECT_EQ(
      show(find_positional_matches(D("{a: [{x: 1, y: 1}, {x: 1, y: 2}]}"), D("{a.x: 1, a.y: 2}"))),
      show(D("{a: 1L}")));
}

TEST(UpdateDriver, PositionalWithoutMatch) {
  // Without a recorded index the dollar has no meaning, so the update fails instead of picking an
  // element.
  EXPECT_EQ(run_update("{_id: 1, a: [1, 2]}", "{$set: {a.$: 5}}"), "bare");
  EXPECT_EQ(run_update("{_id: 1, a: [1, 2]}", "{$set: {a.$: 5}}", false, {}, "{a: 1L}"),
            expected("{_id: 1, a: [1, 5]}"));
}

}  // namespace
}  // namespace morvalen_core::update
