// The update driver's own pieces: "$currentDate" resolution and its
// errors, the `_id` guard and error explanations of the apply steps, the
// upsert seed and the field order of upserted documents.
#include "morvalen_storage/updates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../../morvalen-core/tests/query/query_test_literal.h"
#include "../shell_text.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::testlit::doc;
using morvalen_core::testlit::val;
using testing::shell_text;

// Milliseconds, with a part below one second on purpose: a date keeps all of 1700000000123, while
// the 'timestamp' case below expects 1700000000 seconds with increment 0, so the 123 ms must be
// cut off.
constexpr int64_t kNow = 1700000000123;

// Results are compared as text, so field order counts as well as values; several tests below rest
// on that.
std::string text_of(const BsonDocument& d) { return shell_text(d); }

// The operator is rewritten, not applied: each of its fields becomes a date in "$set", and
// "$currentDate" itself is gone from the result. In the first case "$set" also moves behind
// "$inc", and `a` joins it after `b`. The value `false` gives a date just as `true` does.
TEST(CurrentDate, FoldsIntoATrailingSet) {
  const BsonValue date{morvalen_core::BsonDateTime{kNow}};
  struct Case {
    const char* update;
    BsonDocument expected;
  };
  const Case cases[] = {
      {"{$set: {b: 1}, $inc: {c: 1}, $currentDate: {a: true}}",
       BsonDocument{{"$inc", doc("{c: 1}")}, {"$set", BsonDocument{{"b", 1}, {"a", date}}}}},
      // A field already set keeps its position and takes the date.
      {"{$set: {a: 1, b: 2}, $currentDate: {a: true}}",
       BsonDocument{{"$set", BsonDocument{{"a", date}, {"b", 2}}}}},
      {"{$currentDate: {a: false}}", BsonDocument{{"$set", BsonDocument{{"a", date}}}}},
      {"{$currentDate: {a: {$type: 'date'}}}", BsonDocument{{"$set", BsonDocument{{"a", date}}}}},
      {"{$currentDate: {a: {$type: 'timestamp'}}}",
       BsonDocument{{"$set", BsonDocument{{"a", morvalen_core::BsonTimestamp{1700000000, 0}}}}}},
  };
  for (const Case& c : cases) {
    auto r = resolve_current_date(doc(c.update), kNow);
    ASSERT_TRUE(r) << c.update << ": " << r.error().debug();
    EXPECT_EQ(text_of(*r), text_of(c.expected)) << c.update;
  }
  // No "$currentDate": the update as it is.
  auto plain = resolve_current_date(doc("{$set: 5}"), kNow);
  // Without "$currentDate" even the operand 5, which is no document, passes through unchecked;
  // next to "$currentDate" a non-document "$set" is refused, as the next test shows.
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(*plain), "{$set: 5}");
}

