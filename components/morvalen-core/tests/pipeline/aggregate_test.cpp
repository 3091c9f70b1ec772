// The pipeline engine and its document-list stages, run through
// apply_pipeline with documents and stages written as JSON.
#include "morvalen_core/aggregate.h"

#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"

namespace morvalen_core::aggregate {
namespace {

using testjson::D;
using testjson::J;

// Parses a JSON array into documents, for inputs and for expected results alike. The array is held
// in a local while the loop reads references into it.
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// The documents as one array value, rendered so that field order and
// number types are compared too.
std::string render(const Documents& docs) {
  // An empty list becomes an empty array, so results without documents can be compared in the same
  // way as the others.
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

// Runs without variables and without a collation; tests that need either call apply_pipeline
// themselves. The parsed stages stay in a local because the array handed on is read from that
// value during the call.
Result<Documents> run(std::string_view docs, std::string_view stages) {
  const BsonValue st = J(stages);
  return apply_pipeline(docs_of(docs), st.as_array(), BsonDocument{});
}

// One table row. The stages are a whole JSON array here, so a row can chain several stages or hold
// an element that is not a valid stage.
struct Case {
  const char* docs;
  const char* stages;
  const char* expected;  // a JSON array of documents, or nullptr for the bare signal
};

// Runs a row and compares the outcome. The expected text goes through the same parser and renderer
// as the result, so a difference in field order or number type fails the row. An ASSERT in this
// helper leaves only the helper, so the loop in the calling test goes on to the next row.
void check(const Case& c) {
  auto r = run(c.docs, c.stages);
  // A null expectation asks for more than a failure: the error must also be bare. One that carries
  // details fails the row, and its message is printed to show which error came instead.
  if (c.expected == nullptr) {
    ASSERT_FALSE(r.has_value()) << c.stages;
    EXPECT_TRUE(r.error().is_bare()) << c.stages << " " << r.error().message();
    // Without this return the code below would build the expected documents from a null pointer.
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.stages << " " << r.error().message();
  EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.stages;
}

// Covers the shape of a stage and the simple stages. Counts may be written as 2.0 or as a decimal
// 3, but not as 2.5, -1 or "1"; $limit refuses 0 while $skip takes it. A $skip beyond the end
// gives an empty list, and $count over no input still gives one document with 0. Each $facet
// branch starts from the same input: of two documents, "x" counts 2, "y" returns both and "z"
// skips past them. Equal counts in $sortByCount keep the order in which the values first appeared.
TEST(Pipeline, EngineAndSimpleStages) {
  const Case cases[] = {
      {R"([{"a":1},{"a":2}])", "[]", R"([{"a":1},{"a":2}])"},
      // Stage shape.
      {R"([{"a":1}])", R"([{"$limit":1},{"$limit":1,"$skip":0}])", nullptr},
      {R"([{"a":1}])", R"([{"$limit":1},5])", nullptr},
      {R"([{"a":1}])", R"([{"$nope":1}])", nullptr},
      {R"([{"a":1}])", R"([{"$bucket":{}}])", nullptr},
      // $match.
      {R"([{"a":1},{"a":2},{"a":3}])", R"([{"$match":{"a":{"$gte":2}}}])", R"([{"a":2},{"a":3}])"},
      {R"([{"a":1},{"a":2}])", R"([{"$match":{}}])", R"([{"a":1},{"a":2}])"},
      {R"([{"a":1,"b":1},{"a":1,"b":2}])", R"([{"$match":{"a":1,"b":2}}])", R"([{"a":1,"b":2}])"},
      {"[]", R"([{"$match":{"a":1}}])", "[]"},
      {R"([{"a":1}])", R"([{"$match":5}])", nullptr},
      // $limit and $skip.
      {R"([{"a":1},{"a":2},{"a":3}])", R"([{"$limit":2}])", R"([{"a":1},{"a":2}])"},
      {R"([{"a":1},{"a":2},{"a":3}])", R"([{"$limit":2.0}])", R"([{"a":1},{"a":2}])"},
      {R"([{"a":1},{"a":2},{"a":3}])", R"([{"$limit":{"$numberDecimal":"3"}}])",
       R"([{"a":1},{"a":2},{"a":3}])"},
      {R"([{"a":1}])", R"([{"$limit":0}])", nullptr},
      {R"([{"a":1}])", R"([{"$limit":2.5}])", nullptr},
      {R"([{"a":1}])", R"([{"$limit":-1}])", nullptr},
      {R"([{"a":1}])", R"([{"$limit":"1"}])", nullptr},
      {R"([{"a":1},{"a":2},{"a":3}])", R"([{"$skip":1}])", R"([{"a":2},{"a":3}])"},
      {R"([{"a":1},{"a":2}])", R"([{"$skip":0}])", R"([{"a":1},{"a":2}])"},
      {R"([{"a":1},{"a":2}])", R"([{"$skip":5}])", "[]"},
      {R"([{"a":1}])", R"([{"$skip":-1}])", nullptr},
      // $count.
      {R"([{"a":1},{"a":2}])", R"([{"$count":"n"}])", R"([{"n":2}])"},
      {"[]", R"([{"$count":"n"}])", R"([{"n":0}])"},
      {"[]", R"([{"$count":"$n"}])", nullptr},
      {"[]", R"([{"$count":"a.b"}])", nullptr},
      {"[]", R"([{"$count":"_id"}])", nullptr},
      {"[]", R"([{"$count":""}])", nullptr},
      // $facet.
      {R"([{"a":1},{"a":2}])", R"([{"$facet":{"x":[{"$count":"n"}],"y":[],"z":[{"$skip":5}]}}])",
       R"([{"x":[{"n":2}],"y":[{"a":1},{"a":2}],"z":[]}])"},
      {"[]", R"([{"$facet":{"x":[{"$count":"n"}]}}])", R"([{"x":[{"n":0}]}])"},
      {R"([{"a":1}])", R"([{"$facet":{"x":5}}])", nullptr},
      {R"([{"a":1}])", R"([{"$facet":{"x":[{"$facet":{"y":[]}}]}}])", nullptr},
      {R"([{"a":1}])", R"([{"$facet":{"x":[{"$limit":0}]}}])", nullptr},
      {R"([{"a":1}])", R"([{"$facet":{}}])", nullptr},
      // $sortByCount.
      {R"([{"a":"x"},{"a":"y"},{"a":"x"}])", R"([{"$sortByCount":"$a"}])",
       R"([{"_id":"x","count":2},{"_id":"y","count":1}])"},
      {R"([{"a":"y"},{"a":"x"}])", R"([{"$sortByCount":"$a"}])",
       R"([{"_id":"y","count":1},{"_id":"x","count":1}])"},
      {R"([{"a":1}])", R"([{"$sortByCount":"a"}])", nullptr},
      {R"([{"a":1}])", R"([{"$sortByCount":{"a":1}}])", nullptr},
      // $group shape.
      {R"([{"a":1}])", R"([{"$group":{"n":{"$sum":1}}}])", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// The first two stages pass both documents on, and the third fails on a $cond without "else". The
// result then holds the error and no documents from the stages that had succeeded. This failure is
// not bare, so its message can be compared.
TEST(Pipeline, ErrorOfALaterStageDropsEverything) {
  auto r =
      run(R"([{"a":1},{"a":2}])",
          R"([{"$match":{}},{"$skip":0},{"$addFields":{"x":{"$cond":{"if":"$a","then":1}}}}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Missing 'else' parameter to $cond");
}

// Calls the engine directly because run() passes no variables. With "v" bound to 2, the comparison
// in $expr keeps the document whose "a" is 2 and drops the other.
TEST(Pipeline, MatchUsesVariables) {
  const BsonValue st = J(R"([{"$match":{"$expr":{"$eq":["$a","$$v"]}}}])");
  auto r = apply_pipeline(docs_of(R"([{"a":1},{"a":2}])"), st.as_array(), D(R"({"v":2})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(render(*r), render(docs_of(R"([{"a":2}])")));
}

// Strength 2 ignores case. The first $match on "a" therefore keeps "a" and "A" and drops "b", and
// the $match on "A" inside the facet keeps both again, giving a count of 2. $group does not use
// the collation and makes two groups, and $sort puts "A" before "a" as plain string order does.
// Were the collation to reach $group, the two would fall into one.
TEST(Pipeline, CollationReachesMatchAndFacetOnly) {
  // Passed on by address, so it has to live until apply_pipeline returns.
  const collation::Collation ci{.strength = 2};
  const BsonValue st = J(R"([
      {"$match": {"s": "a"}},
      {"$facet": {"m": [{"$match": {"s": "A"}}, {"$count": "n"}],
                  "g": [{"$group": {"_id": "$s"}}, {"$sort": {"_id": 1}}]}}])");
  auto r = apply_pipeline(docs_of(R"([{"s":"a"},{"s":"A"},{"s":"b"}])"), st.as_array(),
                          BsonDocument{}, &ci);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(render(*r), render(docs_of(R"([{"m":[{"n":2}],"g":[{"_id":"A"},{"_id":"a"}]}])")));
}

// Accepts whole numbers of several kinds and gives an empty result for infinity, NaN and values
// that are not numbers, booleans included.
TEST(StageNonnegInt, Forms) {
  EXPECT_EQ(stage_nonneg_int(J("5")), 5);
  EXPECT_EQ(stage_nonneg_int(J(R"({"$numberLong":"7"})")), 7);
  // Negative zero is a valid 0. Comparing with 0 matters, since a present 0 and an empty result
  // mean different things.
  EXPECT_EQ(stage_nonneg_int(J(R"({"$numberDouble":"-0.0"})")), 0);
  // A finite number too large for int64 is held at the largest int64 instead of being refused, so
  // a huge $skip or $limit can still act as "beyond the end".
  EXPECT_EQ(stage_nonneg_int(J("1e30")), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(stage_nonneg_int(J(R"({"$numberDouble":"Infinity"})")));
  EXPECT_FALSE(stage_nonneg_int(J(R"({"$numberDecimal":"NaN"})")));
  EXPECT_FALSE(stage_nonneg_int(J("true")));
}

// Rows for the stages that reshape documents. An inclusion puts _id first even where the input has
// it later, and mixing an inclusion or a computed field with an exclusion of a field other than
// _id is refused. New values are computed from the incoming document: with a 1 and b 2, setting
// "a" to "$b" and "b" to 5 gives a 2, not 5. A faulty $unset or an empty $project is refused even
// without input, while a faulty $addFields passes when there is no document to apply it to.
TEST(ProjectStages, Table) {
  const Case cases[] = {
      {R"([{"a":1,"_id":7,"b":2}])", R"([{"$project":{"a":1}}])", R"([{"_id":7,"a":1}])"},
      {R"([{"a":1,"_id":7,"b":2}])", R"([{"$project":{"a":1,"_id":0}}])", R"([{"a":1}])"},
      {R"([{"_id":7,"a":1,"b":2}])", R"([{"$project":{"a":0}}])", R"([{"_id":7,"b":2}])"},
      {R"([{"_id":7,"a":1,"b":2}])", R"([{"$project":{"a":0,"_id":0}}])", R"([{"b":2}])"},
      {R"([{"_id":7,"a":1}])", R"([{"$project":{"_id":1}}])", R"([{"_id":7,"a":1}])"},
      {R"([{"_id":7,"a":1}])", R"([{"$project":{"_id":true}}])", R"([{"_id":7,"a":1}])"},
      {R"([{"_id":7,"a":1}])", R"([{"$project":{"_id":0}}])", R"([{"a":1}])"},
      {R"([{"a":1}])", R"([{"$project":{"a":1,"b":0}}])", nullptr},
      {R"([{"a":1}])", R"([{"$project":{"x":{"$literal":5},"b":0}}])", nullptr},
      {"[]", R"([{"$project":{}}])", nullptr},
      {R"([{"_id":1,"a":1,"b":2}])", R"([{"$project":{"a":1,"x":"$b"}}])",
       R"([{"_id":1,"a":1,"x":2}])"},
      {R"([{"_id":1,"a":1}])", R"([{"$project":{"a":2}}])", R"([{"_id":1,"a":2}])"},
      {R"([{"_id":1,"a":1}])", R"([{"$project":{"x":"$nope"}}])", R"([{"_id":1}])"},
      {R"([{"_id":1,"a":5}])", R"([{"$project":{"_id":"$a"}}])", R"([{"_id":5}])"},
      {R"([{"_id":1,"a":{"b":1,"c":2}}])", R"([{"$project":{"a.b":1}}])",
       R"([{"_id":1,"a":{"b":1}}])"},
      // Exclusions reach into every document of an array on the way and
      // read digits as field names, as a find projection does; colliding
      // paths still remove what each names.
      {R"([{"_id":1,"a":[{"b":1,"c":2},{"b":3},5,[{"b":4}]],"x":{"b":1,"c":2}}])",
       R"([{"$project":{"a.b":0,"x.c":0}}])", R"([{"_id":1,"a":[{"c":2},{},5,[{}]],"x":{"b":1}}])"},
      {R"([{"a":[1,2,3]}])", R"([{"$project":{"a.1":0}}])", R"([{"a":[1,2,3]}])"},
      {R"([{"a":{"b":1,"c":2},"d":1}])", R"([{"$project":{"a":0,"a.b":0}}])", R"([{"d":1}])"},
      // $addFields / $set.
      {R"([{"a":1,"b":2}])", R"([{"$addFields":{"a":"$b","b":5}}])", R"([{"a":2,"b":5}])"},
      {R"([{"a":1,"b":2}])", R"([{"$set":{"a":"$$REMOVE","c":{"d":1}}}])",
       R"([{"b":2,"c":{"d":1}}])"},
      {R"([{"a":3}])", R"([{"$addFields":{"a.b":1}}])", R"([{"a":3}])"},
      {"[]", R"([{"$addFields":"x"}])", "[]"},
      {R"([{"a":1}])", R"([{"$addFields":"x"}])", nullptr},
      // $unset.
      {R"([{"a":1,"b":{"c":1,"d":2}}])", R"([{"$unset":["a","b.c","zz"]}])", R"([{"b":{"d":2}}])"},
      {R"([{"a":1}])", R"([{"$unset":"a"}])", R"([{}])"},
      {R"([{"_id":1,"a":[{"b":1,"c":2},{"b":3}]}])", R"([{"$unset":["a.b","_id"]}])",
       R"([{"a":[{"c":2},{}]}])"},
      {R"([{"a":1}])", R"([{"$unset":[]}])", R"([{"a":1}])"},
      {"[]", R"([{"$unset":["a",1]}])", nullptr},
      {"[]", R"([{"$unset":5}])", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// {"a": {"a": ... 1}} with `containers` documents, and a path of `dots` + 1
// components a.a.a...
BsonValue nested_value(int containers) {
  // With no containers the result is the bare number 1; with two it is {"a": {"a": 1}}. The number
  // sits inside the innermost document and adds no level of its own.
  BsonValue v(int32_t{1});
  // Builds from the inside out: each round wraps what the previous rounds made.
  for (int i = 0; i < containers; ++i) v = BsonValue(BsonDocument{{"a", std::move(v)}});
  return v;
}

std::string path_of(int dots) {
  // The path has one more component than dots, so path_of(2) is "a.a.a". An argument of 0 gives
  // the single name "a".
  std::string path = "a";
  for (int i = 0; i < dots; ++i) path += ".a";
  return path;
}

// The stage document {name: {path: value}}, or with `output`-style specs
// built by the caller.
BsonValue stage_of(std::string_view name, BsonDocument spec) {
  // Takes the specification by value so that it can be moved into the stage instead of copied,
  // which helps with the deeply nested ones built below.
  return BsonValue(BsonDocument{{std::string(name), BsonValue(std::move(spec))}});
}

// A write at a path may not nest the document deeper than a document may
// be: what the stage builds, the decoder must read back. Past the limit the
// stage fails with the nesting error instead of building a document whose
// copies would overflow the stack (a path of 100000 components did).
TEST(ProjectStages, WritesStopAtTheNestingLimit) {
  // The expected results fit two bounds. Dots plus containers, the levels below the top document,
  // may reach 200: 150 and 50 fit, 150 and 51 do not. The path itself may have 200 components: 199
  // dots fit, while 200 dots make 201 components and fail even with no containers under them.
  struct DepthCase {
    int dots;
    int containers;
    bool fits;
  };
  const DepthCase cases[] = {
      {0, 200, true}, {0, 201, false}, {150, 50, true},    {150, 51, false},
      {199, 0, true}, {200, 0, false}, {100000, 0, false},
  };
  // The three stages share the limits, but each one's message begins with its own name, so $set
  // and $addFields are told apart even though they do the same work.
  for (const char* name : {"$set", "$addFields", "$project"}) {
    for (const DepthCase& c : cases) {
      // $literal hands the nested value over as data. Without it the stages would treat the inner
      // documents as part of the specification, and $project could take the innermost 1 for an
      // inclusion.
      const BsonValue literal(BsonDocument{{"$literal", nested_value(c.containers)}});
      const BsonValue stages(BsonArray{stage_of(name, BsonDocument{{path_of(c.dots), literal}})});
      Documents docs;
      // One document is enough, but there must be one, because the write happens per document.
      docs.push_back(BsonDocument{{"_id", int32_t{1}}});
      auto r = apply_pipeline(std::move(docs), stages.as_array(), BsonDocument{});
      // Names a case by its numbers, since printing the stage itself could mean a path of 100001
      // components.
      const std::string label =
          std::string(name) + " " + std::to_string(c.dots) + "/" + std::to_string(c.containers);
      if (c.fits) {
        ASSERT_TRUE(r.has_value()) << label << " " << r.error().message();
        // Stops before front() is called on an empty list.
        ASSERT_EQ(r->size(), 1u);
        // The round trip is the real point of the limit: a document that the stage lets through,
        // including one exactly at the bound, must be accepted by the decoder after encoding.
        EXPECT_TRUE(decode_document(encode_document(r->front())).has_value()) << label;
      } else {
        ASSERT_FALSE(r.has_value()) << label;
        // The code and the full message are both checked, so this error cannot be confused with
        // another failure of the stage.
        EXPECT_EQ(r.error().code(), kNestingTooDeepCode) << label;
        EXPECT_EQ(r.error().message(),
                  std::string(name) + " result exceeds the maximum nesting depth of 200")
            << label;
      }
    }
  }
}

// Stages that each wrap the document in a few more levels reach the limit
// after a few of them, not a stack overflow after thousands.
TEST(ProjectStages, RepeatedWrappingStopsAtTheNestingLimit) {
  // Starts from a reference to the field that the stage overwrites, so each stage puts the old "r"
  // beneath 80 new levels. After one stage "r" is 80 deep, after two 160, and the third would make
  // it 240, past the limit of 200.
  BsonValue wrap("$r");
  for (int i = 0; i < 80; ++i) wrap = BsonValue(BsonDocument{{"a", std::move(wrap)}});
  BsonArray stages;
  for (int i = 0; i < 3; ++i) stages.push_back(stage_of("$set", BsonDocument{{"r", wrap}}));
  Documents docs;
  docs.push_back(BsonDocument{{"_id", int32_t{1}}});
  // The documents are passed without a move here because the second run starts from the same
  // input. Two stages must succeed, which shows that the failure of three comes from the depth
  // reached and not from the wrapping itself.
  auto two = apply_pipeline(docs, std::span(stages).first(2), BsonDocument{});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  auto three = apply_pipeline(std::move(docs), stages, BsonDocument{});
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().code(), kNestingTooDeepCode);
}

// $fill and $setWindowFields write their outputs at paths too.
TEST(ProjectStages, FillAndWindowOutputsStopAtTheNestingLimit) {
  // Far beyond the limit on purpose: 100000 dots make 100001 components, so a stage that built the
  // nesting first and measured it afterwards would already be in trouble.
  const std::string deep = path_of(100000);
  // Uses a constant fill value, so neither a sort order nor neighbouring documents are involved;
  // the output path is the one unusual thing about the stage.
  const BsonValue fill = stage_of(
      "$fill", BsonDocument{{"output", BsonDocument{{deep, BsonDocument{{"value", int32_t{1}}}}}}});
  const BsonValue window =
      stage_of("$setWindowFields",
               BsonDocument{{"output", BsonDocument{{deep, BsonDocument{{"$sum", int32_t{1}}}}}}});
  // Both stages get a fresh input document and must report the same error code. The message is
  // printed on a mismatch but not compared, unlike in the test for $set and its relatives.
  for (const BsonValue& stage : {fill, window}) {
    Documents docs;
    docs.push_back(BsonDocument{{"_id", int32_t{1}}});
    const BsonArray stages{stage};
    auto r = apply_pipeline(std::move(docs), stages, BsonDocument{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), kNestingTooDeepCode) << r.error().message();
  }
}

// Directions must be 1 or -1 in an int or double form: -1.0 works, while 2, 1.5, a decimal 1 and
// text are refused, and so is a $meta sort. Those rows have no input documents, so the refusal
// comes from the specification alone. The last row has a valid key and is refused over the value
// it would have to sort. An empty array goes before null in ascending order, and [3,1,2] sorts as
// 1 upwards and as 3 downwards.
TEST(SortStage, Table) {
  const Case cases[] = {
      {R"([{"a":2},{"a":1},{"a":3}])", R"([{"$sort":{"a":1}}])", R"([{"a":1},{"a":2},{"a":3}])"},
      {R"([{"a":2},{"a":1},{"a":3}])", R"([{"$sort":{"a":-1.0}}])", R"([{"a":3},{"a":2},{"a":1}])"},
      // Ties keep their input order, both ways.
      {R"([{"a":1,"i":0},{"a":0,"i":1},{"a":1,"i":2},{"a":0,"i":3}])", R"([{"$sort":{"a":-1}}])",
       R"([{"a":1,"i":0},{"a":1,"i":2},{"a":0,"i":1},{"a":0,"i":3}])"},
      {R"([{"a":5,"i":0},{"a":{"$numberLong":"5"},"i":1},{"a":5.0,"i":2}])",
       R"([{"$sort":{"a":1}}])",
       R"([{"a":5,"i":0},{"a":{"$numberLong":"5"},"i":1},{"a":5.0,"i":2}])"},
      // Missing sorts as null, arrays by their least or greatest element.
      {R"([{"a":"s"},{"i":1},{"a":1}])", R"([{"$sort":{"a":1}}])",
       R"([{"i":1},{"a":1},{"a":"s"}])"},
      {R"([{"a":"s"},{"i":1},{"a":1}])", R"([{"$sort":{"a":-1}}])",
       R"([{"a":"s"},{"a":1},{"i":1}])"},
      {R"([{"a":[3,1,2]},{"a":2}])", R"([{"$sort":{"a":1}}])", R"([{"a":[3,1,2]},{"a":2}])"},
      {R"([{"a":2},{"a":[3,1,2]}])", R"([{"$sort":{"a":-1}}])", R"([{"a":[3,1,2]},{"a":2}])"},
      {R"([{"a":null},{"a":[]}])", R"([{"$sort":{"a":1}}])", R"([{"a":[]},{"a":null}])"},
      // Second key breaks ties of the first.
      {R"([{"a":1,"b":1},{"a":1,"b":2},{"a":0,"b":0}])", R"([{"$sort":{"a":1,"b":-1}}])",
       R"([{"a":0,"b":0},{"a":1,"b":2},{"a":1,"b":1}])"},
      {"[]", R"([{"$sort":{"a":1.5}}])", nullptr},
      {"[]", R"([{"$sort":{"a":2}}])", nullptr},
      {"[]", R"([{"$sort":{"a":"asc"}}])", nullptr},
      {"[]", R"([{"$sort":{"a":{"$meta":"textScore"}}}])", nullptr},
      {"[]", R"([{"$sort":{}}])", nullptr},
      {"[]", R"([{"$sort":{"a":{"$numberDecimal":"1"}}}])", nullptr},
      {R"([{"a":{"$dbPointer":"x"}}])", R"([{"$sort":{"a":1}}])", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// The message names the whole sort path, not only the component that met the
// ambiguous array, and lists the array's elements.
TEST(SortStage, AmbiguousPath) {
  // Holds just the part of the message that changes from row to row; the fixed beginning is added
  // where the message is compared.
  struct AmbiguousCase {
    const char* docs;
    const char* pipeline;
    const char* field_and_array;
  };
  // In "a.0" the 0 could mean the first element of the array or a field named "0" in its elements,
  // and here both exist, so the path has no single meaning. The second row puts the array deeper
  // and behind another sort key, and still expects the full path "x.a.0.b". Elements are listed
  // under their positions, so [{"0":1},{"0":2}] is shown as { 0: { 0: 1 }, 1: { 0: 2 } }.
  const AmbiguousCase cases[] = {
      {R"([{"a":[{"0":1},{"0":2}]}])", R"([{"$sort":{"a.0":1}}])",
       "field: 'a.0' for array: { 0: { 0: 1 }, 1: { 0: 2 } }"},
      {R"([{"x":{"a":[{"0":{"b":1}}]}}])", R"([{"$sort":{"k":1,"x.a.0.b":-1}}])",
       "field: 'x.a.0.b' for array: { 0: { 0: { b: 1 } } }"},
  };
  for (const AmbiguousCase& c : cases) {
    auto r = run(c.docs, c.pipeline);
    ASSERT_FALSE(r.has_value()) << c.pipeline;
    // Unlike the refusals in the table above, this failure carries a code and a message, so
    // check() with a null expectation would reject it.
    EXPECT_EQ(r.error().code(), 16746);
    EXPECT_EQ(r.error().message(),
              std::string("Ambiguous field name found in array (do not use numeric field names in "
                          "embedded elements in an array), ") +
                  c.field_and_array);
    // The failure depends on what a document holds, so it must not be marked as coming from a
    // constant expression.
    EXPECT_EQ(r.error().server_error()->constant_expression, fallback::ConstantExpression::kNo);
  }
}

// Each element takes the place of the array, so fields around it keep their position. The index is
// a new last field, unless the document already has one of that name, which is then overwritten
// where it stands: {"i":9,"a":[1]} gives {"i":0,"a":1}. A value that is not an array passes
// through once with a null index. When empty inputs are preserved, an empty array loses its field
// and a null keeps it. A path does not reach into array elements, so "$a.b" finds nothing in
// [{"b":1}].
TEST(UnwindStage, Table) {
  const Case cases[] = {
      {R"([{"x":0,"a":[1,2,3],"y":1}])", R"([{"$unwind":"$a"}])",
       R"([{"x":0,"a":1,"y":1},{"x":0,"a":2,"y":1},{"x":0,"a":3,"y":1}])"},
      {R"([{"a":[1,2]}])", R"([{"$unwind":{"path":"$a","includeArrayIndex":"i"}}])",
       R"([{"a":1,"i":0},{"a":2,"i":1}])"},
      {R"([{"i":9,"a":[1]}])", R"([{"$unwind":{"path":"$a","includeArrayIndex":"i"}}])",
       R"([{"i":0,"a":1}])"},
      {R"([{"a":[]},{"a":null},{"b":1}])", R"([{"$unwind":"$a"}])", "[]"},
      {R"([{"a":[],"b":1},{"a":null},{"b":1}])",
       R"([{"$unwind":{"path":"$a","preserveNullAndEmptyArrays":true,"includeArrayIndex":"i"}}])",
       R"([{"b":1,"i":null},{"a":null,"i":null},{"b":1,"i":null}])"},
      {R"([{"a":5}])", R"([{"$unwind":{"path":"$a","includeArrayIndex":"i"}}])",
       R"([{"a":5,"i":null}])"},
      {R"([{"a":{"b":[1,2]}}])", R"([{"$unwind":"$$a.b"}])", R"([{"a":{"b":1}},{"a":{"b":2}}])"},
      {R"([{"a":[{"b":1}]}])", R"([{"$unwind":"$a.b"}])", "[]"},
      {R"([{"a":[{"b":1}]}])", R"([{"$unwind":{"path":"$a.b","preserveNullAndEmptyArrays":true}}])",
       R"([{"a":[{"b":1}]}])"},
      {"[]", R"([{"$unwind":"a"}])", nullptr},
      {"[]", R"([{"$unwind":""}])", nullptr},
      {"[]", R"([{"$unwind":{"path":"a"}}])", nullptr},
      {"[]", R"([{"$unwind":{"path":"$a","preserveNullAndEmptyArrays":1}}])", nullptr},
      {"[]", R"([{"$unwind":{"path":"$a","includeArrayIndex":"$i"}}])", nullptr},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace morvalen_core::aggregate
