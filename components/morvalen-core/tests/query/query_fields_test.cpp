// Field predicates and array descent, through both filter entry points.
#include <gtest/gtest.h>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT

TEST(FieldPredicates, NullMissingAndArrayDescent) {
  // One predicate over the same seven documents.
  const char* docs[] = {"{}",     "{a: null}", "{a: [1, null]}", "{a: [1]}",
                        "{a: 5}", "{a: 5.0}",  "{a: [[5]]}"};
  // Both lists run parallel to docs, so a document added there needs an entry in each. Null is met
  // by a missing field, by a stored null and by a null element. 5 is met by 5.0 but not by [[5]],
  // because arrays are opened one level only.
  const Expect null_wants[] = {T, T, T, F, F, F, F};
  const Expect five_wants[] = {F, F, F, F, T, T, F};
  for (size_t i = 0; i < std::size(docs); ++i) {
    check_both({"{a: null}", docs[i], null_wants[i]});
    check_both({"{a: 5}", docs[i], five_wants[i]});
  }
}

// An array in the filter matches the whole value or one element: [5] is found in [5] and in [[5],
// 1], but not in a plain 5. One key without a dollar sign turns the predicate into a literal, so
// {$gt: 1, b: 2} is compared as a document. Documents compare in key order, which is why {b: 1, c:
// 2} differs from {c: 2, b: 1}.
TEST(FieldPredicates, Equality) {
  // For 'a.b' against null, it matters whether the path yields an absent candidate or none. A
  // scalar a, an empty document and [{c: 1}] each give an absent one, which equals null; [] and
  // [1, 2] give none, so nothing can match. A segment such as 0 is tried both as an index and as a
  // field name of the elements.
  const Case cases[] = {
      {"{a: 5}", "{a: [1, 5]}", T},
      {"{a: [5]}", "{a: [5]}", T},
      {"{a: [5]}", "{a: [[5], 1]}", T},
      {"{a: [5]}", "{a: 5}", F},
      {"{a: null}", "{a: undefined}", F},
      {"{'a.b': null}", "{a: 5}", T},
      {"{'a.b': null}", "{a: {}}", T},
      {"{'a.b': null}", "{a: [{c: 1}]}", T},
      {"{'a.b': null}", "{a: []}", F},
      {"{'a.b': null}", "{a: [1, 2]}", F},
      {"{'a.1': 5}", "{a: [4, 5]}", T},
      {"{'a.1': 5}", "{a: [4, [5]]}", F},
      {"{'a.0.b': 1}", "{a: [{b: 1}]}", T},
      {"{'a.0': 'x'}", "{a: [{'0': 'x'}]}", T},
      {"{'a.0': 'x'}", "{a: [[1], {'0': 'x'}]}", T},
      {"{'a.0': 1}", "{a: [[1], {'0': 'x'}]}", F},  // [1] came through an index: not expanded
      {"{'a.b': 2}", "{a: [{b: 1}, {b: [2]}]}", T},
      {"{'a.b.c': 1}", "{a: {b: {c: 1}}}", T},
      {"{'a..b': 1}", "{a: {'': {b: 1}}}", T},
      {"{'': 1}", "{'': 1}", T},
      {"{a: {$gt: 1, b: 2}}", "{a: {$gt: 1, b: 2}}", T},
      {"{a: {$gt: 1, b: 2}}", "{a: 5}", F},
      {"{a: {}}", "{a: {}}", T},
      {"{a: {b: 1, c: 2}}", "{a: {c: 2, b: 1}}", F},
      {"{a: {$eq: /x/}}", "{a: /x/}", T},
      {"{a: {$eq: /x/}}", "{a: 'x'}", F},
      {"{a: /x/}", "{a: 'axe'}", T},
      {"{a: /x/}", "{a: ['b', 'xy']}", T},
      {"{a: {$in: [/x/]}}", "{a: 'x'}", T},
      {"{a: undefined}", "{a: 1}", BARE},
  };
  check_all(cases);
}

// Values of another kind do not compare, so '3' is not above 2; MinKey and MaxKey are the
// exception and order against any kind, even a missing field. NaN equals NaN for $gte and $lte,
// whatever its sign and whether double or decimal, but is neither above nor below. A regex
// argument raises even when the field is missing.
TEST(FieldPredicates, OrderedComparisons) {
  const Case cases[] = {
      {"{a: {$gt: 2}}", "{a: 3}", T},
      {"{a: {$gt: 2}}", "{a: [1, 3]}", T},
      {"{a: {$gt: 2}}", "{a: '3'}", F},
      {"{a: {$gt: null}}", "{}", F},
      {"{a: {$lt: null}}", "{a: null}", F},
      {"{a: {$gte: null}}", "{}", T},
      {"{a: {$gte: null}}", "{a: null}", T},
      {"{a: {$lte: null}}", "{a: 1}", F},
      {"{a: {$gte: NaN}}", "{a: NaN}", T},
      {"{a: {$gte: NaN}}", "{a: NumberDecimal('NaN')}", T},
      {"{a: {$lte: NumberDecimal('-nan')}}", "{a: NaN}", T},
      {"{a: {$gt: NaN}}", "{a: NaN}", F},
      {"{a: {$gte: NaN}}", "{a: 1}", F},
      {"{a: {$gt: MinKey}}", "{}", T},
      {"{a: {$lt: MaxKey}}", "{a: 'x'}", T},
      {"{a: {$gte: [1, 2]}}", "{a: [1, 2]}", T},
      {"{a: {$gt: 1, $lt: 3}}", "{a: [0, 4]}", T},  // each operator finds its own element
      {"{a: {$gt: 1, $lt: 3}}", "{a: [5]}", F},
      {"{a: {$gt: 1, $lt: 3}}", "{a: [0, 2]}", T},
      {"{'a.1': {$gt: 4}}", "{a: [1, [5]]}", F},
      {"{a: {$gt: /x/}}", "{a: 1}",
       err(2, "Can't have RegEx as arg to non-equality predicate over field 'a'.")},
      {"{'x.y': {$lte: /x/}}", "{}",
       err(2, "Can't have RegEx as arg to non-equality predicate over field 'x.y'.")},
  };
  check_all(cases);
}

