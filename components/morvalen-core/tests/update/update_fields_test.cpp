// The operator frame, the setter and the field operators "$set",
// "$setOnInsert", "$unset" and "$rename".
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

// apply_op alone, against a working document.
std::string op(std::string_view doc, std::string_view name, std::string_view arg) {
  // The operator writes into d in place, so success is read from d and not from the result. No
  // array filters and no recorded positions are passed, and the checks of the driver are bypassed.
  BsonDocument d = D(doc);
  auto r = apply_op(d, name, V(arg), ArrayFilterMap{}, BsonDocument{});
  return r ? show(d) : outcome(r);
}

// An empty argument is a valid update without effect, while an argument that is not a document
// fails.
TEST(UpdateFrame, ArgumentShapeAndNames) {
  EXPECT_EQ(op("{a: 1}", "$set", "{}"), expected("{a: 1}"));
  EXPECT_EQ(op("{a: 1}", "$set", "5"), "bare");
  // The name is checked even when there is no field to work on, so an unknown operator cannot pass
  // as an empty update.
  EXPECT_EQ(op("{a: 1}", "$foo", "{}"), "bare");
  EXPECT_EQ(op("{a: 1}", "$SET", "{a: 2}"), "bare");  // names are case-sensitive
  // The store resolves "$currentDate" before the driver runs.
  EXPECT_EQ(op("{a: 1}", "$currentDate", "{d: true}"), "bare");
  // Taken alone, this operator writes like $set; skipping it on an ordinary update is the driver's
  // task.
  EXPECT_EQ(op("{}", "$setOnInsert", "{x: 1}"), expected("{x: 1}"));
}

// An existing field keeps its place when it is overwritten. Missing steps on the way are created
// as documents, and an index past the end fills the gap with null: a.3 on [0] adds two nulls
// before the 1. An existing null is not replaced by a document, so a.b.c fails when b is null.
TEST(UpdateSet, Paths) {
  const Case cases[] = {
      {"{_id: 1, a: 1, b: 1, c: 1}", "{$set: {b: 2}}", "{_id: 1, a: 1, b: 2, c: 1}"},
      {"{_id: 1}", "{$set: {a.b.c: 1}}", "{_id: 1, a: {b: {c: 1}}}"},
      {"{_id: 1, a: [0]}", "{$set: {a.3: 1}}", "{_id: 1, a: [0, null, null, 1]}"},
      {"{_id: 1, a: [{b: 1}]}", "{$set: {a.0.b: 2, a.0.c: 3}}", "{_id: 1, a: [{b: 2, c: 3}]}"},
      {"{_id: 1, a: {b: 1}}", "{$set: {a: [1, {x: 2}]}}", "{_id: 1, a: [1, {x: 2}]}"},
      // A path through a value that holds no fields, or a field name against
      // an array, is blocked: the store explains it.
      {"{_id: 1, a: 5}", "{$set: {a.b: 1}}", "bare"},
      {"{_id: 1, a: [0]}", "{$set: {a.x: 1}}", "bare"},
      {"{_id: 1, a: {b: null}}", "{$set: {a.b.c: 1}}", "bare"},
  };
  check_all(cases);
}

// A write the document could not take must never read as success.
TEST(UpdateSet, NoSilentLostWrites) {
  // For a.5.b on [0] the indexes 1 to 4 become null and the new document goes to 5. The index of
  // twenty nines exceeds the range of a 64-bit integer, so it has to be refused and must not wrap
  // round to a small one.
  const Case cases[] = {
      // An intermediate index past the end pads the array and creates the
      // document there, as a final index does.
      {"{_id: 1, a: [0]}", "{$set: {a.5.b: 1}}",
       "{_id: 1, a: [0, null, null, null, null, {b: 1}]}"},
      {"{_id: 1, a: [[1]]}", "{$set: {a.0.2.x: 1}}", "{_id: 1, a: [[1, null, {x: 1}]]}"},
      {"{_id: 1, a: []}", "{$inc: {a.1.n: 2}}", "{_id: 1, a: [null, {n: 2}]}"},
      // The largest index that is padded, then the first refused one.
      {"{_id: 1, a: [0]}", "{$set: {a.100001: 1}}", "bare"},
      {"{_id: 1, a: [0]}", "{$set: {a.100001.b: 1}}", "bare"},
      {"{_id: 1, a: [0]}", "{$set: {a.99999999999999999999: 1}}", "bare"},
  };
  check_all(cases);

  // This is the last accepted index. It stands outside the table because its expected text would
  // spell out 100001 elements.
  auto padded = apply_update(D("{a: []}"), D("{$set: {a.100000: 1}}"), false);
  ASSERT_TRUE(padded.has_value());
  // Index 100000 needs one element more than its own number, because the first index is 0.
  EXPECT_EQ(padded->get("a")->as_array().size(), 100001u);
}

