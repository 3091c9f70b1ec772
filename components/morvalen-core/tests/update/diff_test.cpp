// Update descriptions: computing, replaying and the change test.
#include "morvalen_core/diff.h"

#include <gtest/gtest.h>

#include <cmath>

#include "morvalen_core/update.h"
#include "../query/query_test_literal.h"

namespace morvalen_core::diff {
namespace {

using testlit::doc;
using testlit::val;

std::string describe(const BsonDocument& a, const BsonDocument& b, const BsonDocument* u) {
  auto r = compute_update_description_for(a, b, u);
  if (!r) return "<fallback>";
  return debug_string(*r);
}

// A description's bytes with its text, or how it failed.
std::string outcome(const fallback::Result<BsonDocument>& r) {
  if (!r) return r.error().is_bare() ? "<bare>" : "<error>";
  return debug_string(*r) + " " + encode_document(*r);
}

struct DescCase {
  const char* before;
  const char* after;
  const char* update;  // null for a replacement
  const char* description;
};

TEST(UpdateDescription, Table) {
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
      // An element put past the end by an operator that names no index of
      // the array (a "$push" to "n.3" makes n[3] an array) lists the array
      // whole; nulls before a named element are left to the replay's fill.
      {"{n: [3, 2, 3]}", "{n: [1.5, 2, 3, [null]]}", "{$push: {'n.3': null}, $set: {'n.0': 1.5}}",
       "{updatedFields: {n: [1.5, 2, 3, [null]]}, removedFields: [], truncatedArrays: []}"},
      {"{n: [3]}", "{n: [3, [7], null, 9]}", "{$push: {'n.1': 7}, $set: {'n.3': 9}}",
       "{updatedFields: {n: [3, [7], null, 9]}, removedFields: [], truncatedArrays: []}"},
      {"{n: [3]}", "{n: [3, null, null]}", "{$set: {'n.2': null, 'n.0': 3}}",
       "{updatedFields: {'n.2': null}, removedFields: [], truncatedArrays: []}"},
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
    BsonDocument u;
    if (c.update) u = doc(c.update);
    EXPECT_EQ(describe(doc(c.before), doc(c.after), c.update ? &u : nullptr),
              debug_string(doc(c.description)))
        << c.before << " -> " << c.after;
  }
}

TEST(UpdateDescription, NewSizeAndIndexComponentsAreInt32) {
  auto r = compute_update_description_for(doc("{a: [{'1': [1, 2]}]}"), doc("{a: [{'1': [1]}]}"),
                                          nullptr);
  ASSERT_TRUE(r);
  const BsonValue& t = r->get("truncatedArrays")->as_array()[0];
  EXPECT_TRUE(t.as_document().get("newSize")->is_int32());
  const BsonArray& comps = r->get("disambiguatedPaths")->as_document().get("a.0.1")->as_array();
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_TRUE(comps[1].is_int32());
  EXPECT_TRUE(comps[2].is_string());
}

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

TEST(UpdateDescription, PlanFromUpdateDocument) {
  const ElementPlan plan =
      build_plan(doc("{$set: {'a.1.2': 0, 'b.3': 0}, $inc: {'b.4': 1}, $push: {c: 1, b: 2, "
                     "d: {$each: [1], $sort: 1}}, $pop: {e: 1}, $unset: 5}"));
  ASSERT_TRUE(plan.contains("a"));
  EXPECT_EQ(std::get<std::set<int64_t>>(plan.at("a")), (std::set<int64_t>{1}));
  EXPECT_EQ(std::get<std::set<int64_t>>(plan.at("a.1")), (std::set<int64_t>{2}));
  EXPECT_TRUE(std::holds_alternative<AppendMark>(plan.at("b")));  // push replaces the set
  EXPECT_TRUE(std::holds_alternative<AppendMark>(plan.at("c")));
  EXPECT_FALSE(plan.contains("d"));
  EXPECT_FALSE(plan.contains("e"));
  // Once marked for appends, a later index leaves it so.
  const ElementPlan p2 = build_plan(doc("{$push: {a: 1}, $set: {'a.7': 1}}"));
  EXPECT_TRUE(std::holds_alternative<AppendMark>(p2.at("a")));
}

// The walk over the update's target paths against the walk over whole
// documents: the description must be the same to the byte, or the touched
// walk must decline. Each `after` is made by the update engine itself.
TEST(UpdateDescription, TouchedPathsMatchWholeDocumentWalk) {
  enum Expect { kTouched, kDeclines };
  struct Case {
    const char* before;
    const char* update;
    Expect expect;
  };
  const Case cases[] = {
      // Top-level $set of an existing field, of a new one, of several.
      {"{_id: 1, name: 'u', score: 5, tags: ['a', 'b'], text: 'xx'}", "{$set: {score: 6}}",
       kTouched},
      {"{_id: 1, a: 1}", "{$set: {b: 2}}", kTouched},
      {"{_id: 1, m: 1, a: 1}", "{$set: {z: 1, b: 2, a: 3}, $unset: {m: ''}}", kTouched},
      // Set to the value already there, and to an equal value of another
      // kind or bit pattern.
      {"{_id: 1, a: 1, b: 'x'}", "{$set: {a: 1, b: 'x'}}", kTouched},
      {"{_id: 1, a: 1}", "{$set: {a: 1.0}}", kTouched},
      {"{_id: 1, a: 1}", "{$set: {a: 1L}}", kTouched},
      {"{_id: 1, a: 0.0}", "{$set: {a: -0.0}}", kTouched},
      {"{_id: 1, a: NaN}", "{$set: {a: NaN}}", kTouched},
      // Type changes.
      {"{_id: 1, a: {b: 1}}", "{$set: {a: 5}}", kTouched},
      {"{_id: 1, a: 5}", "{$set: {a: {b: [1, {c: 2}]}}}", kTouched},
      {"{_id: 1, a: [1, 2]}", "{$set: {a: 'x'}}", kTouched},
      {"{_id: 1, a: 'x'}", "{$set: {a: [1, 2]}}", kTouched},
      {"{_id: 1, a: [1, 2, 3]}", "{$set: {a: [1, 2]}}", kTouched},
      {"{_id: 1, a: {x: 1, y: 2}}", "{$set: {a: {y: 2, x: 1}}}", kTouched},
      // Dotted $set into documents: existing, new, new parents, siblings.
      {"{_id: 1, a: {b: 1, c: {d: 1}}, e: 1}", "{$set: {'a.c.d': 2}}", kTouched},
      {"{_id: 1, a: {b: 1}}", "{$set: {'a.z': 2, 'a.c': 3}}", kTouched},
      {"{_id: 1}", "{$set: {'a.b.c': 1}}", kTouched},
      {"{_id: 1, a: {b: {c: 1, d: 2}}}", "{$set: {'a.b.c': 5}, $unset: {'a.b.d': 1}}", kTouched},
      {"{_id: 1, a: {b: 1}, a2: {b: 1}}", "{$set: {'a.b': 2, 'a2.b': 3, a1: 0}}", kTouched},
      // Into arrays: by index, past the end, into an element's document.
      {"{_id: 1, a: [1, 2, 3]}", "{$set: {'a.1': 9}}", kTouched},
      {"{_id: 1, a: [1, 2, 3]}", "{$set: {'a.5': 9}}", kTouched},
      {"{_id: 1, a: [{b: 1}, {b: 2}]}", "{$set: {'a.1.b': 5}}", kTouched},
      {"{_id: 1, a: [{b: 1}, {b: 2}]}", "{$set: {'a.0.b': 1}}", kTouched},
      {"{_id: 1, a: [[1, 2], [3]]}", "{$set: {'a.1.0': 4}}", kTouched},
      {"{_id: 1, a: {b: [1, 2]}}", "{$inc: {'a.b.0': 1}}", kTouched},
      {"{_id: 1, a: [{b: 1}, {b: 2}]}", "{$set: {'a.$[].b': 7}}", kTouched},
      // Digit-only names of document fields are disambiguated.
      {"{_id: 1, a: {'1': 'x', '2': 'y'}}", "{$set: {'a.1': 'z'}}", kTouched},
      {"{_id: 1, a: {'1': {b: 1}}}", "{$unset: {'a.1.b': 1}}", kTouched},
      // $unset of a present and of a missing field.
      {"{_id: 1, a: 1, b: 2}", "{$unset: {a: ''}}", kTouched},
      {"{_id: 1, a: 1}", "{$unset: {zz: '', 'a.b': ''}}", kTouched},
      {"{_id: 1, a: {b: 1}}", "{$unset: {'a.b': 1}}", kTouched},
      {"{_id: 1, a: [1, 2, 3]}", "{$unset: {'a.1': 1}}", kTouched},
      // $inc and the other operators that stay on their paths, creating
      // and changing fields.
      {"{_id: 1}", "{$inc: {n: 1}}", kTouched},
      {"{_id: 1, n: 1}", "{$inc: {n: 2, 'm.k': 1L}}", kTouched},
      {"{_id: 1, n: 1}", "{$inc: {n: 0}}", kTouched},
      {"{_id: 1, n: 2.5}", "{$mul: {n: 2}, $min: {lo: 3}, $max: {hi: 4}}", kTouched},
      {"{_id: 1, n: 2}", "{$max: {n: 1}}", kTouched},
      // Untouched fields of every kind that compares equal to itself.
      {"{_id: ObjectId('0123456789abcdef01234567'), d: 1.5, s: 's', i: 1, l: 2L, t: true, "
       "n: null, dt: Date(5), bin: BinData(0, 'FF05'), ts: Timestamp(1, 2), r: /a/i, "
       "dec: NumberDecimal('1.5'), nan: NaN, arr: [1, [2], {x: {y: 'z'}}], "
       "sub: {a: [NumberDecimal('NaN'), Code('c')]}, k: 0}",
       "{$set: {k: 1}}", kTouched},
      {"{_id: 1, sub: {s: Symbol('s')}, k: 0}", "{$set: {'sub.t': 1}}", kTouched},
      // Untouched values that the whole walk records or refuses.
      {"{_id: 1, m: MinKey, k: 0}", "{$set: {k: 1}}", kDeclines},
      {"{_id: 1, m: [MaxKey], k: 0}", "{$set: {k: 1}}", kDeclines},
      {"{_id: 1, sub: {m: MinKey}, k: 0}", "{$set: {k: 1}}", kDeclines},
      {"{_id: 1, u: undefined, k: 0}", "{$set: {k: 1}}", kDeclines},
      // Inside an array a document is compared against the first field of
      // each name, so a repeated name with another value is a change.
      {"{_id: 1, arr: [{a: 1, a: 2}], k: 0}", "{$set: {k: 1}}", kDeclines},
      {"{_id: 1, arr: [[{a: 1, a: 1}]], k: 0}", "{$set: {k: 1}}", kTouched},
      // Other operators and replacements take the whole walk.
      {"{_id: 1, a: [1, 2, 3]}", "{$push: {a: 4}}", kDeclines},
      {"{_id: 1, a: 1}", "{$rename: {a: 'b'}}", kDeclines},
      {"{_id: 1, a: [1, 2, 3]}", "{$set: {k: 1}, $pop: {a: 1}}", kDeclines},
  };
  for (const Case& c : cases) {
    const BsonDocument before = doc(c.before);
    const BsonDocument update = doc(c.update);
    auto after = update::apply_update(before, update, false);
    ASSERT_TRUE(after) << c.update << " on " << c.before;
    auto whole = diff_whole_documents(before, *after, &update);
    auto touched = describe_by_touched_paths(before, *after, update);
    auto chosen = compute_update_description_for(before, *after, &update);
    EXPECT_EQ(outcome(chosen), outcome(whole)) << c.update << " on " << c.before;
    if (c.expect == kDeclines) {
      EXPECT_FALSE(touched) << c.update << " on " << c.before;
      continue;
    }
    ASSERT_TRUE(touched) << c.update << " on " << c.before;
    EXPECT_EQ(outcome(*touched), outcome(whole)) << c.update << " on " << c.before;
  }
}

// A value on a target path that refuses comparison fails both walks alike.
TEST(UpdateDescription, TouchedPathsPassComparisonFailuresUp) {
  const BsonDocument before = doc("{_id: 1, a: undefined, b: 1}");
  const BsonDocument update = doc("{$set: {b: 2}}");
  BsonDocument after = before;
  after.set("a", BsonUndefined{});
  EXPECT_FALSE(describe_by_touched_paths(before, after, update));  // untouched: declines
  auto r = compute_update_description_for(before, after, &update);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_bare());
  const BsonDocument on_it = doc("{$set: {a: 1}}");
  const BsonDocument changed = doc("{_id: 1, a: 1, b: 1}");
  auto touched = describe_by_touched_paths(before, changed, on_it);
  ASSERT_TRUE(touched);
  ASSERT_FALSE(*touched);
  EXPECT_TRUE(touched->error().is_bare());
  EXPECT_FALSE(compute_update_description_for(before, changed, &on_it));
}

