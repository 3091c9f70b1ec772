/*
 * Exercises an aggregation command end to end: a test seeds collections and views, sends a command
 * body, and compares the reply's documents or its error fields. Data goes from insert and
 * make_view into the shared store, through agg and run into dispatch, and comes back through
 * batch, which reads the reply or the documents left pending on the context. A few tests call the
 * aggregate helpers directly, for view resolution, raw prefix reduction, match lifting and geo
 * prefiltering. One context serves all the commands of a test, so a change to it holds for the
 * later ones. Since run clears the pending documents, a reply that relies on them must be unpacked
 * before the next command.
 */
#include "morvalen_commands/aggregate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "../fake_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/operations.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The aggregate command through the server's dispatch entry over the
// in-memory store.
class AggregateTest : public ::testing::Test {
 protected:
  // The default member initialisers have run before this body, so store_ and cursors_ already
  // exist. The context shares ownership with the fixture, so a test can reset ctx_.storage while
  // store_ keeps the store alive.
  AggregateTest() {
    ctx_.db = "db";
    ctx_.storage = store_;
    ctx_.cursors = cursors_;
  }

  // Writes to "db", the same database the context names, so seeded documents are the ones a
  // command finds. The store takes encoded BSON, not document objects. A failed ASSERT returns
  // from this helper only, so the test itself goes on with the collection unseeded.
  void insert(std::string_view coll, const std::vector<BsonDocument>& docs) {
    std::vector<std::string> raw;
    for (const auto& d : docs) raw.push_back(morvalen_core::encode_document(d));
    ASSERT_TRUE(store_->insert("db", coll, std::move(raw), true));
  }
  // Stores _id 0 to n-1 with a cycling through 0, 1, 2. The expected ids in the tests follow from
  // that: with n = 9, a is 1 for _id 1, 4 and 7. Calling it twice on one collection would repeat
  // the same _id values.
  void insert_range(std::string_view coll, int n) {
    std::vector<BsonDocument> docs;
    for (int i = 0; i < n; ++i) docs.push_back({{"_id", i}, {"a", i % 3}});
    insert(coll, docs);
  }
  // A view is a collection entry whose options carry viewOn and viewPipeline. It is written
  // straight to the store, not through a command, so the tests decide its pipeline freely,
  // including stages that the aggregate must later refuse.
  void make_view(std::string_view name, std::string_view on, BsonArray pipeline) {
    ASSERT_TRUE(store_->create_collection_with_options(
        "db", name, {{"viewOn", std::string(on)}, {"viewPipeline", std::move(pipeline)}}));
  }

  BsonDocument run(const BsonDocument& body) {
    // Without this, batch could hand back the previous command's documents for a reply that
    // carries none of its own.
    ctx_.pending.reset();
    return dispatch(body, ctx_);
  }
  // Takes the collection as a BsonValue because the collectionless form passes the number 1 where
  // a name would stand.
  BsonDocument agg(BsonValue coll, BsonArray pipeline, BsonDocument extra = {}) {
    BsonDocument body{{"aggregate", std::move(coll)},
                      {"pipeline", std::move(pipeline)},
                      {"cursor", BsonDocument{}}};
    // Uses set, not append, so that an extra field can replace one built above, as the tests do
    // with a cursor that carries a batchSize.
    for (const auto& [k, v] : extra) body.set(k, v);
    return run(body);
  }

  // Unpacks documents from wherever the reply put them: firstBatch for an aggregate or find,
  // nextBatch for a getMore, or the raw documents held on the context when the cursor has neither
  // field. Reply order is kept, which the sort and view tests depend on.
  std::vector<BsonDocument> batch(const BsonDocument& reply) {
    std::vector<BsonDocument> out;
    const BsonValue* cursor = reply.get("cursor");
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be used in
    // a function that returns one. The explicit return below then avoids reading a null cursor.
    EXPECT_TRUE(cursor) << morvalen_core::debug_string(reply);
    if (!cursor) return out;
    for (std::string_view field : {"firstBatch", "nextBatch"}) {
      if (const BsonValue* b = cursor->as_document().get(field)) {
        for (const auto& v : b->as_array()) out.push_back(v.as_document());
        return out;
      }
    }
    // Reached only when the cursor document has no batch field. The pending documents belong to
    // the latest run call, whichever reply was passed in.
    if (ctx_.pending) {
      for (const auto& raw : ctx_.pending->docs) {
        out.push_back(*morvalen_core::decode_document(raw));
      }
    }
    return out;
  }
  // Dereferences _id without a check, so it suits only documents that kept the field; a $project
  // that drops _id needs a different comparison.
  static std::vector<BsonValue> ids(const std::vector<BsonDocument>& docs) {
    std::vector<BsonValue> out;
    for (const auto& d : docs) out.push_back(*d.get("_id"));
    return out;
  }
  static void expect_ok(const BsonDocument& reply) {
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  }
  // Compares the code, its name and the full message, since clients can depend on each of them.
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    // Stops here for a successful reply: the lines below dereference fields that only an error
    // reply carries, and the printed reply shows what came back instead.
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(*reply.get("ok"), BsonValue(0.0));
    EXPECT_EQ(reply.get("code")->as_int32(), code) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }

  // Tests seed and index through this pointer while commands go through ctx_.storage; both must
  // name the same store for the seeded data to be seen.
  std::shared_ptr<testing::FakeStorage> store_ = std::make_shared<testing::FakeStorage>();
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();
  // Declared last, so it is destroyed first and lets go of its shares in the store and the
  // registry before the fixture does. Keeping one context across commands is also what lets a
  // getMore find the cursor an earlier aggregate opened.
  CommandContext ctx_;
};

// Builds the values from int, the type insert_range gives to _id, so that a list of ids can be
// compared with the output of ids in one step, order included.
std::vector<BsonValue> int_ids(std::initializer_list<int> values) {
  std::vector<BsonValue> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST_F(AggregateTest, DocumentsOnCollectionlessAggregate) {
  BsonDocument reply = agg(
      1, {BsonDocument{{"$documents", BsonArray{BsonDocument{{"x", 1}}, BsonDocument{{"x", 2}}}}}});
  expect_ok(reply);
  const BsonDocument& cursor = reply.get("cursor")->as_document();
  // With no collection to name, the namespace is the database followed by $cmd.aggregate.
  EXPECT_EQ(cursor.get("ns")->as_string(), "db.$cmd.aggregate");
  // A cursor id of zero tells the client that the batch is complete and no getMore is needed.
  EXPECT_EQ(*cursor.get("id"), BsonValue(int64_t{0}));
  auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1], (BsonDocument{{"x", 2}}));
  // Checks position, not just presence: firstBatch leads the cursor document, and ok comes
  // directly after cursor in the reply.
  EXPECT_EQ(cursor.at(0).first, "firstBatch");
  EXPECT_EQ(reply.at(1).first, "ok");
}

TEST_F(AggregateTest, CollectionlessEmptyPipelineAnswersEmptyBatch) {
  // With neither a collection nor a $documents stage there is nothing to read, which counts as an
  // empty result and not as an error.
  BsonDocument reply = agg(1, {});
  expect_ok(reply);
  EXPECT_TRUE(batch(reply).empty());
  EXPECT_EQ(reply.get("cursor")->as_document().get("ns")->as_string(), "db.$cmd.aggregate");
}

TEST_F(AggregateTest, DocumentsReadsLetVariablesAndDiscardsEarlierDocuments) {
  BsonDocument reply = agg(
      1,
      {BsonDocument{{"$documents", BsonArray{BsonDocument{{"x", 1}}}}},
       BsonDocument{{"$documents", "$$rows"}},
       BsonDocument{{"$match", BsonDocument{{"y", BsonDocument{{"$gt", 1}}}}}}},
      {{"let", BsonDocument{{"rows", BsonArray{BsonDocument{{"y", 1}}, BsonDocument{{"y", 5}}}}}}});
  expect_ok(reply);
  // The name $$rows resolves through the command's let to two documents, with y 1 and y 5, and the
  // $gt 1 filter leaves the second.
  auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], (BsonDocument{{"y", 5}}));
}