TEST(CurrentDate, RefusesBadSpecifications) {
  // One text serves three faults: no $type at all, a $type that is not a string, and a string
  // other than the two known names.
  const std::string type_text =
      "The '$type' string field is required to be 'date' or 'timestamp': {$currentDate: {field : "
      "{$type: 'date'}}}";
  // Follows the type name of the refused value, so it has to begin with a space: 5 gives "int is
  // not valid type ..." and 5L gives "long is not valid type ...".
  const std::string bad_type_suffix =
      " is not valid type for $currentDate. Please use a boolean ('true') or a $type expression "
      "({$type: 'timestamp/date'}).";
  struct Case {
    const char* update;
    std::string message;
  };
  const Case cases[] = {
      {"{$currentDate: {a: {}}}", type_text},
      {"{$currentDate: {a: {$type: 5}}}", type_text},
      {"{$currentDate: {a: {$type: 'day'}}}", type_text},
      {"{$currentDate: {a: {$type: 'date', x: 1}}}", "Unrecognized $currentDate option: x"},
      {"{$currentDate: {a: 5}}", "int" + bad_type_suffix},
      {"{$currentDate: {a: 'x'}}", "string" + bad_type_suffix},
      {"{$currentDate: {a: null}}", "null" + bad_type_suffix},
      {"{$currentDate: {a: 5L}}", "long" + bad_type_suffix},
      {"{$currentDate: {a: [1]}}", "array" + bad_type_suffix},
  };
  for (const Case& c : cases) {
    auto r = resolve_current_date(doc(c.update), kNow);
    ASSERT_FALSE(r) << c.update;
    const auto* q = r.error().get_if<StorageError::QueryError>();
    // Stops the test before `q` is dereferenced when the error is of another kind.
    ASSERT_NE(q, nullptr) << c.update << ": " << r.error().debug();
    EXPECT_EQ(q->code, 2);
    EXPECT_EQ(q->errmsg, c.message);
    // The fault lies in the update itself and is found without any stored document, so the error
    // is not marked as one of execution.
    EXPECT_FALSE(q->exec);
  }
  // These shapes give a different kind of error, without code 2: a "$currentDate" that is no
  // document, and a "$set" that is no document and so cannot take the date fields.
  for (const char* update : {"{$currentDate: 1}", "{$set: 1, $currentDate: {a: true}}"}) {
    auto r = resolve_current_date(doc(update), kNow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::QueryUnsupported>()) << update;
  }
}

// Only the first field's name counts: a later "$set" does not turn a replacement into an operator
// update, nor does a later plain field do the reverse. An empty document and an empty field name
// both count as replacement.
TEST(ReplacementTest, FirstFieldDecides) {
  EXPECT_TRUE(is_replacement_update(doc("{}")));
  EXPECT_TRUE(is_replacement_update(doc("{a: 1, $set: {b: 1}}")));
  EXPECT_TRUE(is_replacement_update(doc("{'': 1}")));
  EXPECT_FALSE(is_replacement_update(doc("{$set: {b: 1}, a: 1}")));
}

// The error an operator update step gives for (document, update); none
// when it succeeds.
std::optional<StorageError> step_error(const char* document, const char* update,
                                       bool insert = false) {
  // The step's arguments are named locals so that they outlive the step, which is built and run in
  // one expression below.
  const BsonDocument u = doc(update);
  const BsonDocument filter;
  const std::vector<BsonDocument> array_filters;
  auto r = operator_update_step(u, filter, array_filters)(doc(document), insert);
  if (r) return std::nullopt;
  return r.error();
}

TEST(OperatorStep, GuardsTheId) {
  // The guard covers paths below `_id`, both ends of a "$rename", and a replacement carrying
  // another `_id`. "$setOnInsert" is refused too, although `insert` is false here and it would
  // write nothing.
  const char* refused[] = {
      "{$set: {_id: 2}}",         "{$set: {'_id.x': 1}}",    "{$unset: {_id: 1}}",
      "{$inc: {_id: 1}}",         "{$rename: {a: '_id'}}",   "{$rename: {_id: 'b'}}",
      "{$setOnInsert: {_id: 9}}", "{$rename: {a: '_id.y'}}", "{_id: 2, a: 1}",
  };
  for (const char* update : refused) {
    auto e = step_error("{_id: 1, a: 1}", update);
    ASSERT_TRUE(e) << update;
    EXPECT_TRUE(e->is<StorageError::ImmutableField>()) << update << ": " << e->debug();
  }
  // Writing the `_id` already stored is no change, a replacement may leave `_id` out, and `_idx`
  // merely shares a prefix with it.
  const char* passed[] = {"{$set: {_id: 1, a: 2}}", "{a: 5}", "{_id: 1, a: 5}",
                          "{$set: {_idx: 1}}"};
  for (const char* update : passed) {
    EXPECT_FALSE(step_error("{_id: 1, a: 1}", update)) << update;
  }
  // Without a stored `_id` the guard does not run.
  EXPECT_FALSE(step_error("{a: 1}", "{$set: {_id: 5}}"));
}

