// The array update operators, "$push" sorting and the "$addToSet" equality.
#include <gtest/gtest.h>

#include "morvalen_core/update.h"
#include "update_test_support.h"

namespace morvalen_core::update {
namespace {

using update_test::D;
using update_test::expected;
using update_test::outcome;
using update_test::run_update;
using update_test::show;
using update_test::V;

using update_test::Case;
using update_test::check_all;

// The rows fix an order of work: the items go in at $position, then $sort runs, then $slice cuts.
// [3, 1] with $each [2], $sort 1 and $slice -2 becomes [3, 1, 2], then [1, 2, 3], then [2, 3], and
// writing the modifiers in another order gives the same answer. Modifiers count when $each is
// present; without it the document is pushed as one plain element.
TEST(UpdatePush, AppendAndModifiers) {
  // A negative $position counts back from the end and stops at the front: on three elements -1
  // inserts before the 3 and -10 before the 1, while 10L lands at the end. A positive $slice keeps
  // elements from the front and a negative one from the back, and a size beyond the length keeps
  // the whole array. The smallest 64-bit integer has a row because its negation does not fit in 64
  // bits, so flipping the sign to get a count would overflow.
  const Case cases[] = {
      {"{}", "{$push: {a: 1}}", "{a: [1]}"},
      {"{a: [1]}", "{$push: {a: {x: 1}}}", "{a: [1, {x: 1}]}"},
      {"{a: []}", "{$push: {a: {$slice: 2}}}", "{a: [{$slice: 2}]}"},  // no "$each"
      {"{a: [1, 2, 3]}", "{$push: {a: {$each: [8, 9], $position: 1}}}", "{a: [1, 8, 9, 2, 3]}"},
      {"{a: [1, 2, 3]}", "{$push: {a: {$each: [8, 9], $position: -1}}}", "{a: [1, 2, 8, 9, 3]}"},
      {"{a: [1, 2, 3]}", "{$push: {a: {$each: [8, 9], $position: -10}}}", "{a: [8, 9, 1, 2, 3]}"},
      {"{a: [1, 2, 3]}", "{$push: {a: {$each: [8, 9], $position: 10L}}}", "{a: [1, 2, 3, 8, 9]}"},
      {"{a: [3, 1]}", "{$push: {a: {$each: [2], $sort: 1, $slice: -2}}}", "{a: [2, 3]}"},
      {"{a: [3, 1]}", "{$push: {a: {$slice: -2, $sort: 1, $each: [2]}}}", "{a: [2, 3]}"},
      {"{a: [3, 1]}", "{$push: {a: {$each: [2], $sort: -1}}}", "{a: [3, 2, 1]}"},
      {"{a: [1, 2]}", "{$push: {a: {$each: [], $slice: 0}}}", "{a: []}"},
      {"{a: [1, 2]}", "{$push: {a: {$each: [], $slice: 5}}}", "{a: [1, 2]}"},
      {"{a: [1, 2]}", "{$push: {a: {$each: [], $slice: -5}}}", "{a: [1, 2]}"},
      {"{a: [1, 2, 3]}", "{$push: {a: {$each: [4], $slice: 2}}}", "{a: [1, 2]}"},
      {"{a: [1]}", "{$push: {a: {$each: [2], $slice: -9223372036854775808L}}}", "{a: [1, 2]}"},
      {"{}", "{$push: {a.b: {$each: [1, 2]}}}", "{a: {b: [1, 2]}}"},
      {"{a: []}", "{$push: {a: {$each: [1, 2], $bogus: 1}}}", "bare"},
      {"{a: []}", "{$push: {a: {$each: 1}}}",
       "error 2: The argument to $each in $push must be an array but it was of type: int"},
      {"{a: []}", "{$push: {a: {$each: [1], $position: true}}}",
       "error 2: The value for $position must be an integer value, not of type: bool"},
      {"{a: []}", "{$push: {a: {$each: [1], $position: 1.0}}}", "bare"},
      {"{a: []}", "{$push: {a: {$each: [1], $slice: false}}}",
       "error 2: The value for $slice must be an integer value but was given type: bool"},
      {"{a: []}", "{$push: {a: {$each: [1], $slice: 1.0}}}", "bare"},
      {"{_id: 1, a: 5}", "{$push: {a: 1}}",
       "error 2: The field 'a' must be an array but is of type int in document {_id: 1}"},
  };
  check_all(cases);
}

// With a field spec, a document that lacks the field goes before those that have it, as {y: 1}
// does, yet the plain number 3 goes after {x: 1}. With a number as spec whole values are compared,
// and mixed types come out as null, number, string, document. The double -1.0 is accepted as
// descending, but 2, 1.5, nan and a field direction of 0 fail.
TEST(UpdatePushSort, Table) {
  struct SortCase {
    std::string_view array;
    std::string_view spec;
    std::string_view result;
  };
  const SortCase cases[] = {
      {"[{x: 2}, {y: 1}, {x: 1}]", "{x: 1}", "[{y: 1}, {x: 1}, {x: 2}]"},
      {"[3, {x: 1}]", "{x: 1}", "[{x: 1}, 3]"},
      {"[{x: 1, y: 1}, {x: 2, y: 5}, {x: 1, y: 3}]", "{x: 1, y: -1}",
       "[{x: 1, y: 3}, {x: 1, y: 1}, {x: 2, y: 5}]"},
      {"[{x: {z: 2}}, {x: {z: 1}}]", "{x.z: 1}", "[{x: {z: 1}}, {x: {z: 2}}]"},
      {"[2, 1]", "{}", "[2, 1]"},
      {"[\"b\", 1, null, {}]", "1", "[null, 1, \"b\", {}]"},
      {"[1, 2.0, 3L]", "-1.0", "[3L, 2.0, 1]"},
      {"[1, 1.0, 1L]", "1", "[1, 1.0, 1L]"},  // stable among equals
      {"[1]", "2", "bare"},
      {"[1]", "\"asc\"", "bare"},
      {"[1]", "{x: 0}", "bare"},
      {"[1]", "1.5", "bare"},
      {"[1]", "nan", "bare"},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " on " + std::string(c.array));
    // push_sort reorders its argument in place, so the case needs an array of its own, and the
    // sorted order is read back from it.
    BsonArray arr = V(c.array).as_array();
    auto r = push_sort(arr, V(c.spec));
    // The expected text is parsed and shown again, so both sides share one formatting and a
    // mismatch points at the contents.
    EXPECT_EQ(r ? show(BsonValue(arr)) : outcome(r),
              c.result == "bare" ? "bare" : show(V(c.result)));
  }