TEST(ApplyUpdateDescription, UpdatesThenRemovalsThenTruncations) {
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
    EXPECT_EQ(debug_string(*r), debug_string(doc(c.result))) << c.description;
  }
  // A path that cannot be written gives the bare signal.
  auto r = apply_update_description(doc("{a: 5}"), doc("{updatedFields: {'a.b': 1}}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_bare());
}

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
      {"{n: [3, 2, 3]}", "{n: [1.5, 2, 3, [null]]}", "{$push: {'n.3': null}, $set: {'n.0': 1.5}}"},
      {"{n: [3, 2, 3]}", "{n: [1.5, 2, 3, {x: [1]}]}", "{$push: {'n.3.x': 1}, $set: {'n.0': 1.5}}"},
      {"{n: [3]}", "{n: [3, [7], null, 9]}", "{$push: {'n.1': 7}, $set: {'n.3': 9}}"},
      {"{n: [3]}", "{n: [3, null, [7]]}", "{$push: {'n.2': 7}, $set: {'n.0': 3}}"},
  };
  for (const Case& c : cases) {
    BsonDocument u;
    if (c.update) u = doc(c.update);
    auto desc =
        compute_update_description_for(doc(c.before), doc(c.after), c.update ? &u : nullptr);
    ASSERT_TRUE(desc) << c.before;
    auto replayed = apply_update_description(doc(c.before), *desc);
    ASSERT_TRUE(replayed) << c.before;
    EXPECT_FALSE(doc_changed(*replayed, doc(c.after)))
        << debug_string(*replayed) << " != " << c.after;
  }
}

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