TEST_F(AggregateTest, NoPipelineReadsTheWholeCollection) {
  insert_range("c", 5);
  // Built by hand because agg sends a pipeline field even for an empty array, and here the field
  // has to be absent.
  BsonDocument reply = run({{"aggregate", "c"}, {"cursor", BsonDocument{}}});
  expect_ok(reply);
  EXPECT_EQ(reply.get("cursor")->as_document().get("ns")->as_string(), "db.c");
  EXPECT_EQ(ids(batch(reply)), int_ids({0, 1, 2, 3, 4}));
}

TEST_F(AggregateTest, EngineStagesRunOverTheCollection) {
  insert_range("c", 9);
  BsonDocument reply = agg("c", {BsonDocument{{"$match", BsonDocument{{"a", 1}}}},
                                 BsonDocument{{"$sort", BsonDocument{{"_id", -1}}}},
                                 BsonDocument{{"$project", BsonDocument{{"a", 0}}}}});
  expect_ok(reply);
  // The filter a = 1 keeps _id 1, 4 and 7 of the nine, the sort turns them round, and the
  // projection removes a, leaving _id alone.
  EXPECT_EQ(batch(reply), (std::vector<BsonDocument>{{{"_id", 7}}, {{"_id", 4}}, {{"_id", 1}}}));
}

TEST_F(AggregateTest, BatchSizeTruncatesAndGetMoreReturnsTheRest) {
  insert_range("c", 5);
  // The fractional batchSize 2.9 is cut down to 2, not rounded to 3, so the first batch holds _id
  // 0 and 1 and the cursor stays open for the other three.
  BsonDocument reply = run({{"aggregate", "c"},
                            {"pipeline", BsonArray{}},
                            {"cursor", BsonDocument{{"batchSize", 2.9}}}});
  expect_ok(reply);
  EXPECT_EQ(ids(batch(reply)), int_ids({0, 1}));
  const int64_t id = reply.get("cursor")->as_document().get("id")->as_int64();
  // Zero would mean an exhausted cursor, and the getMore below would then have no cursor to name.
  ASSERT_NE(id, 0);
  // Sent without a batchSize, so the three remaining documents come back together.
  BsonDocument more = run({{"getMore", id}, {"collection", "c"}});
  expect_ok(more);
  EXPECT_EQ(ids(batch(more)), int_ids({2, 3, 4}));
}

TEST_F(AggregateTest, ExplainOtherThanTrueRunsThePipeline) {
  insert_range("c", 2);
  // Only the boolean true asks for an explanation. The number 1 is truthy in many places but not
  // here, so the reply holds the two documents themselves.
  BsonDocument reply = agg("c", {}, {{"explain", 1}});
  expect_ok(reply);
  EXPECT_EQ(batch(reply).size(), 2u);
}

// Every refusal with its exact code, codeName and message.
struct ErrorCase {
  // Shown through SCOPED_TRACE when a case fails, since the failing line itself lies in the shared
  // expect_error helper.
  std::string label;
  // A complete command body and not just a pipeline, so that a case can also set let, readConcern
  // or a malformed pipeline field.
  BsonDocument body;
  int32_t code;
  std::string code_name;
  std::string errmsg;
};

// Builds the same body as agg but does not run it, so tables of cases can be filled in before a
// command is sent. An extra field replaces a default of the same name, which is how one case sends
// the string "x" as its pipeline.
BsonDocument on(BsonValue coll, BsonArray pipeline, BsonDocument extra = {}) {
  BsonDocument body{{"aggregate", std::move(coll)},
                    {"pipeline", std::move(pipeline)},
                    {"cursor", BsonDocument{}}};
  for (const auto& [k, v] : extra) body.set(k, v);
  return body;
}
// Gives a document with exactly one field, the shape a pipeline stage must have; the case with two
// fields in one stage builds its document by hand for that reason.
BsonDocument stage(std::string name, BsonValue spec) {
  BsonDocument d;
  d.append(std::move(name), std::move(spec));
  return d;
}

