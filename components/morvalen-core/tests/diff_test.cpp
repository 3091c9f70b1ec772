// Update descriptions: computing, replaying and the change test.
#include "morvalen_core/diff.h"

#include <gtest/gtest.h>

#include <cmath>

#include "query_test_literal.h"

namespace morvalen_core::diff {
namespace {

using testlit::doc;
using testlit::val;

// Turns either outcome into text, so a row whose documents cannot be compared fails with
// "<fallback>" in the message and the remaining rows still run. The bare failure carries nothing
// worth printing; its form is checked in ComparisonFailuresArePassedUp.
std::string describe(const BsonDocument& a, const BsonDocument& b, const BsonDocument* u) {
  auto r = compute_update_description_for(a, b, u);
  if (!r) return "<fallback>";
  return debug_string(*r);
}

// One row of the table. The expected description is parsed and printed again before the
// comparison, so spacing and quoting in the literal are free, while field order and number kinds
// are not.
struct DescCase {
  const char* before;
  const char* after;
  const char* update;  // null for a replacement
  const char* description;
};

// The update document decides how arrays are described. Without one, [1, 2, 3] against [1, 5]
// gives 'a.1': 5 and a truncation to 2. With one, positions are reported where the operators name
// them or append, and otherwise the whole array is given: $pop on [1, 2, 3] yields a: [1, 2] and
// no truncation.
TEST(UpdateDescription, Table) {
  // Some rows turn on what the update leaves unsaid. $set of 'a.5' on three elements pads
  // positions 3 and 4 with null, yet only 'a.5' is listed. $addToSet names a but not b, so a gives
  // 'a.1': 2 and b is written out whole. $push to 'a.0.b' gives all of a, while $set of 'a.1.b'
  // gives just that path.
  const DescCase cases[] = {
      {"{_id: 1, a: 1, b: 2}", "{_id: 1, a: 1, b: 3, c: 4}", nullptr,
       "{updatedFields: {b: 3, c: 4}, removedFields: [], truncatedArrays: []}"},
      // New fields in byte order of their names, not in the new document's.
      {"{}", "{z: 1, a: 2, B: 3}", nullptr,
       "{updatedFields: {B: 3, a: 2, z: 1}, removedFields: [], truncatedArrays: []}"},
      {"{b: {c: 1, d: 2}}", "{b: {c: 1}}", "{$unset: {'b.d': 1}}",
       "{updatedFields: {}, removedFields: ['b.d'], truncatedArrays: []}"},
      {"{b: {c: 1}}", "{b: {}}", nullptr,
       "{updatedFields: {}, removedFields: ['b.c'], truncatedArrays: []}"},
      {"{b: {c: 1}}", "{b: 5}", nullptr,
       "{updatedFields: {b: 5}, removedFields: [], truncatedArrays: []}"},
      {"{b: 5}", "{b: {c: 1}}", nullptr,
       "{updatedFields: {b: {c: 1}}, removedFields: [], truncatedArrays: []}"},
      // Kinds and bit patterns count; a NaN left in place does not.
      {"{a: 1}", "{a: 1.0}", nullptr,
       "{updatedFields: {a: 1.0}, removedFields: [], truncatedArrays: []}"},
      {"{a: 1}", "{a: 1L}", nullptr,
       "{updatedFields: {a: 1L}, removedFields: [], truncatedArrays: []}"},
      {"{a: 0.0}", "{a: -0.0}", nullptr,
       "{updatedFields: {a: -0.0}, removedFields: [], truncatedArrays: []}"},
      {"{a: NaN}", "{a: NaN}", nullptr,
       "{updatedFields: {}, removedFields: [], truncatedArrays: []}"},
      {"{b: {x: 1, y: 2}}", "{b: {y: 2, x: 1}}", nullptr,
       "{updatedFields: {}, removedFields: [], truncatedArrays: []}"},
      // Element plans from the update document.
      {"{a: [1, 2, 3]}", "{a: [1, 2, 3, 4]}", "{$push: {a: 4}}",
       "{updatedFields: {'a.3': 4}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1, 2, 3]}", "{a: [1, 9, 3]}", "{$set: {'a.1': 9}}",
       "{updatedFields: {'a.1': 9}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1, 2, 3]}", "{a: [1, 2, 3, null, null, 9]}", "{$set: {'a.5': 9}}",
       "{updatedFields: {'a.5': 9}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1, 2, 3]}", "{a: [1, 2]}", "{$pop: {a: 1}}",
       "{updatedFields: {a: [1, 2]}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1, 2, 3]}", "{a: [2, 3, 4]}", "{$push: {a: {$each: [4], $slice: -3}}}",
       "{updatedFields: {a: [2, 3, 4]}, removedFields: [], truncatedArrays: []}"},
      {"{a: [{b: [1]}]}", "{a: [{b: [1, 1]}]}", "{$push: {'a.0.b': 1}}",
       "{updatedFields: {a: [{b: [1, 1]}]}, removedFields: [], truncatedArrays: []}"},
      {"{a: [{b: 1}, {b: 2}]}", "{a: [{b: 1}, {b: 5}]}", "{$set: {'a.1.b': 5}}",
       "{updatedFields: {'a.1.b': 5}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1], b: [1]}", "{a: [1, 2], b: [1, 2]}", "{$addToSet: {a: 2}, $inc: {c: 1}}",
       "{updatedFields: {'a.1': 2, b: [1, 2]}, removedFields: [], truncatedArrays: []}"},
      // Replacements compare arrays element by element.
      {"{a: [1, 2, 3]}", "{a: [1, 5]}", nullptr,
       "{updatedFields: {'a.1': 5}, removedFields: [], "
       "truncatedArrays: [{field: 'a', newSize: 2}]}"},
      {"{a: [1, 2]}", "{a: [1, 2, 3]}", nullptr,
       "{updatedFields: {'a.2': 3}, removedFields: [], truncatedArrays: []}"},
      {"{a: [1, 2]}", "{a: []}", nullptr,
       "{updatedFields: {}, removedFields: [], truncatedArrays: [{field: 'a', newSize: 0}]}"},
      // Digit-only field names are recorded with their components.
      {"{a: {'1': 'x'}}", "{a: {'1': 'y'}}", nullptr,
       "{updatedFields: {'a.1': 'y'}, removedFields: [], truncatedArrays: [], "
       "disambiguatedPaths: {'a.1': ['a', '1']}}"},
      {"{a: ['x']}", "{a: ['y']}", nullptr,
       "{updatedFields: {'a.0': 'y'}, removedFields: [], truncatedArrays: []}"},
      {"{'7': {b: [1, 2]}}", "{'7': {b: [1]}}", nullptr,
       "{updatedFields: {}, removedFields: [], truncatedArrays: [{field: '7.b', newSize: 1}], "
       "disambiguatedPaths: {'7.b': ['7', 'b']}}"},
      {"{a: [{'0': 1}]}", "{a: [{}]}", nullptr,
       "{updatedFields: {}, removedFields: ['a.0.0'], truncatedArrays: [], "
       "disambiguatedPaths: {'a.0.0': ['a', 0, '0']}}"},
  };
  for (const DescCase& c : cases) {
    // Declared inside the loop so that the pointer passed below stays valid for the call and no
    // row sees the update of the row before.
    BsonDocument u;
    if (c.update) u = doc(c.update);
    // A null pointer, not an empty document, stands for a replacement, so the address of u is
    // passed only when the row has an update.
    EXPECT_EQ(describe(doc(c.before), doc(c.after), c.update ? &u : nullptr),
              debug_string(doc(c.description)))
        << c.before << " -> " << c.after;
  }
}

// Checks the kinds of the numbers in the description, for an array that sits under a digit-only
// field name inside an array element. In 'a.0.1' the 0 is an array position and the '1' a field
// name, which the dotted path alone cannot tell apart.
TEST(UpdateDescription, NewSizeAndIndexComponentsAreInt32) {
  auto r = compute_update_description_for(doc("{a: [{'1': [1, 2]}]}"), doc("{a: [{'1': [1]}]}"),
                                          nullptr);
  ASSERT_TRUE(r);
  const BsonValue& t = r->get("truncatedArrays")->as_array()[0];
  EXPECT_TRUE(t.as_document().get("newSize")->is_int32());
  const BsonArray& comps = r->get("disambiguatedPaths")->as_document().get("a.0.1")->as_array();
  // The size must hold before positions 1 and 2 are read, so this check ends the test on failure.
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_TRUE(comps[1].is_int32());
  EXPECT_TRUE(comps[2].is_string());
}

// A field present in both documents is compared even when the two values look the same, so
// undefined against undefined already fails. The second call shows that the failure also comes up
// from inside an array, where undefined meets 1.
TEST(UpdateDescription, ComparisonFailuresArePassedUp) {
  // py_eq declines undefined values: no description can be made.
  auto r = compute_update_description_for(doc("{a: undefined}"), doc("{a: undefined}"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_bare());
  r = compute_update_description_for(doc("{a: [undefined]}"), doc("{a: [1]}"), nullptr);
  ASSERT_FALSE(r);
  // A field only on one side is never compared.
  EXPECT_TRUE(compute_update_description_for(doc("{}"), doc("{a: undefined}"), nullptr));
}

// The plan maps an array's path to either a set of positions or an append mark. Each number in a
// path adds a position to the path before it: 'a.1.2' gives {1} for a and {2} for 'a.1'.
TEST(UpdateDescription, PlanFromUpdateDocument) {
  // b is named by $set with 3, by $inc with 4 and by $push, to bring a position set and an append
  // together on one path. The $unset: 5 has no document of paths and must be passed over without
  // disturbing the rest.
  const ElementPlan plan =
      build_plan(doc("{$set: {'a.1.2': 0, 'b.3': 0}, $inc: {'b.4': 1}, $push: {c: 1, b: 2, "
                     "d: {$each: [1], $sort: 1}}, $pop: {e: 1}, $unset: 5}"));
  // Guards the at() calls below. The std::get there throws when the entry holds an append mark, so
  // those lines check the kind of the entry as well as its positions.
  ASSERT_TRUE(plan.contains("a"));
  EXPECT_EQ(std::get<std::set<int64_t>>(plan.at("a")), (std::set<int64_t>{1}));
  EXPECT_EQ(std::get<std::set<int64_t>>(plan.at("a.1")), (std::set<int64_t>{2}));
  EXPECT_TRUE(std::holds_alternative<AppendMark>(plan.at("b")));  // push replaces the set
  EXPECT_TRUE(std::holds_alternative<AppendMark>(plan.at("c")));
  // A $push with $sort can move existing elements, and $pop takes one away. Neither leaves an
  // entry, so such an array has no positions to report.
  EXPECT_FALSE(plan.contains("d"));
  EXPECT_FALSE(plan.contains("e"));
  // Once marked for appends, a later index leaves it so.
  const ElementPlan p2 = build_plan(doc("{$push: {a: 1}, $set: {'a.7': 1}}"));
  EXPECT_TRUE(std::holds_alternative<AppendMark>(p2.at("a")));
}

// Parts of a description that cannot be used are skipped, not reported. A newSize of -1, of 5 for
// three elements, or of 2.0 leaves the array alone, while 2L cuts it to two. Removing the absent
// 'x.y' or the non-string 7 does nothing, and neither does a whole section of the wrong kind, such
// as updatedFields: 5.
TEST(ApplyUpdateDescription, UpdatesThenRemovalsThenTruncations) {
  // The member named doc is reached only through a Case, so doc(c.doc) in the loop still calls the
  // parsing helper.
  struct Case {
    const char* doc;
    const char* description;
    const char* result;
  };
  const Case cases[] = {
      {"{a: [1, 2, 3]}",
       "{updatedFields: {'a.0': 9}, removedFields: [], truncatedArrays: [{field: 'a', newSize: "
       "1}]}",
       "{a: [9]}"},
      {"{a: [1, 2, 3]}", "{truncatedArrays: [{field: 'a', newSize: -1}]}", "{a: [1, 2, 3]}"},
      {"{a: [1, 2, 3]}", "{truncatedArrays: [{field: 'a', newSize: 5}]}", "{a: [1, 2, 3]}"},
      {"{a: [1, 2, 3]}", "{truncatedArrays: [{field: 'a', newSize: 2L}]}", "{a: [1, 2]}"},
      {"{a: [1, 2, 3]}", "{truncatedArrays: [{field: 'a', newSize: 2.0}, 5, {field: 'b'}]}",
       "{a: [1, 2, 3]}"},
      {"{a: 1, b: {c: 1, d: 2}}",
       "{updatedFields: {e: 1}, removedFields: ['b.d', 'x.y', 7], truncatedArrays: []}",
       "{a: 1, b: {c: 1}, e: 1}"},
      {"{a: 1}", "{updatedFields: 5, removedFields: 'a'}", "{a: 1}"},
  };
  for (const Case& c : cases) {
    auto r = apply_update_description(doc(c.doc), doc(c.description));
    ASSERT_TRUE(r) << c.description;
    // Comparing printed forms also fixes the place of a new field: e comes after a and b in the
    // expected result.
    EXPECT_EQ(debug_string(*r), debug_string(doc(c.result))) << c.description;
  }
  // A path that cannot be written gives the bare signal.
  auto r = apply_update_description(doc("{a: 5}"), doc("{updatedFields: {'a.b': 1}}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_bare());
}

// Ties the two functions together: the description computed from before and after, applied to
// before, must give after. In the 'a.5' case the description holds nothing but 'a.5': 9, so the
// replay itself must fill positions 3 and 4 with null.
TEST(ApplyUpdateDescription, ReplayRoundTrips) {
  struct Case {
    const char* before;
    const char* after;
    const char* update;
  };
  const Case cases[] = {
      {"{_id: 1, a: [1, 2, 3], b: {c: 1, d: 2}}", "{_id: 1, a: [1, 5], b: {c: 1}, e: 'x'}",
       nullptr},
      {"{a: [1, 2, 3]}", "{a: [1, 2, 3, 4]}", "{$push: {a: 4}}"},
      {"{a: [1, 2, 3]}", "{a: [1, 2, 3, null, null, 9]}", "{$set: {'a.5': 9}}"},
      {"{a: [[1, 2], [3]]}", "{a: [[1], [3, 4, 5]]}", nullptr},
      {"{a: {'1': [0, 0]}, b: 1}", "{a: {'1': [0]}}", nullptr},
  };
  for (const Case& c : cases) {
    BsonDocument u;
    if (c.update) u = doc(c.update);
    auto desc =
        compute_update_description_for(doc(c.before), doc(c.after), c.update ? &u : nullptr);
    ASSERT_TRUE(desc) << c.before;
    auto replayed = apply_update_description(doc(c.before), *desc);
    ASSERT_TRUE(replayed) << c.before;
    // doc_changed is stricter than the description. Reordering {x: 1, y: 2} to {y: 2, x: 1} inside
    // b gives an empty description but counts as a change, so a row that only reorders nested
    // fields could not pass here.
    EXPECT_FALSE(doc_changed(*replayed, doc(c.after)))
        << debug_string(*replayed) << " != " << c.after;
  }
}

// This test compares encodings, not values: field order, number kind and the sign of zero count,
// and two NaN literals are the same although NaN == NaN is false. The last four lines apply the
// same rule to single values, where a shorter array also differs from a longer one.
TEST(DocChanged, FieldOrderKindsAndBits) {
  EXPECT_FALSE(doc_changed(doc("{a: 1, b: [1.5, {c: 'x'}]}"), doc("{a: 1, b: [1.5, {c: 'x'}]}")));
  EXPECT_TRUE(doc_changed(doc("{b: {x: 1, y: 2}}"), doc("{b: {y: 2, x: 1}}")));
  EXPECT_TRUE(doc_changed(doc("{a: 1}"), doc("{a: 1.0}")));
  EXPECT_TRUE(doc_changed(doc("{a: 0.0}"), doc("{a: -0.0}")));
  EXPECT_FALSE(doc_changed(doc("{a: NaN}"), doc("{a: NaN}")));
  EXPECT_TRUE(doc_changed(doc("{a: 1}"), doc("{a: 1, b: 1}")));
  EXPECT_TRUE(doc_changed(doc("{a: 1}"), doc("{b: 1}")));
  EXPECT_TRUE(same_encoding(val("[1, 2]"), val("[1, 2]")));
  EXPECT_FALSE(same_encoding(val("[1, 2]"), val("[1, 2.0]")));
  EXPECT_FALSE(same_encoding(val("[1]"), val("[1, 2]")));
  EXPECT_TRUE(same_encoding(val("'s'"), val("'s'")));
}

}  // namespace
}  // namespace morvalen_core::diff