TEST(OperatorStep, ExplainsFailures) {
  struct Case {
    const char* document;
    const char* update;
    std::string debug;
  };
  // The debug text pins the error kind, message and flag at once. For "$inc" the flag is true when
  // the stored value is at fault and false when the argument is. In the overflow case the stored
  // value is the largest int64, so adding 1 must fail and not wrap around.
  const Case cases[] = {
      {"{_id: 1, a: 1}", "{$set: {a: 1}, $inc: {a: 1}}",
       "UpdatePathConflict(\"Updating the path 'a' would create a conflict at 'a'\")"},
      {"{_id: 1, a: 1}", "{$set: {'a.b': 1}}",
       "UpdatePathNotViable(\"Cannot create field 'b' in element {a: 1}\")"},
      {"{_id: 1, a: 'x'}", "{$inc: {a: 1}}",
       "UpdateTypeMismatch(\"Cannot apply $inc to a value of non-numeric type. {_id: 1} has the "
       "field 'a' of non-numeric type string\", true)"},
      {"{_id: 1, a: 1}", "{$inc: {a: 'x'}}",
       "UpdateTypeMismatch(\"Cannot increment with non-numeric argument: {a: \\\"x\\\"}\", false)"},
      {"{_id: 1, a: 9223372036854775807L}", "{$inc: {a: 1}}",
       "QueryError { code: 2, errmsg: \"Failed to apply $inc operations to current value "
       "((NumberLong)9223372036854775807) for document {_id: 1}\", exec: true }"},
      // The core's own error passes as it is.
      {"{_id: 1}", "{$foo: {a: 1}}",
       "QueryError { code: 9, errmsg: \"Unknown modifier: $foo. Expected a valid update modifier "
       "or pipeline-style update specified as an array\", exec: false }"},
  };
  for (const Case& c : cases) {
    auto e = step_error(c.document, c.update);
    ASSERT_TRUE(e) << c.update;
    EXPECT_EQ(e->debug(), c.debug) << c.update;
  }
}

TEST(OperatorStep, SetOnInsertOnlyWhileInserting) {
  const BsonDocument u = doc("{$setOnInsert: {b: 1}, $set: {c: 1}}");
  const BsonDocument filter;
  const std::vector<BsonDocument> none;
  // One step runs twice on equal documents, so the `insert` argument alone accounts for the extra
  // `b`, and the first run must leave nothing behind in the step.
  ApplyStep step = operator_update_step(u, filter, none);
  EXPECT_EQ(text_of(*step(doc("{_id: 1}"), false)), "{_id: 1, c: 1}");
  EXPECT_EQ(text_of(*step(doc("{_id: 1}"), true)), "{_id: 1, b: 1, c: 1}");
}

TEST(PipelineStep, KeepsTheIdAndRefusesAChange) {
  const BsonDocument vars;
  // The projection drops `_id`, yet the step puts the stored one back, at the end: {a: 1} becomes
  // {a: 1, _id: 7}.
  const std::vector<BsonValue> drop_id = {val("{$project: {_id: 0, a: 1}}")};
  auto r = pipeline_update_step(drop_id, vars)(doc("{_id: 7, a: 1, b: 2}"), false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(text_of(*r), "{a: 1, _id: 7}");

  const std::vector<BsonValue> change_id = {val("{$set: {_id: 8}}")};
  auto changed = pipeline_update_step(change_id, vars)(doc("{_id: 7}"), false);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is<StorageError::ImmutableField>());

  // No document leaves this pipeline, since {_id: 7} has no `a` equal to 99; the step then has
  // nothing to store and must fail.
  const std::vector<BsonValue> nothing = {val("{$match: {a: 99}}")};
  auto empty = pipeline_update_step(nothing, vars)(doc("{_id: 7}"), false);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<StorageError::QueryUnsupported>());

  // The second argument supplies the variables by bare name: field `x` is read as '$$x'.
  const std::vector<BsonValue> with_let = {val("{$set: {a: '$$x'}}")};
  const BsonDocument x{{"x", 5}};
  auto let = pipeline_update_step(with_let, x)(doc("{_id: 7}"), false);
  ASSERT_TRUE(let) << let.error().debug();
  EXPECT_EQ(text_of(*let), "{_id: 7, a: 5}");
}