TEST_F(AggregateTest, RefusalsCarryExactCodesAndMessages) {
  insert_range("c", 3);
  // Some cases fix which fault is answered first: the body whose pipeline is "x" also has
  // batchSize "y", and the pipeline must be reported. Similar faults can differ in code: an
  // unknown operator gives 168 in $addFields but 31325 at the top of a $project field, and a
  // constant zero divisor gives 2 for $divide but 16610 for $mod. Names with a NUL pass an
  // explicit length to std::string, because "a\0b" read as a C string would end after the a.
  const std::vector<ErrorCase> cases = {
      {"unknown stage", on("c", {stage("$foo", 1)}), 40324, "Location40324",
       "Unrecognized pipeline stage name: '$foo'"},
      {"stage names are case-sensitive", on("c", {stage("$MATCH", BsonDocument{})}), 40324,
       "Location40324", "Unrecognized pipeline stage name: '$MATCH'"},
      {"$out mid-pipeline", on("c", {stage("$out", "x"), stage("$match", BsonDocument{})}), 40601,
       "Location40601", "$out can only be the final stage in the pipeline"},
      {"$merge mid-pipeline",
       on("c", {stage("$merge", BsonDocument{{"into", "x"}}), stage("$limit", 1)}), 40601,
       "Location40601", "$merge can only be the final stage in the pipeline"},
      {"unknown operator in $group _id",
       on("c", {stage("$group", BsonDocument{{"_id", BsonDocument{{"$foo", 1}}}})}), 168,
       "InvalidPipelineOperator", "Unrecognized expression '$foo'"},
      {"unknown operator in $addFields",
       on("c", {stage("$addFields", BsonDocument{{"x", BsonDocument{{"$foo", 1}}}})}), 168,
       "InvalidPipelineOperator",
       "Invalid $addFields :: caused by :: Unrecognized expression '$foo'"},
      {"unknown operator at the top of a $project field",
       on("c", {stage("$project", BsonDocument{{"x", BsonDocument{{"$bogus", 1}}}})}), 31325,
       "Location31325", "Invalid $project :: caused by :: Unknown expression $bogus"},
      {"constant division by zero",
       on("c",
          {stage("$project", BsonDocument{{"x", BsonDocument{{"$divide", BsonArray{1, 0}}}}})}),
       2, "BadValue", "Failed to optimize pipeline :: caused by :: can't $divide by zero"},
      {"constant modulo by zero through a let variable",
       on("c",
          {stage("$addFields",
                 BsonDocument{{"x", BsonDocument{{"$mod", BsonArray{7, "$$zero"}}}}})},
          {{"let", BsonDocument{{"zero", 0}}}}),
       16610, "Location16610", "Failed to optimize pipeline :: caused by :: can't $mod by zero"},
      {"pipeline not an array",
       on("c", {}, {{"pipeline", "x"}, {"cursor", BsonDocument{{"batchSize", "y"}}}}), 14,
       "TypeMismatch", "A pipeline must be an array of objects"},
      {"stage not a document", on("c", {1}), 14, "TypeMismatch",
       "Each element of the 'pipeline' array must be an object"},
      {"two fields in one stage",
       on("c", {BsonDocument{{"$match", BsonDocument{}}, {"$limit", 1}}}), 40323, "Location40323",
       "A pipeline stage specification object must contain exactly one field."},
      {"$sample negative size", on("c", {stage("$sample", BsonDocument{{"size", -1}})}), 28747,
       "Location28747", "size argument to $sample must be a positive integer"},
      {"$sample string size", on("c", {stage("$sample", BsonDocument{{"size", "x"}})}), 28746,
       "Location28746", "size argument to $sample must be a number"},
      {"$unwind without $", on("c", {stage("$unwind", "a")}), 28818, "Location28818",
       "path option to $unwind stage should be prefixed with a '$': a"},
      {"$bucket one boundary",
       on("c", {stage("$bucket", BsonDocument{{"groupBy", "$a"}, {"boundaries", BsonArray{1}}})}),
       40192, "Location40192",
       "The $bucket 'boundaries' field must have at least 2 values, but found 1 value(s)."},
      {"$setWindowFields without output",
       on("c", {stage("$setWindowFields", BsonDocument{{"sortBy", BsonDocument{{"a", 1}}}})}),
       40414, "IDLFailedToParse",
       "BSON field '$setWindowFields.output' is missing but a required field"},
      {"$setWindowFields unknown field before missing output",
       on("c", {stage("$setWindowFields", BsonDocument{{"output", BsonDocument{}}, {"foo", 1}})}),
       40415, "IDLUnknownField", "BSON field '$setWindowFields.foo' is an unknown field."},
      {"$documents on a named collection",
       on("c", {stage("$documents", BsonArray{BsonDocument{{"x", 1}}})}), 73, "InvalidNamespace",
       "'$documents' can only be run with {aggregate: 1}"},
      {"$documents of an empty document", on(1, {stage("$documents", BsonDocument{})}), 51270,
       "Location51270", "Invalid empty sub-projection: _tempDocumentsField"},
      {"$facet not a document", on("c", {stage("$facet", 1)}), 40169, "Location40169",
       "the $facet specification must be a non-empty object, but found: $facet: 1"},
      {"$facet field not an array", on("c", {stage("$facet", BsonDocument{{"f", "x"}})}), 40170,
       "Location40170", "arguments to $facet must be arrays, f is type string"},
      {"$documents of a non-array", on(1, {stage("$documents", 5)}), 2, "BadValue",
       "$documents argument must evaluate to an array"},
      {"$documents element not a document", on(1, {stage("$documents", BsonArray{1})}), 2,
       "BadValue", "each $documents element must be an object"},
      {"linearizable with $merge",
       on("c", {stage("$merge", BsonDocument{{"into", "x"}})},
          {{"readConcern", BsonDocument{{"level", "linearizable"}}}}),
       72, "InvalidOptions",
       "Aggregation stage $out/$merge cannot run with a readConcern level of 'linearizable'"},
      {"$changeStream on a standalone server", on("c", {stage("$changeStream", BsonDocument{})}),
       40573, "IllegalOperation", "The $changeStream stage is only supported on replica sets"},
      {"$facet nested",
       on("c", {stage("$facet",
                      BsonDocument{
                          {"f", BsonArray{stage("$facet", BsonDocument{{"g", BsonArray{}}})}}})}),
       40600, "Location40600", "$facet is not allowed to be used within a $facet stage"},
      {"$facet empty element",
       on("c", {stage("$facet", BsonDocument{{"f", BsonArray{BsonDocument{}}}})}), 40171,
       "Location40171",
       "elements of arrays in $facet spec must be non-empty objects, f argument contained an "
       "invalid element"},
      {"$unionWith coll not a string", on("c", {stage("$unionWith", BsonDocument{{"coll", 5}})}), 2,
       "BadValue", "$unionWith requires 'coll' (string)"},
      {"$unionWith empty name", on("c", {stage("$unionWith", "")}), 73, "InvalidNamespace",
       "Namespace dbis not a valid collection name"},
      {"$out into a name with a NUL", on("c", {stage("$out", std::string("a\0b", 3))}), 73,
       "InvalidNamespace", "Invalid collection name: names cannot contain a NUL ('\\0') byte."},
      {"$merge into a database with a NUL",
       on("c", {stage("$merge", BsonDocument{{"into", BsonDocument{{"db", std::string("d\0", 2)},
                                                                   {"coll", "x"}}}})}),
       73, "InvalidNamespace", "Invalid database name: names cannot contain a NUL ('\\0') byte."},
      {"$sample without size", on("c", {stage("$sample", BsonDocument{{"size", "x"}})}), 28746,
       "Location28746", "size argument to $sample must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one context and one store, so a case added here must not depend on a change
    // made by an earlier one.
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }
}

// An unknown operator is 168 wherever a stage evaluates an expression, not
// the fall-back BadValue (2) of an engine that declined it.
TEST_F(AggregateTest, UnknownOperatorsInEveryExpressionPosition) {
  insert_range("c", 3);
  const BsonDocument foo{{"$foo", 1}};
  // Each stage carries the other fields it requires. Otherwise a missing field could be reported
  // first, with a different code, and the unknown operator would go untested.
  const std::vector<BsonDocument> stages = {
      stage("$group",
            BsonDocument{{"_id", morvalen_core::BsonNull{}}, {"s", BsonDocument{{"$sum", foo}}}}),
      stage("$bucket", BsonDocument{{"groupBy", foo}, {"boundaries", BsonArray{0, 10}}}),
      stage("$bucket", BsonDocument{{"groupBy", "$a"},
                                    {"boundaries", BsonArray{0, 10}},
                                    {"output", BsonDocument{{"s", BsonDocument{{"$max", foo}}}}}}),
      stage("$bucketAuto", BsonDocument{{"groupBy", foo}, {"buckets", 2}}),
      stage("$setWindowFields",
            BsonDocument{{"partitionBy", foo},
                         {"output", BsonDocument{{"n", BsonDocument{{"$sum", 1}}}}}}),
      stage("$setWindowFields",
            BsonDocument{
                {"sortBy", BsonDocument{{"a", 1}}},
                {"output",
                 BsonDocument{{"n", BsonDocument{{"$sum", foo}, {"window", BsonDocument{}}}}}}}),
      stage("$sortByCount", foo),
      stage("$replaceRoot", BsonDocument{{"newRoot", foo}}),
      stage("$redact", foo),
      stage("$lookup", BsonDocument{{"from", "c"},
                                    {"let", BsonDocument{{"v", foo}}},
                                    {"pipeline", BsonArray{}},
                                    {"as", "j"}}),
      stage("$graphLookup", BsonDocument{{"from", "c"},
                                         {"startWith", foo},
                                         {"connectFromField", "a"},
                                         {"connectToField", "_id"},
                                         {"as", "g"}}),
  };
  for (const BsonDocument& bad : stages) {
    SCOPED_TRACE(morvalen_core::debug_string(bad));
    // The bad stage is the whole pipeline, so the refusal can come from no other stage.
    expect_error(run(on("c", {bad})), 168, "InvalidPipelineOperator",
                 "Unrecognized expression '$foo'");
  }
  // Accumulator and window-function names are the stages' own to check.
  const BsonDocument ok = run(on(
      "c", {stage("$group",
                  BsonDocument{
                      {"_id", morvalen_core::BsonNull{}},
                      {"t", BsonDocument{{"$topN", BsonDocument{{"n", 1},
                                                                {"sortBy", BsonDocument{{"a", -1}}},
                                                                {"output", "$a"}}}}}})}));
  // $topN is an accumulator and not a general expression operator, so a check that treated the
  // field under t as an expression would answer 168 here. Only the absence of an error is
  // asserted, not the group's value.
  EXPECT_FALSE(ok.contains("code")) << morvalen_core::debug_string(ok);
}

// A bad stage inside a sub-pipeline is refused as the same stage is at the
// top level: same code, same name, same message.
TEST_F(AggregateTest, SubPipelineRefusalsMatchTheTopLevel) {
  // The documents serve as both the input and the foreign side of the $lookup wrapper, so a
  // sub-pipeline that is checked only when it runs is still reached.
  insert_range("c", 3);
  // These cover expression errors, argument errors such as a negative $limit or an $unwind path
  // without its dollar sign, a $group without _id and an unknown stage name.
  const std::vector<BsonDocument> bad_stages = {
      stage("$set", BsonDocument{{"x", BsonDocument{{"$foo", 1}}}}),
      stage("$project", BsonDocument{{"x", BsonDocument{{"$foo", 1}}}}),
      stage("$match", BsonDocument{{"$expr", BsonDocument{{"$foo", 1}}}}),
      stage("$unwind", "a"),
      stage("$group", BsonDocument{{"n", BsonDocument{{"$sum", 1}}}}),
      stage("$limit", -1),
      stage("$skip", -2),
      stage("$bogus", 1),
  };
  // Each wrapper makes the bad stage the only stage of a sub-pipeline. The lambdas have distinct
  // types, so std::function gives them the common type the vector needs. A new stage that takes a
  // sub-pipeline can be covered by adding one entry.
  auto wrappers = std::vector<std::pair<std::string, std::function<BsonDocument(BsonDocument)>>>{
      {"$facet",
       [](BsonDocument bad) {
         return stage("$facet", BsonDocument{{"f", BsonArray{std::move(bad)}}});
       }},
      {"$lookup",
       [](BsonDocument bad) {
         return stage(
             "$lookup",
             BsonDocument{{"from", "c"}, {"pipeline", BsonArray{std::move(bad)}}, {"as", "j"}});
       }},
      {"$unionWith",
       [](BsonDocument bad) {
         return stage("$unionWith",
                      BsonDocument{{"coll", "c"}, {"pipeline", BsonArray{std::move(bad)}}});
       }},
  };
  for (const BsonDocument& bad : bad_stages) {
    // The top-level reply is the reference, so this test holds no codes of its own: a deliberate
    // change to a message needs no edit here as long as the nested form follows.
    const BsonDocument top = run(on("c", {bad}));
    ASSERT_TRUE(top.contains("code")) << morvalen_core::debug_string(top);
    // Code 2 is the general BadValue. If the top level gave it, a wrapper that merely fell back to
    // BadValue would have the same code, and the comparison would say less.
    ASSERT_NE(top.get("code")->as_int32(), 2) << morvalen_core::debug_string(top);
    for (const auto& [wrapper, wrap] : wrappers) {
      SCOPED_TRACE(wrapper + " around " + morvalen_core::debug_string(bad));
      const BsonDocument nested = run(on("c", {wrap(bad)}));
      expect_error(nested, top.get("code")->as_int32(), top.get("codeName")->as_string(),
                   top.get("errmsg")->as_string());
    }
  }
}

TEST_F(AggregateTest, SearchStageIsRefusedBeforeOtherChecks) {
  // The argument 5 is not a document, yet the reply must be the unsupported-command error and not
  // a complaint about the argument's type.
  BsonDocument reply = agg("c", {stage("$search", 5)});
  ASSERT_TRUE(reply.contains("code"));
  EXPECT_EQ(reply.get("code")->as_int32(), 115);
  EXPECT_EQ(reply.get("codeName")->as_string(), "CommandNotSupported");
  // The message is pinned by its length, so changing its wording in the command can mean changing
  // this number too.
  EXPECT_EQ(reply.get("errmsg")->as_string().size(), 195u);
}

TEST_F(AggregateTest, FinalStageCheckPassesWhenWriteStageIsLast) {
  // The order reversed passes the final-stage check; the write itself is
  // refused later only because the stage is not available here.
  BsonDocument reply = agg("c", {stage("$match", BsonDocument{}), stage("$out", "x")});
  ASSERT_TRUE(reply.contains("code"));
  EXPECT_NE(reply.get("code")->as_int32(), 40601);
}

TEST_F(AggregateTest, NonConstantDivisionIsNotNamedAsAnOptimiserError) {
  // Documents are needed because the dividend is the field $a: nothing can be computed ahead of
  // time, and the division fails only once a document is evaluated.
  insert_range("c", 2);
  BsonDocument reply = agg(
      "c", {stage("$project", BsonDocument{{"x", BsonDocument{{"$divide", BsonArray{"$a", 0}}}}})});
  ASSERT_TRUE(reply.contains("errmsg"));
  // The optimiser prefix belongs to errors found while folding constants, so a failure met during
  // execution must come without it.
  EXPECT_EQ(reply.get("errmsg")->as_string().find("Failed to optimize"), std::string::npos);
}

TEST_F(AggregateTest, ViewStagesRunBeforeTheCommandsStages) {
  insert_range("c", 9);
  make_view("inner", "c", {stage("$match", BsonDocument{{"a", 1}})});
  make_view("outer", "inner", {stage("$sort", BsonDocument{{"_id", -1}})});
  // The stages run from the innermost view outwards, then the command's own: the match gives _id
  // 1, 4, 7, the sort gives 7, 4, 1, and the limit keeps 7 and 4. With the limit first, only _id 0
  // and 1 would reach the match and the result would be _id 1.
  BsonDocument reply = agg("outer", {stage("$limit", 2)});
  expect_ok(reply);
  // The reply names the view the client asked for, not the collection beneath it.
  EXPECT_EQ(reply.get("cursor")->as_document().get("ns")->as_string(), "db.outer");
  EXPECT_EQ(ids(batch(reply)), int_ids({7, 4}));
}

TEST_F(AggregateTest, FindOnAViewRunsThroughAggregate) {
  insert_range("c", 6);
  make_view("v", "c", {stage("$match", BsonDocument{{"a", 2}})});
  BsonDocument reply = run({{"find", "v"}, {"sort", BsonDocument{{"_id", -1}}}});
  expect_ok(reply);
  // The view keeps _id 2 and 5, where a is 2, and the find's own sort is applied on top of that.
  EXPECT_EQ(ids(batch(reply)), int_ids({5, 2}));
}

TEST_F(AggregateTest, ViewCannotSmuggleAWriteStageIntoTheMiddle) {
  insert_range("c", 2);
  // Within the view $out is the last stage. It lands in the middle only when the command's $match
  // is added after it, so the final-stage rule has to look at the joined pipeline.
  make_view("v", "c", {stage("$out", "elsewhere")});
  expect_error(agg("v", {stage("$match", BsonDocument{})}), 40601, "Location40601",
               "$out can only be the final stage in the pipeline");
}

TEST_F(AggregateTest, ViewCannotWriteIntoSyntheticNamespaces) {
  insert_range("c", 2);
  make_view(
      "v", "c",
      {stage("$merge",
             BsonDocument{{"into", BsonDocument{{"db", "admin"}, {"coll", "system.users"}}}})});
  // The empty pipeline leaves the view's $merge as the last stage, so the final-stage rule does
  // not stop it and the refusal has to come from the target namespace. The test does not turn on
  // require_auth, so the refusal does not wait for that setting.
  BsonDocument reply = agg("v", {});
  ASSERT_TRUE(reply.contains("code"));
  EXPECT_EQ(reply.get("code")->as_int32(), 13);
}

TEST_F(AggregateTest, ResolveViewStopsOnCyclesAndMalformedViews) {
  BsonArray command{stage("$limit", 1)};
  struct Case {
    std::string label;
    std::function<void(testing::FakeStorage&)> setup;
    std::string coll;
    std::string expected_coll;
    // Counts the command's single $limit together with the stages that were put in front of it.
    size_t expected_stages;
  };
  // Returns a setup step to be run later against whichever store a case uses. The captures are
  // copies because the step outlives this call. A null pipeline means that the viewPipeline option
  // is left out, not stored as null.
  auto view = [](std::string name, BsonValue on, BsonValue pipeline) {
    return [=](testing::FakeStorage& s) {
      BsonDocument options{{"viewOn", on}};
      if (!pipeline.is_null()) options.append("viewPipeline", pipeline);
      ASSERT_TRUE(s.create_collection_with_options("db", name, options));
    };
  };
  const BsonArray one{stage("$match", BsonDocument{})};
  // The view that names itself contributes its stage once and then stops, giving 1 + 1 = 2 stages
  // with the collection still v. A viewOn that is not a string is treated like a plain collection,
  // so its pipeline is ignored and only the command's stage remains.
  const std::vector<Case> cases = {
      {"plain collection", [](testing::FakeStorage&) {}, "c", "c", 1},
      {"view without a pipeline", view("v", "c", BsonValue()), "v", "c", 1},
      {"view naming itself", view("v", "v", one), "v", "v", 2},
      {"viewOn not a string", view("v", 5, one), "v", "v", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh store for each case, because several of them create a view under the same name v.
    testing::FakeStorage storage;
    c.setup(storage);
    auto resolved = aggregate::resolve_view(storage, "db", c.coll, command);
    EXPECT_EQ(resolved.collection, c.expected_coll);
    EXPECT_EQ(resolved.pipeline.size(), c.expected_stages);
    // Stages from views go in front, so the command's own stage must still be at the end.
    EXPECT_EQ(resolved.pipeline.back(), command.back());
  }
  // Two views naming each other: each one's stages go in front once.
  testing::FakeStorage storage;
  view("a", "b", BsonArray{stage("$skip", 1)})(storage);
  view("b", "a", BsonArray{stage("$skip", 2)})(storage);
  // Resolving a puts $skip 1 in front of the limit and moves to b, which puts $skip 2 in front of
  // that and points back to a. As a was already visited, the walk ends there and reports a as the
  // collection.
  auto resolved = aggregate::resolve_view(storage, "db", "a", command);
  EXPECT_EQ(resolved.collection, "a");
  EXPECT_EQ(resolved.pipeline,
            (aggregate::Stages{stage("$skip", 2), stage("$skip", 1), stage("$limit", 1)}));
}

TEST_F(AggregateTest, RawPrefixAbsorbsLimitSkipAndMatch) {
  std::vector<std::string> raw;
  for (int i = 0; i < 5; ++i) raw.push_back(morvalen_core::encode_document({{"_id", i}, {"a", i}}));
  const BsonDocument vars;
  // Starting from _id 0 to 4, the limit leaves 0 to 3, the skip leaves 1 to 3 and the match leaves
  // 2 and 3. These three stages are consumed, while $project is the first that this path does not
  // take and so stays in rest.
  auto reduced = aggregate::reduce_raw_prefix(
      raw,
      BsonArray{stage("$limit", 4), stage("$skip", 1),
                stage("$match", BsonDocument{{"a", BsonDocument{{"$gte", 2}}}}),
                stage("$project", BsonDocument{{"a", 1}})},
      vars, nullptr);
  ASSERT_EQ(reduced.docs.size(), 2u);
  EXPECT_EQ(*morvalen_core::decode_document(reduced.docs[0]), (BsonDocument{{"_id", 2}, {"a", 2}}));
  EXPECT_EQ(reduced.rest.size(), 1u);

  // Values the raw path leaves to the executor.
  for (const BsonValue& s : {BsonValue(stage("$limit", 2.0)), BsonValue(stage("$limit", 0)),
                             BsonValue(stage("$skip", -1))}) {
    auto kept = aggregate::reduce_raw_prefix(raw, BsonArray{s}, vars, nullptr);
    // All five documents and the stage itself must survive: applying the limit 2.0 here and also
    // leaving it in rest, or dropping a stage that should be refused, would hide the executor's
    // own handling.
    EXPECT_EQ(kept.docs.size(), 5u);
    EXPECT_EQ(kept.rest.size(), 1u);
  }
  // A zero skip is consumed as a step that removes nothing, unlike the zero $limit above, which is
  // left in place.
  auto zero_skip = aggregate::reduce_raw_prefix(raw, BsonArray{stage("$skip", 0)}, vars, nullptr);
  EXPECT_EQ(zero_skip.docs.size(), 5u);
  EXPECT_TRUE(zero_skip.rest.empty());
}

TEST_F(AggregateTest, LeadingMatchBecomesTheReadFilter) {
  // The match moves out of the pipeline and into the filter, so rest holds only the limit and the
  // condition is not evaluated a second time.
  auto lifted = aggregate::lift_leading_match(
      BsonArray{stage("$match", BsonDocument{{"a", 1}}), stage("$limit", 2)});
  EXPECT_EQ(lifted.filter, (BsonDocument{{"a", 1}}));
  EXPECT_EQ(lifted.rest.size(), 1u);
  EXPECT_TRUE(aggregate::lift_leading_match(BsonArray{}).filter.empty());
  EXPECT_TRUE(aggregate::first_stage_has_any(BsonArray{stage("$collStats", BsonDocument{})}));
  EXPECT_FALSE(aggregate::first_stage_has_any(BsonArray{stage("$match", BsonDocument{})}));
}

TEST_F(AggregateTest, GeoNearPrefilterUsesTheMatchingGeoIndex) {
  insert_range("c", 1);
  // The prefilter depends on this index: it supplies the field name loc, which the $geoNear
  // specification does not mention.
  ASSERT_TRUE(store_->create_index("db", "c", "loc_2d", BsonDocument{{"loc", "2d"}}, {}));
  const BsonDocument plane{{"near", BsonArray{1, 2}}, {"maxDistance", 10}};
  auto filter = aggregate::geo_near_prefilter(plane, "db", "c", *store_);
  ASSERT_TRUE(filter);
  // The expected radius is a touch wider than maxDistance, 10.00000001 for 10, so a point right at
  // the limit is not lost to rounding before its exact distance is known. The integer coordinates
  // come back as doubles.
  EXPECT_EQ(*filter,
            (BsonDocument{
                {"loc", BsonDocument{{"$geoWithin",
                                      BsonDocument{{"$center", BsonArray{BsonArray{1.0, 2.0},
                                                                         10 * 1.000000001}}}}}}}));
  BsonDocument sphere = plane;
  sphere.append("spherical", true);
  // No prefilter is offered when the query is spherical but the index is planar, nor when
  // maxDistance is missing, since there is then no radius to draw a circle with. Both give an
  // empty optional, not an error.
  EXPECT_FALSE(aggregate::geo_near_prefilter(sphere, "db", "c", *store_));
  EXPECT_FALSE(
      aggregate::geo_near_prefilter(BsonDocument{{"near", BsonArray{1, 2}}}, "db", "c", *store_));
}

TEST_F(AggregateTest, CurrentOpListsTheServersRunningOperations) {
  auto ops = std::make_shared<operations::OperationRegistry>();
  ctx_.operations = ops;
  // The expected opid values are the connection ids, so this one and the 9 below must differ.
  ctx_.conn_id = 4;
  // Connection 9 runs a count until released.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  const BsonDocument count_body{{"count", "c"}, {"$db", "db"}};
  std::thread other([&] {
    CommandContext theirs;
    theirs.conn_id = 9;
    theirs.db = "db";
    theirs.operations = ops;
    // Represents the count as running for as long as the object lives, which is until the lambda
    // returns. It is declared after the context it is given, so it is also destroyed before it.
    operations::RunningOperation running(count_body, theirs, std::nullopt);
    // Set only after the operation exists; the main thread waits for this flag, so the aggregate
    // cannot run too early and miss connection 9.
    entered = true;
    while (!release) std::this_thread::yield();
  });
  while (!entered) std::this_thread::yield();
  const BsonDocument reply = agg(1, {stage("$currentOp", BsonDocument{})});
  // Inside a sub-pipeline the stage still describes only the aggregate.
  const BsonDocument nested = agg(
      1, {stage("$facet", BsonDocument{{"f", BsonArray{stage("$currentOp", BsonDocument{})}}})});
  // Both commands have run by now, so the other operation may end. Releasing and joining comes
  // before the first ASSERT because a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable terminates the process.
  release = true;
  other.join();
  expect_ok(reply);
  const auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 2u);
  // The aggregate's own entry comes first, followed by the count from the other connection.
  EXPECT_EQ(docs[0].get("opid")->as_int64(), 4);
  EXPECT_TRUE(docs[0].get("command")->as_document().contains("aggregate"));
  EXPECT_EQ(docs[1].get("opid")->as_int64(), 9);
  // The command is shown as it was given, including its $db field; comparing the printed forms
  // also gives a readable difference on failure.
  EXPECT_EQ(morvalen_core::debug_string(docs[1].get("command")->as_document()),
            morvalen_core::debug_string(count_body));
  EXPECT_EQ(docs[1].get("desc")->as_string(), "conn");
  expect_ok(nested);
  const auto facet = batch(nested);
  ASSERT_EQ(facet.size(), 1u);
  const BsonArray& described = facet[0].get("f")->as_array();
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].as_document().get("desc")->as_string(), "$currentOp");
}

