// Faults of update paths and the texts that explain a failed update.
#include <gtest/gtest.h>

#include "morvalen_core/update.h"
#include "update_test_support.h"

namespace morvalen_core::update {
namespace {

using update_test::D;

// The fault as one text: "conflict <path> @ <prefix>", "unknown <name>",
// "invalid <message>" or "none".
std::string fault(std::string_view update) {
  // No value means that the update has no path fault, which is different from a fault with an
  // empty name.
  auto f = update_path_fault(D(update));
  if (!f) return "none";
  // The fields of a fault depend on its kind: path holds the path or the operator name, prefix is
  // read for conflicts and message for invalid paths.
  switch (f->kind) {
    case UpdatePathFault::Kind::kConflict:
      return "conflict " + f->path + " @ " + f->prefix;
    case UpdatePathFault::Kind::kUnknownOperator:
      return "unknown " + f->path;
    case UpdatePathFault::Kind::kInvalidPath:
      return "invalid " + f->message;
  }
  // Control gets here if kind holds none of the three values above; the odd text then makes the
  // comparison fail visibly.
  return "?";
}

TEST(UpdatePathFault, Table) {
  struct Case {
    std::string_view update, result;
  };
  // For $rename the target counts as a path too, both for conflicts and for empty components. An
  // argument that is not a document contributes no paths and raises no fault here, so that check
  // is left to the step that applies the operator. Dots at the start, at the end or doubled give
  // the same message, with the path as it was written.
  const Case cases[] = {
      {"{$set: {a: 1}, $inc: {a.b: 1}}", "conflict a.b @ a"},
      {"{$set: {a.b: 1}, $inc: {a: 1}}", "conflict a @ a"},
      {"{$set: {a: 1}, $inc: {a: 2}}", "conflict a @ a"},
      {"{$set: {a.b.c: 1}, $unset: {a.b.d: 1}, $inc: {a.b: 1}}", "conflict a.b @ a.b"},
      {"{$set: {a: 1, a.b: 2}}", "none"},
      {"{$set: {a: 1}, $inc: {ab: 1}}", "none"},
      {"{$set: {a: 1}, $sets: {b: 1}}", "unknown $sets"},
      {"{$set: {a: 1}, b: 2}", "unknown b"},
      {"{$set: {a: 1}, \"\": 2}", "unknown "},
      {"{$rename: {a: b}, $set: {b: 1}}", "conflict b @ b"},
      {"{$rename: {a: a.x}}", "none"},
      {"{$set: {\"\": 1}}", "invalid An empty update path is not valid."},
      {"{$set: {a..b: 1}}",
       "invalid The update path 'a..b' contains an empty field name, which is not allowed."},
      {"{$set: {a.: 1}}",
       "invalid The update path 'a.' contains an empty field name, which is not allowed."},
      {"{$rename: {a: \"b.\"}}",
       "invalid The update path 'b.' contains an empty field name, which is not allowed."},
      {"{$set: {\".a\": 1}}",
       "invalid The update path '.a' contains an empty field name, which is not allowed."},
      {"{$set: {\".\": 1}}",
       "invalid The update path '.' contains an empty field name, which is not allowed."},
      {"{$set: {b: 1}, $inc: {a..b: 1}}",
       "invalid The update path 'a..b' contains an empty field name, which is not allowed."},
      {"{$set: {a: 1, b: 1, a.c: 1}}", "none"},
      // Operator names match exactly, case and length included.
      {"{$Set: {a: 1}}", "unknown $Set"},
      {"{$se: {a: 1}}", "unknown $se"},
      {"{\"$\": {a: 1}}", "unknown $"},
      {"{$setOnInsertX: {a: 1}}", "unknown $setOnInsertX"},
      {"{$pullAll: {a: [1]}, $addToSet: {b: 1}, $currentDate: {c: true}}", "none"},
      {"{$currentDate: {d: true}}", "none"},
      {"{$setOnInsert: {x: 1}}", "none"},
      {"{$foo: {x: 1}}", "unknown $foo"},
      {"{$set: 5}", "none"},
      {"{$inc: []}", "none"},
      {"{a: 1, $set: {b: 1}}", "none"},  // a replacement is not examined
      {"{}", "none"},
      // The first fault in document order wins.
      {"{$set: {a: 1}, $inc: {a: 1}, $bad: {}}", "conflict a @ a"},
  };
  // The update text is added to the message, since the results alone do not tell the rows apart.
  for (const Case& c : cases) EXPECT_EQ(fault(c.update), c.result) << c.update;
}

TEST(UpdatePathFault, SpecErrorAndConflictText) {
  // A conflict is code 40, an unknown modifier 9 and an invalid path 56, each with the text built
  // from the fault.
  EXPECT_EQ(update_spec_error(D("{$set: {a: 1}, $inc: {a.b: 1}}")),
            (UpdateSpecError{40, "Updating the path 'a.b' would create a conflict at 'a'"}));
  EXPECT_EQ(update_spec_error(D("{$foo: {x: 1}}")),
            (UpdateSpecError{9,
                             "Unknown modifier: $foo. Expected a valid update modifier or "
                             "pipeline-style update specified as an array"}));
  EXPECT_EQ(update_spec_error(D("{$set: {\"\": 1}}")),
            (UpdateSpecError{56, "An empty update path is not valid."}));
  EXPECT_EQ(update_spec_error(D("{$set: {a: 1}}")), std::nullopt);

  EXPECT_EQ(path_conflict_error(D("{$set: {a: 1}, $inc: {a.b: 1}}")),
            "Updating the path 'a.b' would create a conflict at 'a'");
  // This function speaks about conflicts alone: the unknown modifier that gave code 9 above yields
  // no value here.
  EXPECT_EQ(path_conflict_error(D("{$foo: {x: 1}}")), std::nullopt);
}

// The text names the deepest element that blocks the path, not the root: for a.b.c with an array
// in b it shows b and its value, and for a.0.c it shows the index 0 as the element's name.
TEST(UpdatePathErrors, NotViable) {
  struct Case {
    std::string_view doc, update;
    // No value stands for a path that gets no explanation, which is not the same as an empty text.
    std::optional<std::string_view> text;
  };
  // $unset creates no field, so a blocked path there is not reported, and a path with $[] is left
  // out as well. An index past the end is viable because the array can be padded. The operator
  // name is not checked here, so the unknown $foo still gets its explanation.
  const Case cases[] = {
      {"{a: 1}", "{$set: {a.b: 2}}", "Cannot create field 'b' in element {a: 1}"},
      {"{a: {b: [1, 2]}}", "{$set: {a.b.c: 1}}",
       "Cannot create field 'c' in element {b: [ 1, 2 ]}"},
      {"{a: [1]}", "{$inc: {a.0.c: 1}}", "Cannot create field 'c' in element {0: 1}"},
      {"{a: \"s\"}", "{$foo: {a.x: 1}}", "Cannot create field 'x' in element {a: \"s\"}"},
      {"{a: {b: [1, 2]}}", "{$unset: {a.b.c: 1}}", std::nullopt},
      {"{a: {b: [1, 2]}}", "{$set: {a.$[].b: 1}}", std::nullopt},
      {"{a: [1]}", "{$set: {a.5: 1}}", std::nullopt},
      {"{a: 1}", "{$set: 5, x: {a.b: 1}}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_not_viable_error(D(c.doc), D(c.update)), c.text) << c.update;
  }
}

}  // namespace
}  // namespace morvalen_core::update