// Writes the seeds in the order collected, each followed by a space, so expected texts end in one
// and no seeds give "".
std::string seeds_text(const UpsertSeeds& seeds) {
  std::string out;
  for (const auto& [path, value] : seeds) out += path + "=" + shell_text(value) + " ";
  return out;
}

TEST(UpsertSeed, TakesEqualities) {
  struct Case {
    const char* filter;
    const char* seeds;
  };
  // A clause seeds a path only if it fixes one value. "$or" and "$in" do so with a single entry,
  // so {$in: [7]} gives a=7 while {$in: [1, 2]} gives nothing. A "$gt" on `a` does not count as a
  // seeding, so a later equality on `a` is no clash.
  const Case cases[] = {
      {"{a: 1, b: {$eq: 2}, c: {$gt: 3}, $and: [{d: 4}], $or: [{e: 5}]}", "a=1 b=2 d=4 e=5 "},
      {"{$or: [{e: 5}, {f: 6}]}", ""},
      {"{a: {$in: [7]}}", "a=7 "},
      {"{a: {$in: [1, 2]}, b: {$exists: true}}", ""},
      {"{a: {$all: [3]}}", "a=3 "},
      {"{'a.b': 1}", "a.b=1 "},
      {"{a: {}, b: {x: 1}}", "a={} b={x: 1} "},
      {"{$nor: [{a: 1}], $expr: {$eq: [1, 1]}}", ""},
      {"{a: {$gt: 1}, $and: [{a: 2}]}", "a=2 "},
  };
  for (const Case& c : cases) {
    // Both start empty for each filter, so that no path of an earlier one shows up in the text or
    // counts as a repeat.
    UpsertSeeds seeds;
    std::set<std::string> seen;
    // The result is the path seeded twice, if there is one, so an empty result means success.
    EXPECT_FALSE(collect_upsert_seed(doc(c.filter), seeds, seen)) << c.filter;
    EXPECT_EQ(seeds_text(seeds), c.seeds) << c.filter;
  }
}

// The path alone decides, not the value: "$and" and "$or" both asking for a = 1 still clash, and
// {$all: [1, 2]} clashes with itself.
TEST(UpsertSeed, ReportsAPathSeededTwice) {
  for (const char* filter :
       {"{a: 1, $and: [{a: 2}]}", "{a: {$all: [1, 2]}}", "{$and: [{a: 1}], $or: [{a: 1}]}"}) {
    UpsertSeeds seeds;
    std::set<std::string> seen;
    auto twice = collect_upsert_seed(doc(filter), seeds, seen);
    ASSERT_TRUE(twice) << filter;
    EXPECT_EQ(*twice, "a");
  }
  EXPECT_EQ(upsert_seed_twice_message("a"),
            "cannot infer query fields to set, path 'a' is matched twice");
}

TEST(UpsertOrder, IdThenSeedFieldsThenTheRest) {
  // `_id` moves from last to first. The seed names are given as b, a but come out as a, b, and the
  // remaining c and z follow in name order too.
  EXPECT_EQ(text_of(order_upserted_doc(doc("{b: 1, a: 2, z: 1, c: 2, _id: 5}"), {"b", "a"})),
            "{_id: 5, a: 2, b: 1, c: 2, z: 1}");
  // With no `_id` and no seed fields, nothing is added and the fields are simply sorted by name.
  EXPECT_EQ(text_of(order_upserted_doc(doc("{y: 1, x: 2}"), {})), "{x: 2, y: 1}");
}

}  // namespace
}  // namespace morvalen_storage
