/*
 * Passes tables of BSON input to the argument checks and compares the problem each returns, a code
 * with its message, with the expected one; nullopt stands for no complaint. Stage specifications
 * go through stage_spec_error. Expressions have two kinds of check: one resolves $$ variables
 * against a set of bound names and counts arguments, the other looks at the shape of operator
 * arguments for a given stage. The pipeline walk reports findings of both kinds and adds the stage
 * whose name should wrap the message. problem_error then turns a problem into the error of a
 * command, which two tests follow to its final text.
 */
#include <gtest/gtest.h>

#include "morvalen_commands/argtypes.h"

namespace morvalen_commands::argtypes {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// Gives a document with the stage name as its single key, already converted to a BsonValue so that
// it can be an element of a pipeline array. A stage with two keys has to be written out as a
// BsonDocument, as the row with $limit and $bogus does.
BsonValue stage(const char* name, BsonValue spec) { return BsonDocument{{name, std::move(spec)}}; }
// The parse result is dereferenced unchecked, so the text must be one that from_string accepts,
// such as "2.5" or "NaN".
BsonValue dec(const char* text) { return *Decimal128::from_string(text); }

struct Case {
  BsonArray pipeline;
  std::optional<StageProblem> expected;
};

// Some rows fix which check wins. For $limit, 1.5 fails as a non-integer, 0.0 counts as an integer
// and fails only the later test for a positive value, and -1 is reported as negative, not as
// failing that later test; $skip takes 0. In $group a field that is no accumulator object is
// reported ahead of a missing _id: {n: 1} gives 40234, {n: {}} gives 15955. Likewise $sample names
// an unknown option before it asks for a size.
TEST(StageSpecTest, Table) {
  // The first inner braces of a row are the pipeline array. The first row is thus a pipeline of
  // two elements, the number 1 and an empty document: neither names a stage, and this check passes
  // over both, as it does over the document with two keys.
  const Case cases[] = {
      {{int32_t{1}, BsonDocument{}}, std::nullopt},
      {{stage("$limit", 1.5)},
       StageProblem{5107201, "invalid argument to $limit stage: Expected an integer: $limit: 1.5"}},
      {{stage("$limit", 0.0)}, StageProblem{15958, "the limit must be positive"}},
      {{stage("$skip", int32_t{0})}, std::nullopt},
      {{stage("$skip", dec("2.5"))},
       StageProblem{
           5107200,
           "invalid argument to $skip stage: Cannot represent as a 64-bit integer: $skip: 2.5"}},
      {{stage("$skip", "x")},
       StageProblem{5107200,
                    "invalid argument to $skip stage: Expected a number in: $skip: \"x\""}},
      {{stage("$limit", int32_t{-1})},
       StageProblem{
           5107201,
           "invalid argument to $limit stage: Expected a non-negative number in: $limit: -1"}},
      {{stage("$limit", dec("NaN"))},
       StageProblem{
           5107201,
           "invalid argument to $limit stage: Expected an integer, but found NaN in: $limit: nan"}},
      {{BsonDocument{{"$limit", int32_t{1}}, {"$bogus", "x"}}}, std::nullopt},
      {{stage("$facet", BsonDocument{})}, std::nullopt},
      {{stage("$facet", int32_t{1})},
       StageProblem{40169,
                    "the $facet specification must be a non-empty object, but found: $facet: 1"}},
      {{stage("$group", BsonDocument{{"n", int32_t{1}}})},
       StageProblem{40234, "The field 'n' must be an accumulator object"}},
      {{stage("$group", BsonDocument{{"n", BsonDocument{}}})},
       StageProblem{15955, "a group specification must include an _id"}},
      {{stage("$lookup", BsonDocument{{"pipeline", BsonArray{}}, {"as", "x"}})}, std::nullopt},
      {{stage("$lookup", BsonDocument{{"from", "c"}})},
       StageProblem{40414, "BSON field '$lookup.as' is missing but a required field"}},
      {{stage("$lookup", BsonDocument{{"as", "x"}})},
       StageProblem{9, "must specify 'pipeline' when 'from' is empty"}},
      {{stage("$sample", BsonDocument{{"limit", int32_t{1}}})},
       StageProblem{28748, "unrecognized option to $sample: limit"}},
      {{stage("$sample", BsonDocument{})},
       StageProblem{28749, "$sample stage must specify a size"}},
      {{stage("$unwind", "a.b")}, std::nullopt},
      {{stage("$unwind", BsonDocument{{"paths", "$a"}})},
       StageProblem{28811, "unrecognized option to $unwind stage: paths"}},
      {{stage("$unwind", int32_t{3})},
       StageProblem{
           15981,
           "expected either a string or an object as specification for $unwind stage, got int"}},
      {{stage("$merge", BsonDocument{{"on", "_id"}})},
       StageProblem{40414, "BSON field '$merge.into' is missing but a required field"}},
      {{stage("$out", BsonDocument{{"coll", "c"}, {"x", 1}})},
       StageProblem{40415, "BSON field '$out.x' is an unknown field."}},
      {{stage("$out", int32_t{1})},
       StageProblem{16990, "$out only supports a string or object argument, but found int"}},
      {{stage("$unionWith", BsonDocument{{"pipeline", BsonArray{}}})},
       StageProblem{9,
                    "$unionWith stage without explicit collection must have a pipeline with "
                    "$documents as first stage"}},
      {{stage("$bucket", BsonDocument{{"x", 1}})},
       StageProblem{40197, "Unrecognized option to $bucket: x."}},
      {{stage("$bucket", "x")},
       StageProblem{40201, "Argument to $bucket stage must be an object, but found type: string."}},
      {{stage("$graphLookup", BsonDocument{})},
       StageProblem{9, "missing 'from' option to $graphLookup stage specification: {}"}},
      {{stage("$graphLookup", BsonDocument{{"from", "c"}})},
       StageProblem{40105,
                    "$graphLookup requires 'from', 'as', 'startWith', 'connectFromField', and "
                    "'connectToField' to be specified."}},
      {{stage("$geoNear", BsonArray{})},
       StageProblem{5860400, "$geoNear requires a 'near' argument"}},
      {{stage("$geoNear", "x")},
       StageProblem{10065, "invalid parameter: expected an object ($geoNear)"}},
      {{stage("$sortByCount", "a")},
       StageProblem{40148,
                    "the sortByCount field must be defined as a $-prefixed path or an expression "
                    "inside an object"}},
      {{stage("$set", int32_t{1})},
       StageProblem{40272, "$set specification stage must be an object, got int"}},
      {{stage("$unset", BsonArray{"a", int32_t{1}})},
       StageProblem{
           31120,
           "$unset specification must be a string or an array containing only string values"}},
      {{stage("$count", "")}, StageProblem{40157, "the count field must be a non-empty string"}},
      {{stage("$project", BsonDocument{})},
       StageProblem{51272, "projection specification must have at least one field"}},
      {{stage("$fill", int32_t{2})},
       StageProblem{9, "The $fill stage specification must be an object, found int"}},
  };
  for (const auto& c : cases) {
    // The rows have no label, so a mismatch prints the whole pipeline to show which one failed.
    EXPECT_EQ(stage_spec_error(c.pipeline), c.expected)
        << morvalen_core::debug_string(BsonValue(c.pipeline));
  }
}

// Follows one problem on to the command error: the code 5107201 also supplies the name
// "Location5107201", and the message is carried over unchanged.
TEST(StageSpecTest, ProblemBecomesCommandError) {
  auto p = stage_spec_error(BsonArray{stage("$limit", 1.5)});
  // Has to be an ASSERT, which leaves the test on nullopt, because the next statement dereferences
  // p.
  ASSERT_TRUE(p);
  EXPECT_EQ(problem_error(*p),
            CommandError(5107201, "Location5107201",
                         "invalid argument to $limit stage: Expected an integer: $limit: 1.5"));
}

// Row type shared by the expression walk and the shape checks, which hand the value to different
// functions; a row that passes one says nothing about the other.
struct ExprCase {
  const char* what;
  BsonValue value;
  std::optional<ExpressionProblem> expected;
};

// Pins down where names are visible. $map binds its "as" name, or "this" without one, for "in" but
// not for "input"; $reduce binds "value" and "this" for "in". The vars of a $let cannot see each
// other, so b: "$$a" is reported although a stands just before it. The content of $literal is not
// resolved, so "$$y" passes there.
TEST(ExpressionCheckTest, ExpressionWalk) {
  // x is the one name bound from outside. $$ROOT passes without being listed, while "$$v.a.b" is
  // reported as v, the part before the first dot.
  const BoundNames names{"x"};
  // An operand that is not an array counts as one argument, so {$eq: 1} is told that 1 was passed
  // in. A $substr is reported under the name $substrBytes. The count for $cond applies to its
  // array form; the document form with just "if" passes this walk.
  const ExprCase cases[] = {
      {"bound", "$$x", std::nullopt},
      {"system", "$$ROOT.a", std::nullopt},
      {"undefined", "$$v.a.b", ExpressionProblem{17276, "Use of undefined variable: v"}},
      {"$eq arity", BsonDocument{{"$eq", int32_t{1}}},
       ExpressionProblem{16020, "Expression $eq takes exactly 2 arguments. 1 were passed in."}},
      {"$substr arity", BsonDocument{{"$substr", BsonArray{"a", int32_t{1}}}},
       ExpressionProblem{16020,
                         "Expression $substrBytes takes exactly 3 arguments. 2 were passed in."}},
      {"$cond array of two", BsonDocument{{"$cond", BsonArray{true, int32_t{1}}}},
       ExpressionProblem{16020, "Expression $cond takes exactly 3 arguments. 2 were passed in."}},
      {"$cond document", BsonDocument{{"$cond", BsonDocument{{"if", true}}}}, std::nullopt},
      {"$map scope",
       BsonDocument{{"$map", BsonDocument{{"input", "$a"}, {"as", "item"}, {"in", "$$item"}}}},
       std::nullopt},
      {"$map input cannot see item",
       BsonDocument{{"$map", BsonDocument{{"input", "$$item"}, {"as", "item"}, {"in", "$$item"}}}},
       ExpressionProblem{17276, "Use of undefined variable: item"}},
      {"$map default this", BsonDocument{{"$map", BsonDocument{{"input", "$a"}, {"in", "$$this"}}}},
       std::nullopt},
      {"$reduce value",
       BsonDocument{{"$reduce",
                     BsonDocument{{"input", "$a"},
                                  {"initialValue", int32_t{0}},
                                  {"in", BsonDocument{{"$add", BsonArray{"$$value", "$$this"}}}}}}},
       std::nullopt},
      {"$let sibling",
       BsonDocument{{"$let", BsonDocument{{"vars", BsonDocument{{"a", int32_t{1}}, {"b", "$$a"}}},
                                          {"in", "$$a"}}}},
       ExpressionProblem{17276, "Use of undefined variable: a"}},
      {"$literal", BsonDocument{{"$literal", "$$y"}}, std::nullopt},
      {"$switch string", BsonDocument{{"$switch", "x"}},
       ExpressionProblem{40060, "$switch requires an object as an argument, found: string"}},
      {"$trim array", BsonDocument{{"$trim", BsonArray{}}},
       ExpressionProblem{50696, "$trim only supports an object as an argument, found array"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_problem(c.value, names), c.expected) << c.what;
}

// Shows how far the walk goes into a query filter: it resolves variables in $expr at the top and
// inside $nor, but does not enter $elemMatch under a field.
TEST(ExpressionCheckTest, FilterWalk) {
  auto expr = [](BsonValue v) { return BsonDocument{{"$expr", std::move(v)}}; };
  // The parentheses around the expected value are needed: without them the macro would take the
  // comma inside the braces as the start of another argument.
  EXPECT_EQ(expression_problem_in_filter(expr("$$x"), {}),
            (ExpressionProblem{17276, "Use of undefined variable: x"}));
  // The same filter passes once the caller supplies x as a bound name.
  EXPECT_EQ(expression_problem_in_filter(expr("$$x"), {"x"}), std::nullopt);
  EXPECT_TRUE(expression_problem_in_filter(BsonDocument{{"$nor", BsonArray{expr("$$q")}}}, {}));
  EXPECT_FALSE(expression_problem_in_filter(
      BsonDocument{{"a", BsonDocument{{"$elemMatch", expr("$$q")}}}}, {}));
}

// Covers what depends on the stage: whether its name wraps the message, which names it binds, and
// where accumulators may stand. The let of a $lookup binds v for the nested pipeline only, so the
// $match after the $lookup is reported for using it.
TEST(ExpressionCheckTest, PipelineWalk) {
  // A complete argument for $topN or $bottomN. As a window function or a bucket output it is
  // accepted; in $addFields the same document gives 168, so the place is at fault there and not
  // the argument.
  const BsonDocument top_n{{"n", int32_t{2}}, {"sortBy", BsonDocument{{"a", 1}}}, {"output", "$a"}};
  struct PCase {
    const char* what;
    BsonArray pipeline;
    // The inner braces hold code and message, and the string after them is the stage to name in
    // the final text. It is "$project" or "$addFields" for those stages and empty for $group and
    // $match, whose message stays bare.
    std::optional<PipelineProblem> expected;
  };
  // In the last row the undefined q under $and goes unreported, whereas the $match in the $lookup
  // row, with $expr at its top, has its variable resolved.
  const PCase cases[] = {
      {"project wraps",
       {stage("$project", BsonDocument{{"a", "$$nope"}})},
       PipelineProblem{{17276, "Use of undefined variable: nope"}, "$project"}},
      {"group does not wrap",
       {stage("$group", BsonDocument{{"_id", "$$nope"}})},
       PipelineProblem{{17276, "Use of undefined variable: nope"}, ""}},
      {"group $topN array",
       {stage("$group",
              BsonDocument{{"_id", BsonNull{}}, {"t", BsonDocument{{"$topN", BsonArray{}}}}})},
       PipelineProblem{{40237, "The $topN accumulator is a unary operator"}, ""}},
      {"lookup let in its pipeline only",
       {stage("$lookup",
              BsonDocument{{"let", BsonDocument{{"v", int32_t{1}}}},
                           {"pipeline", BsonArray{stage("$match", BsonDocument{{"$expr", "$$v"}})}},
                           {"from", "c"},
                           {"as", "o"}}),
        stage("$match", BsonDocument{{"$expr", "$$v"}})},
       PipelineProblem{{17276, "Use of undefined variable: v"}, ""}},
      {"shape check in project: $topN",
       {stage("$project", BsonDocument{{"t", BsonDocument{{"$topN", BsonDocument{}}}}})},
       PipelineProblem{{168, "Unrecognized expression '$topN'"}, "$project"}},
      {"$topN as a window function",
       {stage("$setWindowFields",
              BsonDocument{{"sortBy", BsonDocument{{"a", 1}}},
                           {"output", BsonDocument{{"t", BsonDocument{{"$topN", top_n}}}}}})},
       std::nullopt},
      {"$bottomN as a $bucket output",
       {stage("$bucket",
              BsonDocument{{"groupBy", "$a"},
                           {"boundaries", BsonArray{int32_t{0}, int32_t{10}}},
                           {"output", BsonDocument{{"t", BsonDocument{{"$bottomN", top_n}}}}}})},
       std::nullopt},
      {"$topN as a $bucketAuto output",
       {stage("$bucketAuto",
              BsonDocument{{"groupBy", "$a"},
                           {"buckets", int32_t{2}},
                           {"output", BsonDocument{{"t", BsonDocument{{"$topN", top_n}}}}}})},
       std::nullopt},
      {"$bottomN in $addFields",
       {stage("$addFields", BsonDocument{{"t", BsonDocument{{"$bottomN", top_n}}}})},
       PipelineProblem{{168, "Unrecognized expression '$bottomN'"}, "$addFields"}},
      {"$and in $match gets shape checks only",
       {stage("$match", BsonDocument{{"$and", BsonArray{BsonDocument{{"$expr", "$$q"}}}}})},
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expression_problem_in_pipeline(c.pipeline, {}), c.expected) << c.what;

  // Carries a wrapped problem through to its text: the stage name "$project" turns into the prefix
  // "Invalid $project :: caused by :: " before the original message.
  auto p = expression_problem_in_pipeline(
      BsonArray{stage("$project", BsonDocument{{"a", "$$nope"}})}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(problem_error(*p).errmsg,
            "Invalid $project :: caused by :: Use of undefined variable: nope");
}

// Covers argument counts, option names and value ranges. A document under $hour can be an
// expression, as {$toDate: "$a"} is, or a set of options, as {} is, which then lacks "date". For
// $percentile, p may hold 0.5 and 1, but 1.5 or an empty array is refused. $dateDiff reports an
// unknown option before the missing ones. A $literal is skipped, yet the walk goes on to the field
// beside it and finds the bad $rand.
TEST(ExpressionCheckTest, ShapeChecks) {
  const ExprCase cases[] = {
      {"$round single string", BsonDocument{{"$round", "x"}}, std::nullopt},
      {"$slice four",
       BsonDocument{{"$slice", BsonArray{int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4}}}},
       ExpressionProblem{
           28667,
           "Expression $slice takes at least 2 arguments, and at most 3, but 4 were passed in."}},
      {"$hour expression doc", BsonDocument{{"$hour", BsonDocument{{"$toDate", "$a"}}}},
       std::nullopt},
      {"$hour empty doc", BsonDocument{{"$hour", BsonDocument{}}},
       ExpressionProblem{40539, "missing 'date' argument to $hour, provided: $hour: {}"}},
      {"$hour unknown", BsonDocument{{"$hour", BsonDocument{{"date", 1}, {"tz", 1}}}},
       ExpressionProblem{40535, "unrecognized option to $hour: \"tz\""}},
      {"$year two", BsonDocument{{"$year", BsonArray{int32_t{1}, int32_t{2}}}},
       ExpressionProblem{40536,
                         "$year accepts exactly one argument if given an array, but was given 2"}},
      {"$getField field only", BsonDocument{{"$getField", BsonDocument{{"field", "a"}}}},
       ExpressionProblem{3041703, "$getField requires 'input' to be specified"}},
      {"$percentile ok",
       BsonDocument{{"$percentile", BsonDocument{{"input", "$a"},
                                                 {"p", BsonArray{0.5, int32_t{1}}},
                                                 {"method", "approximate"}}}},
       std::nullopt},
      {"$percentile 1.5",
       BsonDocument{
           {"$percentile",
            BsonDocument{{"input", "$a"}, {"p", BsonArray{1.5}}, {"method", "approximate"}}}},
       ExpressionProblem{7750303,
                         "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], "
                         "but found: 1.5"}},
      {"$percentile empty p",
       BsonDocument{{"$percentile",
                     BsonDocument{{"input", "$a"}, {"p", BsonArray{}}, {"method", "approximate"}}}},
       ExpressionProblem{
           7750301,
           "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], but found: []"}},
      {"$firstN number", BsonDocument{{"$firstN", int32_t{3}}},
       ExpressionProblem{5787801, "specification must be an object; found $firstN: 3"}},
      {"$dateDiff unknown before missing", BsonDocument{{"$dateDiff", BsonDocument{{"bogus", 1}}}},
       ExpressionProblem{5166302, "Unrecognized argument to $dateDiff: bogus"}},
      // What a $literal holds is a value, not an expression to check.
      {"$literal not walked",
       BsonDocument{{"$literal", BsonDocument{{"$rand", BsonDocument{{"a", 1}}}}}}, std::nullopt},
      {"beside a $literal",
       BsonDocument{{"a", BsonDocument{{"$literal", BsonDocument{{"$rand", 1}}}}},
                    {"b", BsonDocument{{"$rand", BsonDocument{{"a", 1}}}}}},
       ExpressionProblem{3040501, "$rand does not currently accept arguments"}},
      {"$filter unknown", BsonDocument{{"$filter", BsonDocument{{"input", "$a"}, {"bad", 1}}}},
       ExpressionProblem{28647, "Unrecognized parameter to $filter: bad"}},
      {"$zip unknown", BsonDocument{{"$zip", BsonDocument{{"x", 1}}}},
       ExpressionProblem{34464, "$zip found an unknown argument: x"}},
      {"$dateFromParts no year", BsonDocument{{"$dateFromParts", BsonDocument{{"month", 1}}}},
       ExpressionProblem{40516,
                         "$dateFromParts requires either 'year' or 'isoWeekYear' to be present"}},
  };
  for (const auto& c : cases) {
    // This check receives a stage name instead of bound names, so variables play no part in it.
    EXPECT_EQ(expression_shape_problem_in(c.value, "$project"), c.expected) << c.what;
  }
  // The stage decides whether $topN is known: under $group it passes, even with n alone, whereas
  // the pipeline test expects 168 for it under $project.
  EXPECT_EQ(expression_shape_problem_in(
                BsonDocument{{"x", BsonDocument{{"$topN", BsonDocument{{"n", 1}}}}}}, "$group"),
            std::nullopt);
}

}  // namespace
}  // namespace morvalen_commands::argtypes