// A path of a million components would nest the document a million deep.
TEST(UpdateSetter, RefusesPathsDeeperThanADocument) {
  std::string deep = "a";
  // The string starts with one component and the loop adds kMaxBsonDepth more, so the path is one
  // too deep.
  for (int i = 0; i < kMaxBsonDepth; ++i) deep += ".a";
  BsonDocument d;
  EXPECT_EQ(outcome(set_path(d, deep, 1)), "bare");
  // The refusal must leave no partly built chain of documents behind.
  EXPECT_TRUE(d.empty());
  // Cutting two characters removes one trailing ".a", which brings the path exactly to the limit.
  deep.resize(deep.size() - 2);  // exactly kMaxBsonDepth components
  EXPECT_EQ(outcome(set_path(d, deep, 1)), "ok");
}

// set_path reports failure through its result and leaves the document as it was, so callers that
// ignore the result would lose the write unnoticed.
TEST(UpdateSetter, ReportsWhatItCouldNotStore) {
  BsonDocument d = D("{a: 5}");
  EXPECT_EQ(outcome(set_path(d, "a.b", 1)), "bare");
  EXPECT_EQ(show(d), expected("{a: 5}"));
  d = D("{a: [0]}");
  EXPECT_EQ(outcome(set_path(d, "a.100001", 1)), "bare");
  // The refused write before it did not pad the array, so index 2 is reached with one null and not
  // with a long run of them.
  EXPECT_EQ(outcome(set_path(d, "a.2.b", 1)), "ok");
  EXPECT_EQ(show(d), expected("{a: [0, null, {b: 1}]}"));
}

// The value given for a field is ignored, so false removes it as well. An array element turns into
// null instead of being cut out, which keeps the indexes of the others: [1, 2, 3] without index 1
// is [1, null, 3]. A path that leads nowhere is a success without change.
TEST(UpdateUnset, AnyValueRemoves) {
  const Case cases[] = {
      {"{_id: 1, a: 1, b: 2}", "{$unset: {a: false}}", "{_id: 1, b: 2}"},
      {"{_id: 1, a: 1, b: 2}", "{$unset: {a: \"\"}}", "{_id: 1, b: 2}"},
      {"{_id: 1, a: 1}", "{$unset: {x: 1, a.b: 1}}", "{_id: 1, a: 1}"},
      {"{_id: 1, a: [1, 2, 3]}", "{$unset: {a.1: 1}}", "{_id: 1, a: [1, null, 3]}"},
      {"{_id: 1, a: {b: 1, c: 2}}", "{$unset: {a.b: 1}}", "{_id: 1, a: {c: 2}}"},
      {"{_id: 1, a: [{b: 1}, {b: 2}]}", "{$unset: {a.$[].b: 1}}", "{_id: 1, a: [{}, {}]}"},
  };
  check_all(cases);
}