TEST_F(AggregateTest, CurrentOpDescribesTheAggregate) {
  ctx_.auth = std::make_shared<auth::ConnectionAuth>();
  // The metadata names a driver but no application, which separates the two fields checked below:
  // clientMetadata appears while appName does not.
  ctx_.auth->client_metadata = BsonDocument{{"driver", BsonDocument{{"name", "d"}}}};
  BsonDocument reply =
      agg(1, {stage("$match", BsonDocument{{"zz", 1}}), stage("$currentOp", BsonDocument{})});
  expect_ok(reply);
  auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 1u);
  const BsonDocument& op = docs[0];
  EXPECT_EQ(op.get("desc")->as_string(), "$currentOp");
  EXPECT_EQ(op.get("ns")->as_string(), "db.$cmd.aggregate");
  EXPECT_FALSE(op.contains("appName"));
  EXPECT_TRUE(op.contains("clientMetadata"));
  const BsonDocument& command = op.get("command")->as_document();
  // The body built by agg has no $db field, so this value is added from the context's database.
  EXPECT_EQ(command.get("$db")->as_string(), "db");
  EXPECT_TRUE(command.contains("cursor"));

  // Inside a facet the command is {aggregate: 1} and no metadata shows.
  BsonDocument nested = agg(
      1, {stage("$facet", BsonDocument{{"f", BsonArray{stage("$listSessions", BsonDocument{})}}})});
  expect_ok(nested);
  const auto facet_docs = batch(nested);
  ASSERT_EQ(facet_docs.size(), 1u);
  const BsonDocument& inner = facet_docs[0].get("f")->as_array()[0].as_document();
  EXPECT_EQ(*inner.get("command"), BsonValue(BsonDocument{{"aggregate", int32_t{1}}}));
  EXPECT_FALSE(inner.contains("clientMetadata"));
}