// $ne and $nin negate the answer for the whole field, so one equal element makes them false and a
// missing field makes them true for a value other than null. The $in list is checked before it is
// searched: [1, {$gt: 1}] raises although 1 would already have matched.
TEST(FieldPredicates, NotEqualAndMembership) {
  const Case cases[] = {
      {"{a: {$ne: 5}}", "{}", T},
      {"{a: {$ne: 5}}", "{a: [1, 2]}", T},
      {"{a: {$ne: 5}}", "{a: [1, 5]}", F},
      {"{a: {$ne: /x/}}", "{a: 1}", err(2, "Can't have regex as arg to $ne.")},
      {"{a: {$nin: [1]}}", "{}", T},
      {"{a: {$nin: [1]}}", "{a: [2, 1]}", F},
      {"{a: {$nin: []}}", "{a: 1}", T},
      {"{a: {$in: []}}", "{a: 1}", F},
      {"{a: {$in: [null]}}", "{}", T},
      {"{a: {$in: [2, 1]}}", "{a: [0, 1]}", T},
      {"{a: {$in: [/^b/, 3]}}", "{a: 'bc'}", T},
      {"{a: {$in: 5}}", "{a: 5}", err(2, "$in needs an array")},
      {"{a: {$nin: 5}}", "{}", err(2, "$nin needs an array")},
      {"{a: {$in: [1, {$gt: 1}]}}", "{a: 1}", err(2, "cannot nest $ under $in")},
      {"{a: {$nin: [{b: 1, $c: 1}]}}", "{a: 1}", err(2, "cannot nest $ under $in")},
      {"{a: {$in: [{b: 1}]}}", "{a: {b: 1}}", T},
      // Operators run in order and stop at the first false one.
      {"{a: {$gt: 5, $in: 3}}", "{a: 1}", F},
      {"{a: {$gt: 0, $in: 3}}", "{a: 1}", err(2, "$in needs an array")},
  };
  check_all(cases);
}

// The argument is read for its truth: 0, null and a decimal zero ask for absence, while NaN, 'no'
// and 2L ask for presence. A stored null counts as present, so one {b: null} among the elements is
// enough for 'a.b'.
TEST(FieldPredicates, Exists) {
  const Case cases[] = {
      {"{'a.b': {$exists: true}}", "{a: [1, 2]}", F},
      {"{'a.b': {$exists: true}}", "{a: [{c: 1}]}", F},
      {"{'a.b': {$exists: true}}", "{a: [{c: 1}, {b: null}]}", T},
      {"{a: {$exists: 0}}", "{}", T},
      {"{a: {$exists: 0}}", "{a: 1}", F},
      {"{a: {$exists: NaN}}", "{a: 1}", T},
      {"{a: {$exists: null}}", "{}", T},
      {"{a: {$exists: 'no'}}", "{a: 1}", T},
      {"{a: {$exists: NumberDecimal('0')}}", "{}", T},
      {"{a: {$exists: NumberDecimal('-NaN')}}", "{a: 1}", T},
      {"{a: {$exists: NumberDecimal('1E-400')}}", "{a: 1}", F},  // reads as the double 0
      {"{a: {$exists: 2L}}", "{a: 1}", T},
  };
  check_all(cases);
}

// The inner answer is negated once for the field, not for each element: ['y', 'x'] contains a
// match for /x/, so $not is false. An unknown operator raises here, where the same {$foo: 1}
// directly under a field gives the bare fall-back; $comment falls back in both places.
TEST(FieldPredicates, Not) {
  const Case cases[] = {
      {"{a: {$not: {$gt: 5}}}", "{}", T},
      {"{a: {$not: {$gt: 5}}}", "{a: 3}", T},
      {"{a: {$not: {$gt: 5}}}", "{a: 7}", F},
      {"{a: {$not: /x/}}", "{a: 'y'}", T},
      {"{a: {$not: /x/}}", "{a: ['y', 'x']}", F},
      {"{a: {$not: {$foo: 1}}}", "{a: 1}", err(2, "unknown operator: $foo")},
      {"{a: {$not: {$comment: 1}}}", "{a: 1}", BARE},
      {"{a: {$not: {}}}", "{a: 1}", err(2, "$not argument must be a non-empty object")},
      {"{a: {$not: 5}}", "{a: 1}", err(2, "$not argument must be a regex or an object")},
      {"{a: {$not: {b: 1}}}", "{a: 1}", err(2, "unknown operator: b")},
      // Errors from inside are passed on, never negated.
      {"{a: {$not: {$in: 1}}}", "{a: 1}", err(2, "$in needs an array")},
      {"{a: {$not: {$regex: 'x', $options: 'g'}}}", "{a: 1}", BARE},
  };
  check_all(cases);
}