// The source is removed and its value is set at the target, which overwrites an existing field in
// its place or adds a new one at the end. Source and target may not contain one another, judged by
// whole components: a to a.b fails, a to ab works. A missing source is no error, so a.5 on a
// one-element array does nothing, while a.0 exists and is refused as an array element.
TEST(UpdateRename, Table) {
  // Several rows fix which check wins. A target that is not a string is reported even when the
  // source is _id, and a dynamic path is refused before the document's array is looked at. A
  // source path blocked by a scalar or by a field name on an array gives error 28 with the
  // blocking element, while a blocked target fails without a text.
  const Case cases[] = {
      {"{_id: 1, a: 1, b: 2}", "{$rename: {a: c}}", "{_id: 1, b: 2, c: 1}"},
      {"{_id: 1, a: 1, b: 2}", "{$rename: {a: b}}", "{_id: 1, b: 1}"},
      {"{_id: 1, a: {x: 1}}", "{$rename: {a.x: b.y}}", "{_id: 1, a: {}, b: {y: 1}}"},
      {"{_id: 1, a: 1}", "{$rename: {a: ab}}", "{_id: 1, ab: 1}"},
      {"{_id: 1, x: 1}", "{$rename: {a.b: c}}", "{_id: 1, x: 1}"},
      {"{_id: 1, a: [1]}", "{$rename: {a.5: c}}", "{_id: 1, a: [1]}"},
      {"{_id: 1, a: 1}", "{$rename: {a: 1}}",
       "error 2: The 'to' field for $rename must be a string: a: 1"},
      {"{_id: 1, a: 1}", "{$rename: {_id: 1}}",
       "error 2: The 'to' field for $rename must be a string: _id: 1"},
      {"{_id: 1, a: 1}", "{$rename: {a: a.b}}",
       "error 2: The source and target field for $rename must differ: a: \"a.b\""},
      {"{_id: 1, a: 1}", "{$rename: {a.b: a}}",
       "error 2: The source and target field for $rename must differ: a.b: \"a\""},
      {"{_id: 1, a: 1}", "{$rename: {a: a}}",
       "error 2: The source and target field for $rename must differ: a: \"a\""},
      {"{_id: 1, a: [1]}", "{$rename: {a.$: b}}",
       "error 2: The source field for $rename may not be dynamic: a.$"},
      {"{_id: 1, a: [1]}", "{$rename: {a: \"b.$[]\"}}",
       "error 2: The destination field for $rename may not be dynamic: b.$[]"},
      {"{_id: 1, a: [1]}", "{$rename: {a.0: b}}",
       "error 2: The source field cannot be an array element, 'a.0' in doc with _id: 1 has an "
       "array field called 'a'"},
      {"{a: [1]}", "{$rename: {a.0: b}}",
       "error 2: The source field cannot be an array element, 'a.0' in doc with _id: null has an "
       "array field called 'a'"},
      {"{_id: 1, a: 1, b: [1]}", "{$rename: {a: b.0}}",
       "error 2: The destination field cannot be an array element, 'b.0' in doc with _id: 1 has "
       "an array field called 'b'"},
      {"{_id: 1, a: 5}", "{$rename: {a.b: c}}",
       "error 28: cannot use the part (a of a.b) to traverse the element ({a: 5})"},
      {"{_id: 1, a: [1, 2]}", "{$rename: {a.x: c}}",
       "error 28: cannot use the part (a of a.x) to traverse the element ({a: [ 1, 2 ]})"},
      {"{_id: 1, a: 1}", "{$rename: {_id: b}}", "bare"},
      {"{_id: 1, b: 1}", "{$rename: {b: _id}}", "bare"},
      {"{_id: 1, a: 1, b: 5}", "{$rename: {a: b.c}}", "bare"},  // the setter is blocked
  };
  check_all(cases);

  // The driver rejects an empty path first; apply_op sees it on its own.
  EXPECT_EQ(op("{a: 1}", "$rename", "{a: \"\"}"), "error 56: An empty update path is not valid.");
  EXPECT_EQ(op("{a: 1}", "$rename", "{\"\": b}"), "error 56: An empty update path is not valid.");
}

TEST(UpdateRename, ErrorMarks) {
  BsonDocument d = D("{_id: 1, a: [1]}");
  // Whether a.0 names an array element depends on the stored document, so this error carries the
  // executor mark.
  auto doc_fault = apply_op(d, "$rename", V("{a.0: b}"), ArrayFilterMap{}, BsonDocument{});
  ASSERT_FALSE(doc_fault.has_value());
  EXPECT_TRUE(doc_fault.error().server_error()->executor_context);
  // A target of 1 is wrong for whatever document is stored, so the mark stays off.
  auto spec_fault = apply_op(d, "$rename", V("{a: 1}"), ArrayFilterMap{}, BsonDocument{});
  ASSERT_FALSE(spec_fault.has_value());
  EXPECT_FALSE(spec_fault.error().server_error()->executor_context);
}

TEST(UpdateTexts, DocIdAndValues) {
  // A document without _id gives empty braces and not a null value.
  EXPECT_EQ(render_doc_id(D("{a: 1}")), "{}");
  EXPECT_EQ(render_doc_id(D("{_id: \"x\"}")), "{_id: \"x\"}");
  // The outer braces around _id have no inner spaces, but a nested document shown as a value does.
  EXPECT_EQ(render_doc_id(D("{_id: {a: 1}}")), "{_id: { a: 1 }}");
  // Empty arrays and documents are written without inner spaces; filled ones get them at each
  // level. The error texts embed these renderings, so a change of spacing alters those messages
  // too.
  EXPECT_EQ(render_value(V("[]")), "[]");
  EXPECT_EQ(render_value(V("{}")), "{}");
  EXPECT_EQ(render_value(V("[1, {a: [2.5]}]")), "[ 1, { a: [ 2.5 ] } ]");
}

// The result is the name of the array that the path indexes into, given as its last component and
// not as the full path.
TEST(UpdateTexts, RenameArrayField) {
  EXPECT_EQ(rename_array_field(D("{a: [1]}"), "a.0"), "a");
  // The 7 need not exist in the array: the answer rests on b being an array that is followed by an
  // index.
  EXPECT_EQ(rename_array_field(D("{a: {b: [1]}}"), "a.b.7.c"), "b");
  // No name is returned when a field name follows the array, when the path ends at the array, or
  // when the value is a scalar or missing.
  EXPECT_EQ(rename_array_field(D("{a: [1]}"), "a.x"), std::nullopt);
  EXPECT_EQ(rename_array_field(D("{a: [1]}"), "a"), std::nullopt);
  EXPECT_EQ(rename_array_field(D("{a: 1}"), "a.0"), std::nullopt);
  EXPECT_EQ(rename_array_field(D("{}"), "a.0"), std::nullopt);
}

}  // namespace
}  // namespace morvalen_core::update