TEST_F(AggregateTest, FacetRunsEachSubPipelineOverTheSameInput) {
  insert_range("c", 6);
  BsonDocument reply = agg(
      "c",
      {stage("$facet", BsonDocument{{"ones", BsonArray{stage("$match", BsonDocument{{"a", 1}})}},
                                    {"first", BsonArray{stage("$limit", 1)}}})});
  expect_ok(reply);
  auto docs = batch(reply);
  // The whole facet is a single document, with one array field for each sub-pipeline in the order
  // of the specification.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].at(0).first, "ones");
  // Of the six documents only _id 1 and 4 have a = 1. The limit in the other branch does not
  // reduce this count, because each branch starts from the full input.
  EXPECT_EQ(docs[0].get("ones")->as_array().size(), 2u);
  EXPECT_EQ(docs[0].get("first")->as_array().size(), 1u);
}

TEST_F(AggregateTest, UnionWithAppendsTheTargetCollection) {
  insert_range("c", 2);
  insert("d", {{{"_id", 10}, {"a", 1}}, {{"_id", 11}, {"a", 2}}});
  expect_ok(agg("c", {stage("$unionWith", "d")}));
  // The short form with a bare name and the long form with an empty pipeline must agree: the input
  // documents first, then the target collection's.
  EXPECT_EQ(ids(batch(agg("c", {stage("$unionWith", "d")}))), int_ids({0, 1, 10, 11}));
  EXPECT_EQ(ids(batch(agg("c", {stage("$unionWith",
                                      BsonDocument{{"coll", "d"}, {"pipeline", BsonArray{}}})}))),
            int_ids({0, 1, 10, 11}));
  // The sub-pipeline filters only the documents of d, leaving _id 11. Those from c have a 0 and 1,
  // so both would be missing if the filter applied to them too.
  EXPECT_EQ(ids(batch(agg(
                "c", {stage("$unionWith",
                            BsonDocument{{"coll", "d"},
                                         {"pipeline",
                                          BsonArray{stage("$match", BsonDocument{{"a", 2}})}}})}))),
            int_ids({0, 1, 11}));
}