// Some operators only make sense beside another. $options alone falls back but works next to
// $regex, and $maxDistance alone falls back but is accepted next to $near. $comment, which is
// allowed at the top level, falls back inside a field predicate. The option letters i, m, s, u and
// x are accepted together, and g is not.
TEST(FieldPredicates, UnknownAndQualifyingOperators) {
  const Case cases[] = {
      {"{a: {$foo: 1}}", "{a: 1}", BARE},
      {"{a: {$comment: 'x'}}", "{a: 1}", BARE},
      {"{a: {$maxDistance: 1}}", "{a: 1}", BARE},
      {"{a: {$regex: 'x', $options: 'g'}}", "{a: 'x'}", BARE},
      {"{a: {$options: 'i'}}", "{a: 'x'}", BARE},
      {"{a: {$regex: 'x', $options: 1}}", "{a: 'x'}", BARE},
      {"{a: {$regex: 'X', $options: 'imsux'}}", "{a: 'x'}", T},
      {"{a: {$regex: 'x', $options: ''}}", "{a: 'x'}", T},
      {"{a: {$geoWithin: {}}}", "{a: 1}", BARE},
      {"{a: {$near: [0, 0], $maxDistance: 1}}", "{a: [0, 0]}", T},
  };
  check_all(cases);
}

// Strength 2 ignores case. The $gt row shows that ordering follows the collation too: by bytes 'B'
// (0x42) comes before 'a' (0x61), and only the collation puts it after. A Symbol compares like a
// string here.
TEST(FieldPredicates, CollationReachesFieldClauses) {
  const collation::Collation ci{.strength = 2};
  const Case cases[] = {
      {"{a: 'ABC'}", "{a: 'abc'}", T},
      {"{a: {$in: ['X', 'ABC']}}", "{a: ['abc']}", T},
      {"{a: {$gt: 'a'}}", "{a: 'B'}", T},
      {"{a: Symbol('abc')}", "{a: 'ABC'}", T},
      {"{a: {$ne: 'abc'}}", "{a: 'ABC'}", F},
      // Operators outside the comparisons do not see the collation.
      {"{a: {$all: ['ABC']}}", "{a: 'abc'}", F},
  };
  check_all(cases, &ci);
  const collation::Collation numeric{.numeric_ordering = true};
  // Numeric ordering cannot decide an equality.
  check_both({"{a: 'x'}", "{a: 'x'}", BARE}, &numeric);
}

TEST(CandidateResolution, MarksAndAbsentCandidates) {
  // The four elements cover the cases a path can meet in an array: a document with b, a document
  // without it, a scalar and a nested array.
  const BsonDocument d = testlit::doc("{a: [{b: 1}, {c: 2}, 3, [4]]}");
  struct Want {
    const char* path;
    std::vector<std::pair<const char*, bool>> cands;  // value literal ("" absent), mark
  };
  // 'a.b' gives one candidate for each of the two documents and none for 3 or [4]. 'a.1' gives the
  // element at index 1 with the mark false, then one absent candidate for each document, which has
  // no field named 1. An index past the end, as in 'a.5', still leaves its own absent candidate. A
  // false mark is what keeps predicates such as equality from opening an array reached by index.
  const Want wants[] = {
      {"a", {{"[{b: 1}, {c: 2}, 3, [4]]", true}}},
      {"a.b", {{"1", true}, {"", true}}},
      {"a.1", {{"{c: 2}", false}, {"", true}, {"", true}}},
      {"a.5", {{"", false}, {"", true}, {"", true}}},
      {"a.b.c", {{"", true}, {"", true}}},
      {"x.y", {{"", true}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    const auto got = resolve_candidates(d, w.path);
    // A wrong count has to stop the test, because the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), w.cands.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].flag, w.cands[i].second) << i;
      // Absent is a null pointer, which is different from a pointer to a stored null value.
      if (*w.cands[i].first == '\0') {
        EXPECT_EQ(got[i].value, nullptr) << i;
      } else {
        ASSERT_NE(got[i].value, nullptr) << i;
        EXPECT_EQ(*got[i].value, testlit::val(w.cands[i].first)) << i;
      }
    }
  }
  // An empty array has no element to carry the path on, so there is not even an absent candidate.
  // This is why {'a.b': null} is false on {a: []}.
  EXPECT_TRUE(resolve_candidates(testlit::doc("{a: []}"), "a.b").empty());
}

}  // namespace
}  // namespace morvalen_core::query