  // Sorting can fail on the values as well as on the spec: a DBPointer next to a number yields an
  // error instead of an order, so callers have to check the result.
  BsonArray with_pointer{1, BsonDbPointer{"db.c", ObjectId{}}};
  EXPECT_FALSE(push_sort(with_pointer, V("1")).has_value());
}

// 1 drops the last element and -1 the first; a long or a whole double such as -1.0 works as well,
// while 1.5 is refused. A missing field or an empty array is a successful update that changes
// nothing, but a field of another type is error 14.
TEST(UpdatePop, Table) {
  const Case cases[] = {
      {"{a: [1, 2, 3]}", "{$pop: {a: 1}}", "{a: [1, 2]}"},
      {"{a: [1, 2, 3]}", "{$pop: {a: -1}}", "{a: [2, 3]}"},
      {"{a: [1, 2, 3]}", "{$pop: {a: -1L}}", "{a: [2, 3]}"},
      {"{a: []}", "{$pop: {a: 1}}", "{a: []}"},
      {"{}", "{$pop: {a: 1}}", "{}"},
      {"{a: [1]}", "{$pop: {a: 2}}", "error 9: $pop expects 1 or -1, found: 2"},
      {"{a: [1]}", "{$pop: {a: 0}}", "error 9: $pop expects 1 or -1, found: 0"},
      {"{a: [1]}", "{$pop: {a: \"x\"}}", "error 9: Expected a number in: a: \"x\""},
      {"{a: [1]}", "{$pop: {a: 1.5}}", "error 9: Expected an integer: a: 1.5"},
      {"{a: [1, 2]}", "{$pop: {a: -1.0}}", "{a: [2]}"},
      {"{a: 5}", "{$pop: {a: 1}}",
       "error 14: Path 'a' contains an element of non-array type 'int'"},
      // Checked before expansion, so it fails even with nothing selected.
      {"{a: []}", "{$pop: {a.$[]: 3}}", "error 9: $pop expects 1 or -1, found: 3"},
  };
  check_all(cases);
}

// executor_context tells a fault found in the stored document from one in the update's own
// argument.
TEST(UpdatePop, ErrorMarks) {
  BsonDocument d = D("{a: 5}");
  auto on_value = apply_op(d, "$pop", V("{a: 1}"), ArrayFilterMap{}, BsonDocument{});
  ASSERT_FALSE(on_value.has_value());
  EXPECT_TRUE(on_value.error().server_error()->executor_context);
  // The field still holds 5, so this call has two faults: a bad argument and a non-array target.
  // The false mark shows that the argument is judged first.
  auto on_spec = apply_op(d, "$pop", V("{a: 2}"), ArrayFilterMap{}, BsonDocument{});
  ASSERT_FALSE(on_spec.has_value());
  EXPECT_FALSE(on_spec.error().server_error()->executor_context);
}

// A missing field means nothing to remove for $pull and $pullAll, whereas $addToSet creates the
// array even when $each is empty. $pullAll reports a non-array field under the name $pull. A wrong
// $each is error 14 here but error 2 with slightly different wording in $push, so the two texts
// cannot be shared.
TEST(UpdatePull, ChecksThatNeedNoMatching) {
  const Case cases[] = {
      {"{}", "{$pull: {a: 1}}", "{}"},
      {"{a: 5}", "{$pull: {a: 1}}", "error 2: Cannot apply $pull to a non-array value"},
      {"{a: 5}", "{$pullAll: {a: [1]}}", "error 2: Cannot apply $pull to a non-array value"},
      {"{a: [1]}", "{$pullAll: {a: 1}}", "bare"},
      {"{}", "{$pullAll: {a: [1]}}", "{}"},
      {"{a: []}", "{$addToSet: {a: {$each: 5}}}",
       "error 14: The argument to $each in $addToSet must be an array but it was of type int"},
      {"{a: \"s\"}", "{$addToSet: {a: 1}}",
       "error 2: Cannot apply $addToSet to non-array field. Field named 'a' has non-array type "
       "string"},
      {"{}", "{$addToSet: {a: {$each: []}}}", "{a: []}"},
  };
  check_all(cases);
}

// A plain value removes elements equal to it by number, so 2 takes out both 2 and 2.0. A plain
// document acts as a query on the elements: {b: 1} removes {b: 1, c: 2} despite the extra field,
// and {} removes the documents but leaves the 2. An element that is itself an array is matched
// through its contents, so $in [5] removes [1, 5] and keeps [2].
TEST(UpdatePull, Conditions) {
  const Case cases[] = {
      {"{a: [1, 2, 2.0, 3]}", "{$pull: {a: 2}}", "{a: [1, 3]}"},
      {"{a: [1, 2, 3]}", "{$pull: {a: {$gte: 2}}}", "{a: [1]}"},
      {"{a: [\"xa\", \"b\"]}", "{$pull: {a: regex(\"^x\")}}", "{a: [\"b\"]}"},
      {"{a: [{b: 1, c: 2}, {b: 2}, 1]}", "{$pull: {a: {b: 1}}}", "{a: [{b: 2}, 1]}"},
      {"{a: [{b: 1}, 2, {}]}", "{$pull: {a: {}}}", "{a: [2]}"},
      {"{a: [[1, 5], [2]]}", "{$pull: {a: {$in: [5]}}}", "{a: [[2]]}"},
      {"{a: [1, 2]}", "{$pull: {a: 5}}", "{a: [1, 2]}"},
      // The matcher's own failures end the update.
      {"{a: [1, 2]}", "{$pull: {a: {$bogus: 1}}}", "bare"},
  };
  check_all(cases);
}

// Numbers are equal by value across types, also inside arrays, but documents with the same fields
// in another order are different. When an equal element exists, the stored one stays as it is, so
// [1.0] does not turn into [1]. Values from $each are also compared with those just added: [1, 1,
// 2] on a missing field gives [1, 2].
TEST(UpdateAddToSet, Equality) {
  const Case cases[] = {
      {"{a: [1.0]}", "{$addToSet: {a: 1}}", "{a: [1.0]}"},
      {"{a: [{y: 2, x: 1}]}", "{$addToSet: {a: {x: 1, y: 2}}}",
       "{a: [{y: 2, x: 1}, {x: 1, y: 2}]}"},
      {"{}", "{$addToSet: {a: {$each: [1, 1, 2]}}}", "{a: [1, 2]}"},
      {"{a: [[1, 2]]}", "{$addToSet: {a: [1, 2.0]}}", "{a: [[1, 2]]}"},
      {"{a: [regex(\"x\", \"i\")]}", "{$addToSet: {a: regex(\"x\", \"i\")}}",
       "{a: [regex(\"x\", \"i\")]}"},
      {"{a: [1, 1.0, \"x\", \"y\"]}", "{$pullAll: {a: [1, \"x\"]}}", "{a: [\"y\"]}"},
  };
  check_all(cases);
  // The comparison returns a result that can fail, so success is checked apart from the answer:
  // "ok" here means the values could be compared, and the next line reads the verdict, which is
  // false.
  EXPECT_EQ(outcome(addtoset_eq(V("{x: 1, y: 2}"), V("{y: 2, x: 1}"))), "ok");
  EXPECT_FALSE(*addtoset_eq(V("{x: 1, y: 2}"), V("{y: 2, x: 1}")));
  EXPECT_TRUE(*addtoset_eq(V("{x: [1]}"), V("{x: [1.0]}")));
}

}  // namespace
}  // namespace morvalen_core::update