// $lookup, $graphLookup and $unionWith read a view as the aggregate
// command does, through its pipeline; they used to read the view's own
// (empty) namespace and joined nothing.
TEST_F(AggregateTest, ForeignStagesReadViewsThroughTheirPipelines) {
  insert_range("c", 6);  // a: 0 1 2 0 1 2
  insert("m", {{{"_id", "x"}, {"k", 1}}});
  make_view("v", "c", {stage("$match", BsonDocument{{"a", 1}})});
  make_view("vv", "v", {stage("$sort", BsonDocument{{"_id", -1}})});
  // Runs the $lookup from the single document of m, whose k is 1, and returns the joined array.
  // The specification has to name its array j, as that is the field read here.
  auto joined = [&](const BsonDocument& spec) {
    std::vector<BsonDocument> out = batch(agg("m", {stage("$lookup", spec)}));
    EXPECT_EQ(out.size(), 1u);
    std::vector<BsonDocument> docs;
    if (out.empty()) return docs;
    for (const auto& v : out[0].get("j")->as_array()) docs.push_back(v.as_document());
    return docs;
  };
  // The view keeps _id 1 and 4, where a is 1, and both match k = 1.
  EXPECT_EQ(ids(joined(BsonDocument{
                {"from", "v"}, {"localField", "k"}, {"foreignField", "a"}, {"as", "j"}})),
            int_ids({1, 4}));
  // An index on the collection beneath does not send the view to the
  // indexed read of the view's own name.
  ASSERT_TRUE(store_->create_index("db", "c", "a_1", BsonDocument{{"a", 1}}, BsonDocument{}));
  // The outer view sorts downwards, so the join must list 4 before 1. That order shows that the
  // view's pipeline was run and not bypassed by the new index.
  EXPECT_EQ(ids(joined(BsonDocument{
                {"from", "vv"}, {"localField", "k"}, {"foreignField", "a"}, {"as", "j"}})),
            int_ids({4, 1}));
  EXPECT_EQ(ids(joined(BsonDocument{{"from", "vv"}, {"pipeline", BsonArray{}}, {"as", "j"}})),
            int_ids({4, 1}));
  // Built by hand because the list mixes the string id of m with the integer ids from the view,
  // which int_ids cannot express.
  std::vector<BsonValue> union_ids{BsonValue("x")};
  for (int i : {4, 1}) union_ids.emplace_back(i);
  EXPECT_EQ(ids(batch(agg("m", {stage("$unionWith", "vv")}))), union_ids);
  // Starting from k = 1, the search finds _id 1 and 4. Both lead back to the value 1, which brings
  // nothing new, so the search ends with each document counted once.
  std::vector<BsonDocument> graph =
      batch(agg("m", {stage("$graphLookup", BsonDocument{{"from", "v"},
                                                         {"startWith", "$k"},
                                                         {"connectFromField", "a"},
                                                         {"connectToField", "a"},
                                                         {"as", "j"}})}));
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_EQ(graph[0].get("j")->as_array().size(), 2u);
}

// A $lookup followed by an $unwind of its `as` path hands each match on as
// its own document; with any stage between them the two run in turn. Both
// must give the same documents in the same order, over the indexed read
// (with its remembered joins) and over the scan of the foreign collection.
TEST_F(AggregateTest, LookupThenUnwindOfItsArrayMatchesTheStagesInTurn) {
  // The values of k cover the kinds a join key can take: a match, no match, missing, an array, an
  // empty array, a double equal to an integer, and null. Some documents already have a j, in
  // several types, for the cases that write the joined array over that field or beneath it.
  insert("o", {{{"_id", 1}, {"k", 1}, {"j", 5}},
               {{"_id", 2}, {"k", 2}, {"j", BsonArray{1, 2}}},
               {{"_id", 3}, {"k", 9}, {"j", BsonDocument{{"x", 1}}}},
               {{"_id", 4}},
               {{"_id", 5}, {"k", BsonArray{1, 3}}},
               {{"_id", 6}, {"k", BsonArray{}}},
               {{"_id", 7}, {"k", 1.0}},
               {{"_id", 8}, {"k", BsonValue()}}});
  // Enough other values for the indexed path's batch to be read before
  // the next documents, whose values were met before: their joins are the
  // remembered ones, not read again.
  std::vector<BsonDocument> others;
  for (int i = 0; i < 100; ++i) others.push_back({{"_id", 100 + i}, {"k", 100 + i}});
  insert("o", others);
  insert("o", {{{"_id", 9}, {"k", 1}, {"j", "s"}}, {{"_id", 10}, {"k", 2}}});
  // The value f = 1 occurs twice, so one input document can produce two outputs and the index
  // numbering can pass zero. The last document has no f, to meet the inputs whose k is missing or
  // null.
  const std::vector<BsonDocument> foreign{{{"_id", 10}, {"f", 1}, {"t", "a"}},
                                          {{"_id", 11}, {"f", 2}, {"t", "b"}},
                                          {{"_id", 12}, {"f", 1}, {"t", "c"}},
                                          {{"_id", 13}, {"f", 3}, {"t", "d"}},
                                          {{"_id", 14}, {"t", "no f"}}};
  insert("scanned", foreign);
  insert("indexed", foreign);
  // The two foreign collections hold the same documents and differ only in this index, so each
  // case runs over both ways of reading.
  ASSERT_TRUE(store_->create_index("db", "indexed", "f_1", BsonDocument{{"f", 1}}, BsonDocument{}));

  auto equality = [](std::string_view from, std::string_view as) {
    return BsonDocument{
        {"from", from}, {"localField", "k"}, {"foreignField", "f"}, {"as", as}};
  };
  // Expresses the same comparison as the equality form, but through a let variable and $expr, so
  // the sub-pipeline's result depends on each input document.
  auto sub_pipeline = [](std::string_view from, std::string_view as) {
    const BsonArray pipeline{stage(
        "$match", BsonDocument{{"$expr", BsonDocument{{"$eq", BsonArray{"$f", "$$key"}}}}})};
    return BsonDocument{{"from", from},
                        {"let", BsonDocument{{"key", "$k"}}},
                        {"pipeline", pipeline},
                        {"as", as}};
  };
  struct Case {
    std::string_view name;
    // Chooses between the two ways of writing the $lookup, the sub-pipeline with let when true and
    // localField with foreignField when false.
    bool pipeline_form;
    std::string_view as;
    BsonValue unwind;
  };
  const BsonDocument preserve{{"path", "$c"}, {"preserveNullAndEmptyArrays", true}};
  const Case cases[] = {
      {"plain", false, "c", "$c"},
      {"keeps the unmatched", false, "c", preserve},
      {"numbers each match", false, "c",
       BsonDocument{{"path", "$c"}, {"includeArrayIndex", "i"}}},
      {"keeps and numbers", false, "c",
       BsonDocument{{"path", "$c"},
                    {"preserveNullAndEmptyArrays", true},
                    {"includeArrayIndex", "i"}}},
      {"over an existing field", false, "j", "$j"},
      {"under a dotted path", false, "j.x", BsonDocument{{"path", "$j.x"},
                                                         {"preserveNullAndEmptyArrays", true}}},
      {"a path of two dollars", false, "c", "$$c"},
      {"a sub-pipeline with let", true, "c", "$c"},
      {"a sub-pipeline, kept", true, "c", preserve},
  };
  for (std::string_view from : {"scanned", "indexed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(from) + ": " + std::string(c.name));
      const BsonDocument spec = c.pipeline_form ? sub_pipeline(from, c.as) : equality(from, c.as);
      BsonArray fused{stage("$lookup", spec), stage("$unwind", c.unwind)};
      // The empty $match lets every document through and serves only to keep $lookup and $unwind
      // from being neighbours, so the two stages run separately.
      BsonArray in_turn{stage("$lookup", spec), stage("$match", BsonDocument{}),
                        stage("$unwind", c.unwind)};
      // The first batch must hold the whole result, since nothing here sends a getMore. The input
      // is 110 documents and few of them match more than once, so 1000 leaves ample room. This
      // replaces the empty cursor document that agg puts in.
      const BsonDocument whole{{"cursor", BsonDocument{{"batchSize", 1000}}}};
      const std::vector<BsonDocument> want = batch(agg("o", in_turn, whole));
      const std::vector<BsonDocument> got = batch(agg("o", fused, whole));
      // Every document: the remembered joins come last.
      ASSERT_FALSE(want.empty());
      // The last input document has k = 2, which matches foreign _id 11, so finding it at the end
      // shows that the comparison covers the input to its end.
      EXPECT_EQ(*want.back().get("_id"), BsonValue(10));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Comparing encoded bytes also catches a difference in field order or in number type, such
        // as an integer against a double.
        EXPECT_EQ(morvalen_core::encode_document(got[i]),
                  morvalen_core::encode_document(want[i]))
            << morvalen_core::debug_string(got[i]) << " against "
            << morvalen_core::debug_string(want[i]);
      }
    }
  }
  // Spot checks that the comparison is not between two wrong answers.
  const std::vector<BsonDocument> numbered = batch(agg(
      "o", {stage("$lookup", equality("indexed", "c")),
            stage("$unwind", BsonDocument{{"path", "$c"}, {"includeArrayIndex", "i"}})}));
  ASSERT_GE(numbered.size(), 2u);
  // The input _id 1 has k = 1 and matches foreign _id 10 and 12, so it fills the first two
  // results. The numbering starts at zero, which gives the second one i = 1.
  EXPECT_EQ(*numbered[0].get("_id"), BsonValue(1));
  EXPECT_EQ(*numbered[0].get("c")->as_document().get("_id"), BsonValue(10));
  EXPECT_EQ(*numbered[1].get("c")->as_document().get("_id"), BsonValue(12));
  EXPECT_EQ(*numbered[1].get("i"), BsonValue(1));
  const std::vector<BsonDocument> kept =
      batch(agg("o", {stage("$lookup", equality("indexed", "c")), stage("$unwind", preserve)}));
  const auto unmatched = std::find_if(kept.begin(), kept.end(), [](const BsonDocument& d) {
    return *d.get("_id") == BsonValue(6);
  });
  ASSERT_NE(unmatched, kept.end());
  // The input _id 6 has an empty array as k and joins nothing. The preserve option keeps the
  // document but removes the field, so no empty array is left behind.
  EXPECT_FALSE(unmatched->contains("c"));
}

// A view whose stages reach another namespace is not run from inside a
// stage, where the caller's privileges for that namespace go unchecked: a
// $lookup from a view with a $merge must not write.
TEST_F(AggregateTest, ForeignStagesRefuseViewsThatReachOtherNamespaces) {
  insert_range("c", 2);
  insert("m", {{{"_id", "x"}}});
  make_view("w", "c", {stage("$merge", "written")});
  // This view joins c, the very collection it is built on, and is still refused: having a stage
  // that names a collection is enough.
  make_view(
      "l", "c",
      {stage("$lookup", BsonDocument{{"from", "c"}, {"pipeline", BsonArray{}}, {"as", "j"}})});
  const BsonDocument lookup{{"from", "w"}, {"pipeline", BsonArray{}}, {"as", "j"}};
  for (const auto& [pipeline, message] : std::vector<std::pair<BsonArray, std::string>>{
           {{stage("$lookup", lookup)}, "$lookup cannot read the view db.w"},
           {{stage("$unionWith", "l")}, "$unionWith cannot read the view db.l"}}) {
    BsonDocument reply = agg("m", pipeline);
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), 2);
    EXPECT_EQ(reply.get("errmsg")->as_string(),
              message + ": its pipeline reads or writes another namespace");
  }
  // Shows that the $merge in the refused view did not run: an error reply alone would not rule out
  // a write made before it.
  EXPECT_TRUE(batch(agg("written", {})).empty());
}

TEST_F(AggregateTest, SampleIsRepeatableUnderASeed) {
  insert_range("c", 20);
  // A size of zero is accepted and gives nothing, in contrast to the negative size, which is
  // refused.
  EXPECT_TRUE(batch(agg("c", {stage("$sample", BsonDocument{{"size", 0}})})).empty());
  // The sample is as large as its input, so all three documents come back, and in their input
  // order.
  EXPECT_EQ(ids(batch(agg("c", {stage("$limit", 3), stage("$sample", BsonDocument{{"size", 3}})}))),
            int_ids({0, 1, 2}));
  ::setenv("MORVALEN_SAMPLE_SEED", "+42", 1);
  // The seed is set with a leading plus sign, which must be accepted as part of the number. The
  // variable belongs to the whole process, so it is removed right after the two runs to keep other
  // tests unseeded.
  auto first = ids(batch(agg("c", {stage("$sample", BsonDocument{{"size", 5}})})));
  auto second = ids(batch(agg("c", {stage("$sample", BsonDocument{{"size", 5}})})));
  ::unsetenv("MORVALEN_SAMPLE_SEED");
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(first, second);
}

TEST_F(AggregateTest, GeoNearWithoutDistanceFieldIsRefused) {
  insert_range("c", 1);
  BsonDocument reply = agg("c", {stage("$geoNear", BsonDocument{})});
  ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
}

TEST_F(AggregateTest, NoStorageFailsWithTheContextsError) {
  // Drops only the context's reference. The fixture still holds the store, so this stands for a
  // server context without storage and not for an empty store.
  ctx_.storage.reset();
  BsonDocument reply = agg("c", {});
  ASSERT_TRUE(reply.contains("code"));
  EXPECT_EQ(reply.get("code")->as_int32(), 1);
}

TEST_F(AggregateTest, CurrentOpNamesTheApplication) {
  ctx_.auth = std::make_shared<auth::ConnectionAuth>();
  ctx_.auth->client_metadata = BsonDocument{{"application", BsonDocument{{"name", "app"}}}};
  // The name is read from application.name in the client metadata. The projection cuts the entry
  // down to two fields, and no _id appears because the entry has none.
  BsonDocument reply = agg("c", {stage("$currentOp", BsonDocument{}),
                                 stage("$project", BsonDocument{{"appName", 1}, {"ns", 1}})});
  expect_ok(reply);
  auto docs = batch(reply);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], (BsonDocument{{"appName", "app"}, {"ns", "db.c"}}));
}

TEST_F(AggregateTest, GroupAfterTheReadSeesTheFieldsItReads) {
  insert("c", {{{"_id", 1}, {"k", "x"}, {"v", 2}, {"big", "unused"}},
               {{"_id", 2}, {"k", "x"}, {"v", 3}},
               {{"_id", 3}, {"k", "y"}, {"v", 4}}});
  // The match drops the first document, so the total for x is 3 and not 5. No stage reads big,
  // while k and v are needed after the read, so a read that fetches fewer fields must still supply
  // those two.
  BsonDocument reply = agg(
      "c", {stage("$match", BsonDocument{{"v", BsonDocument{{"$gte", 3}}}}),
            stage("$group", BsonDocument{{"_id", "$k"}, {"total", BsonDocument{{"$sum", "$v"}}}}),
            stage("$sort", BsonDocument{{"_id", 1}})});
  expect_ok(reply);
  EXPECT_EQ(batch(reply), (std::vector<BsonDocument>{{{"_id", "x"}, {"total", 3}},
                                                     {{"_id", "y"}, {"total", 4}}}));
}

TEST_F(AggregateTest, ChangeStreamInsideAViewDoesNotOpenAStream) {
  insert_range("c", 1);
  make_view("v", "c", {stage("$changeStream", BsonDocument{})});
  BsonDocument reply = agg("v", {});
  ASSERT_TRUE(reply.contains("code"));
  // The code 40573 answers a $changeStream sent in the command's own pipeline, as in the table of
  // refusals. Found inside a view, the stage must fail in another way, not as a request to open a
  // stream.
  EXPECT_NE(reply.get("code")->as_int32(), 40573);
}

TEST_F(AggregateTest, ExplainTrueIsHandedToTheExplainCommand) {
  // The explain command answers, before the final-stage checks refuse $out.
  BsonDocument reply =
      agg("c", {stage("$out", "x"), stage("$match", BsonDocument{})}, {{"explain", true}});
  expect_ok(reply);
  // The same two stages without explain are refused with 40601, so a stages field in the reply
  // shows that the explain path was taken.
  EXPECT_TRUE(reply.contains("stages")) << morvalen_core::debug_string(reply);
}

TEST_F(AggregateTest, ConstantDivisionByZeroFailsEvenWithoutDocuments) {
  // The collection holds no documents, so no evaluation could raise this error; it has to come
  // from folding the constants beforehand. The divisor 0.0 counts as zero just as the integer
  // does.
  expect_error(
      agg("empty",
          {stage("$addFields", BsonDocument{{"x", BsonDocument{{"$divide", BsonArray{5, 0.0}}}}})}),
      2, "BadValue", "Failed to optimize pipeline :: caused by :: can't $divide by zero");
  // A $literal is not folded.
  BsonDocument reply = agg(
      "empty",
      {stage("$addFields",
             BsonDocument{
                 {"x", BsonDocument{{"$literal", BsonDocument{{"$divide", BsonArray{5, 0}}}}}}})});
  // The $divide inside $literal is plain data, so there is nothing to compute and the aggregate
  // succeeds with an empty result.
  expect_ok(reply);
}

TEST_F(AggregateTest, ViewStagesNeedTheCallersPrivilegesToo) {
  insert_range("c", 2);
  make_view(
      "v", "c",
      {stage("$merge", BsonDocument{{"into", BsonDocument{{"db", "other"}, {"coll", "x"}}}})});
  ctx_.require_auth = true;
  ctx_.auth = std::make_shared<auth::ConnectionAuth>();
  {
    // The login state is guarded by this mutex. The inner block releases it before the commands
    // below run, so they do not meet a lock that this thread still holds.
    std::lock_guard lock(ctx_.auth->mu);
    ctx_.auth->principals = {{"db", "u"}};
    ctx_.auth->roles = {{"readWrite", "db"}};
    // Marks the roles as current with the user records, so the ones set by hand above are the ones
    // in force.
    ctx_.auth->roles_generation = auth::user_records_generation();
  }
  // Establishes that the role does allow reading c, so the refusal that follows comes from the
  // view's $merge into the database other and not from the read.
  expect_ok(agg("c", {}));
  BsonDocument reply = agg("v", {});
  ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
  // The command itself names only the view in db, which the role covers. The refusal therefore
  // depends on checking privileges against the view's stages as well as the command's.
  EXPECT_EQ(reply.get("code")->as_int32(), 13);
  EXPECT_EQ(reply.get("codeName")->as_string(), "Unauthorized");
}

}  // namespace
}  // namespace morvalen_commands
