// The stages that join and write collections ($lookup, $graphLookup,
// $merge, $out), through the dispatch entry over a real store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "morvalen_commands/aggregate.h"
#include "morvalen_core/order.h"
#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

namespace agg = morvalen_commands::aggregate;

// The fixture turns short text specs into command documents, sends them through the same run()
// entry a client command takes, and hands back replies or rows. Tests seed collections with insert
// and index, call aggregate or rows, then check both the reply and what the store holds
// afterwards. Use aggregate when a refusal is expected and rows when the command must succeed,
// because rows checks the reply first. collections and index_names read the adapter directly, so
// they show side effects that a reply does not mention, such as a target left behind or an index
// lost.
class RealStoreAggregateTest : public RealStoreTest {
 protected:
  // The aggregate command over `coll` (a number means no collection).
  BsonDocument aggregate(BsonValue coll, std::string_view pipeline, std::string_view extra = "{}") {
    BsonDocument body{{"aggregate", std::move(coll)}, {"pipeline", val(pipeline)}};
    // Extra fields go in before the cursor check, so a test can bring its own cursor, such as a
    // larger batchSize, without ending up with two.
    for (const auto& [k, v] : doc(extra)) body.append(k, v);
    if (!body.contains("cursor")) body.append("cursor", BsonDocument{});
    return run(body);
  }
  std::vector<BsonDocument> rows(BsonValue coll, std::string_view pipeline,
                                 std::string_view extra = "{}") {
    // One command is sent and no further batch is fetched, so a test that expects many rows has to
    // raise batchSize through `extra`.
    BsonDocument reply = aggregate(std::move(coll), pipeline, extra);
    expect_ok(reply);
    return batch(reply);
  }
  void insert(std::string_view coll, std::string_view docs) {
    expect_ok(run(BsonDocument{{"insert", std::string(coll)}, {"documents", val(docs)}}));
  }
  void index(std::string_view coll, std::string_view key, bool unique = false) {
    // The index is named by its key text, so "{a: 1}" is both the key and the name that
    // index_names later reports.
    BsonDocument spec{{"key", doc(key)}, {"name", std::string(key)}};
    if (unique) spec.append("unique", true);
    expect_ok(
        run(BsonDocument{{"createIndexes", std::string(coll)}, {"indexes", BsonArray{spec}}}));
  }
  std::vector<std::string> collections() {
    auto names = adapter_->list_collections(db_);
    EXPECT_TRUE(names);
    // A failed listing is recorded by the EXPECT and then read as an empty list, so the error is
    // never dereferenced.
    auto out = names ? *names : std::vector<std::string>{};
    // Sorting lets tests compare against a fixed list whatever order the store reports.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> index_names(std::string_view coll) {
    std::vector<std::string> out;
    auto listed = adapter_->list_indexes(db_, coll);
    EXPECT_TRUE(listed);
    if (listed) {
      // Names keep the order of the listing, so callers that compare a whole vector also check
      // that "_id_" comes first.
      for (const auto& d : *listed) out.push_back(d.get("name")->as_string());
    }
    return out;
  }
};

// The `_id`s of an array of documents, sorted, as one array value.
BsonValue sorted_ids(const BsonValue& docs) {
  std::vector<BsonValue> ids;
  // Each element must be a document with an `_id`, since the result of get is dereferenced without
  // a check.
  for (const auto& d : docs.as_array()) ids.push_back(*d.as_document().get("_id"));
  std::sort(ids.begin(), ids.end(), [](const BsonValue& a, const BsonValue& b) {
    return morvalen_core::order::cmp(a, b) < 0;
  });
  return BsonArray(ids.begin(), ids.end());
}

// One table drives both access paths: the read through an index on the
// foreign field returns a superset that must be narrowed to exactly the
// scan path's joins.
TEST_F(RealStoreAggregateTest, LookupJoinsAlikeWithAndWithoutAnIndex) {
  // The values sit in near-miss pairs: null, missing and [null] against []; 'a' against 'A'; the
  // regex /ab/ against the string 'ab'; {x, y} against {y, x}; and 1 as int, double and long. A
  // join that is too loose picks up the neighbour, and one that is too strict loses a member of
  // the group.
  const std::string_view foreign =
      "[{_id: 1, k: null}, {_id: 2}, {_id: 3, k: [null]}, {_id: 4, k: 1}, {_id: 5, k: 2},"
      " {_id: 6, k: [1, 3]}, {_id: 7, k: 1.0}, {_id: 8, k: 1L}, {_id: 9, k: 'a'},"
      " {_id: 10, k: 'A'}, {_id: 11, k: [1, 2]}, {_id: 12, k: {$gt: 0}}, {_id: 13, k: 5},"
      " {_id: 14, k: /ab/}, {_id: 15, k: []}, {_id: 16, k: 'ab'}, {_id: 17, k: {x: 1, y: 2}},"
      " {_id: 18, k: {y: 2, x: 1}}, {_id: 19, k: NumberDecimal('2.0')}]";
  // Both collections hold the same documents and differ just in the index on k, so any difference
  // in the joins comes from the access path.
  insert("fs", foreign);
  insert("fi", foreign);
  index("fi", "{k: 1}");
  struct Case {
    std::string_view input;  // the input document
    std::string_view ids;    // the joined `_id`s, sorted
  };
  // For {l: 1} the joins are 4 (1), 6 (1 inside [1, 3]), 7 (1.0), 8 (1L) and 11 (1 inside [1, 2]).
  // An array on the local side joins by its elements, so [1, 2] adds 5 and 19, while [[1, 2]]
  // looks for the element [1, 2] and finds nothing, not even 11. An empty array has no element to
  // look for. The $literal keeps {$gt: 0} from being evaluated as an expression, and it must join
  // as a plain value, matching 12 alone.
  const Case cases[] = {
      {"{}", "[1, 2, 3]"},
      {"{l: null}", "[1, 2, 3]"},
      {"{l: [null]}", "[1, 2, 3]"},
      {"{l: [1, 2]}", "[4, 5, 6, 7, 8, 11, 19]"},
      {"{l: 1}", "[4, 6, 7, 8, 11]"},
      {"{l: 1L}", "[4, 6, 7, 8, 11]"},
      {"{l: NumberDecimal('1.00')}", "[4, 6, 7, 8, 11]"},
      {"{l: 'a'}", "[9]"},
      {"{l: {$literal: {$gt: 0}}}", "[12]"},
      {"{l: []}", "[]"},
      {"{l: [[1, 2]]}", "[]"},
      {"{l: /ab/}", "[14]"},
      {"{l: {x: 1, y: 2}}", "[17]"},
      {"{l: 7}", "[]"},
  };
  for (std::string from : {"fs", "fi"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(from + " " + std::string(c.input));
      BsonDocument pipeline_doc{
          {"p", BsonArray{BsonDocument{{"$documents", BsonArray{doc(c.input)}}},
                          BsonDocument{{"$lookup", BsonDocument{{"from", from},
                                                                {"localField", "l"},
                                                                {"foreignField", "k"},
                                                                {"as", "m"}}}}}}};
      // The input comes from $documents, so the command names no collection. The collation ignores
      // case, yet {l: 'a'} is expected to join 9 and not 10: the equality of the join does not
      // follow the collation.
      BsonDocument body{{"aggregate", 1},
                        {"pipeline", *pipeline_doc.get("p")},
                        {"cursor", BsonDocument{}},
                        {"collation", doc("{locale: 'en', strength: 2}")}};
      BsonDocument reply = run(body);
      expect_ok(reply);
      auto out = batch(reply);
      // The size has to be asserted before out[0] is touched.
      ASSERT_EQ(out.size(), 1u);
      // The two access paths may return the joins in different orders, so the ids are sorted
      // before comparing.
      EXPECT_EQ(shape(sorted_ids(*out[0].get("m"))), shape(val(c.ids)));
    }
  }
}

// Many input documents share the indexed path's reads; each still gets its
// own joins, in the store's reading order.
TEST_F(RealStoreAggregateTest, IndexedLookupOverManyInputDocuments) {
  BsonArray orders;
  BsonArray customers;
  // Each cid from 0 to 299 occurs four times among the 1200 orders, so the same local value comes
  // back long after its first read.
  for (int i = 0; i < 1200; ++i) orders.push_back(BsonDocument{{"_id", i}, {"cid", i % 300}});
  // Only even cids have a customer. Order 302 has cid 2 and joins customer 2, while order 301 has
  // cid 1 and must get an empty array.
  for (int i = 0; i < 300; i += 2) customers.push_back(BsonDocument{{"_id", i}, {"cid", i}});
  ASSERT_TRUE(adapter_->create_collection(db_, "orders"));
  expect_ok(run(BsonDocument{{"insert", "orders"}, {"documents", orders}}));
  expect_ok(run(BsonDocument{{"insert", "customers"}, {"documents", customers}}));
  index("customers", "{cid: 1}");
  // The batch size is above 1200 so that a single reply carries all the rows.
  auto out =
      rows("orders",
           "[{$lookup: {from: 'customers', localField: 'cid', foreignField: 'cid', as: 'c'}},"
           " {$project: {c: 1}}]",
           "{cursor: {batchSize: 2000}}");
  ASSERT_EQ(out.size(), 1200u);
  for (int i = 0; i < 1200; ++i) {
    SCOPED_TRACE(i);
    const int cid = i % 300;
    // Row i must be order i: sharing reads between inputs may not reorder the output.
    EXPECT_EQ(out[i].get("_id")->as_int32(), i);
    // Doubled braces are literal braces to fmt, so cid 2 gives "[{_id: 2, cid: 2}]".
    const std::string joined = fmt::format("[{{_id: {0}, cid: {0}}}]", cid);
    EXPECT_EQ(shape(*out[i].get("c")), shape(val(cid % 2 == 0 ? joined : "[]")));
  }
  // Writing over the local field itself: each document still joins by the
  // value it had, whether read afresh or served from an earlier read.
  out = rows("orders",
             "[{$lookup: {from: 'customers', localField: 'cid', foreignField: 'cid', as: 'cid'}},"
             " {$project: {cid: 1}}]",
             "{cursor: {batchSize: 2000}}");
  ASSERT_EQ(out.size(), 1200u);
  for (int i = 0; i < 1200; ++i) {
    SCOPED_TRACE(i);
    const int cid = i % 300;
    // Order 302 becomes {_id: 302, cid: [{_id: 2, cid: 2}]}. If a later input were joined by the
    // array already written over cid, its join would come out wrong.
    const std::string joined = fmt::format("{{_id: {0}, cid: [{{_id: {1}, cid: {1}}}]}}", i, cid);
    EXPECT_EQ(shape(out[i]),
              shape(cid % 2 == 0 ? doc(joined) : BsonDocument{{"_id", i}, {"cid", BsonArray{}}}));
  }
}

TEST_F(RealStoreAggregateTest, LookupOutputPathsAndMissingCollections) {
  insert("f", "[{_id: 1, k: 1}]");
  // The three shapes of x test the dotted output path: 5 and [1] cannot hold a field y and are
  // replaced by a document, while {w: 1} keeps w and gains y.
  insert("c",
         "[{_id: 1, a: 1, x: 5, z: 0}, {_id: 2, a: 1, x: [1], z: 0}, {_id: 3, a: 2, x: {w: 1}}]");
  // The stages run in order on the same documents. Writing to z replaces the old value where it
  // exists, and a `from` collection that does not exist gives an empty array instead of an error.
  auto out = rows("c",
                  "[{$lookup: {from: 'f', localField: 'a', foreignField: 'k', as: 'x.y'}},"
                  " {$lookup: {from: 'f', localField: 'a', foreignField: 'k', as: 'z'}},"
                  " {$lookup: {from: 'nope', localField: 'a', foreignField: 'k', as: 'e'}}]");
  EXPECT_EQ(shape(array_of(out)),
            shape(val("[{_id: 1, a: 1, x: {y: [{_id: 1, k: 1}]}, z: [{_id: 1, k: 1}], e: []},"
                      " {_id: 2, a: 1, x: {y: [{_id: 1, k: 1}]}, z: [{_id: 1, k: 1}], e: []},"
                      " {_id: 3, a: 2, x: {w: 1, y: []}, z: [], e: []}]")));
  // Only `from` and `as`: an empty input is no error, a non-empty one is.
  EXPECT_TRUE(rows("empty", "[{$lookup: {from: 'f', as: 'm'}}]").empty());
  // Here c has documents to join, so the missing join condition is reported. The same stage over
  // no input passes just above.
  expect_error(aggregate("c", "[{$lookup: {from: 'f', as: 'm'}}]"), 2, "BadValue",
               "$lookup requires localField+foreignField or pipeline");
}

TEST_F(RealStoreAggregateTest, LookupPipelineFormAndLetVariables) {
  insert("f", "[{_id: 1, k: 1, v: 'a'}, {_id: 2, k: 2, v: 'b'}, {_id: 3, k: 1, v: 'c'}]");
  insert("c", "[{_id: 1, a: 1, b: 10}]");
  // A `let` name hides the command's variable inside the sub-pipeline; a
  // later `let` entry sees the enclosing value, not the one just bound.
  auto out = rows("c",
                  "[{$lookup: {from: 'f', let: {v: '$b', w: '$$v'}, as: 'm',"
                  "  pipeline: [{$match: {k: 2}}, {$project: {_id: 0, v: '$$v', w: '$$w'}}]}}]",
                  "{let: {v: 'outer'}}");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(shape(*out[0].get("m")), shape(val("[{v: 10, w: 'outer'}]")));
  // The combined form narrows by equality first, then runs the pipeline.
  out = rows("c",
             "[{$lookup: {from: 'f', localField: 'a', foreignField: 'k', as: 'm',"
             "  pipeline: [{$project: {_id: 0, v: 1}}]}}]");
  // With a equal to 1 the equality leaves documents 1 and 3, and the sub-pipeline then reduces
  // them to their v.
  EXPECT_EQ(shape(*out[0].get("m")), shape(val("[{v: 'a'}, {v: 'c'}]")));
  // A $lookup inside the sub-pipeline reaches the store too.
  out = rows("c",
             "[{$lookup: {from: 'f', as: 'm', pipeline: [{$match: {_id: 2}},"
             "  {$lookup: {from: 'c', localField: 'k', foreignField: 'a', as: 'back'}},"
             "  {$project: {_id: 0, back: 1}}]}}]");
  // Document 2 has k 2 and no document in c has a equal to 2, so the inner join is empty. The
  // `back` field being there at all shows that the inner stage ran.
  EXPECT_EQ(shape(*out[0].get("m")), shape(val("[{back: []}]")));
}

TEST_F(RealStoreAggregateTest, GraphLookupWalks) {
  BsonArray chain;
  // Each document points to the next one, and the last points to 150, which does not exist. A walk
  // without a limit would collect all 150.
  for (int i = 0; i < 150; ++i) chain.push_back(BsonDocument{{"_id", i}, {"next", i + 1}});
  expect_ok(run(BsonDocument{{"insert", "chain"}, {"documents", chain}}));
  insert("cycle", "[{_id: 'a', to: 'b'}, {_id: 'b', to: 'a'}, {_id: 'c', to: 'a'}]");
  insert("c", "[{_id: 1, s: 0}]");
  struct Case {
    std::string_view stage;
    size_t count;
  };
  // Without maxDepth the walk stops after 101 documents, depths 0 to 100. A maxDepth of 2.9 is cut
  // to 2 and gives depths 0, 1 and 2, so three documents; 0 gives just the start, and -1 gives
  // nothing. An array in startWith supplies several start values, and 1.0 finds the integer `_id`
  // 1. In the cycle, a leads to b and b back to a, which is not collected twice, and c is never
  // reached. The $where filter leaves an empty result, not an error.
  const Case cases[] = {
      {"{from: 'chain', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r'}",
       101},
      {"{from: 'chain', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r', maxDepth: 2.9}",
       3},
      {"{from: 'chain', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r', maxDepth: 0}",
       1},
      {"{from: 'chain', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r', maxDepth: -1}",
       0},
      {"{from: 'chain', startWith: [3, 1.0], connectFromField: 'next', connectToField: '_id', "
       "as: 'r', maxDepth: 0}",
       2},
      {"{from: 'cycle', startWith: 'a', connectFromField: 'to', connectToField: '_id', as: 'r'}",
       2},
      {"{from: 'chain', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r', restrictSearchWithMatch: {$where: 'true'}}",
       0},
      {"{from: 'missing', startWith: '$s', connectFromField: 'next', connectToField: '_id', "
       "as: 'r'}",
       0},
      // A document without connectToField is never reached, not even from null.
      {"{from: 'chain', startWith: null, connectFromField: 'next', connectToField: 'none', "
       "as: 'r'}",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto out = rows("c", "[{$graphLookup: " + std::string(c.stage) + "}]");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get("r")->as_array().size(), c.count);
  }
  // Discovery order with depths; an existing field of the depth name keeps
  // its place in the output copy.
  insert("tree",
         "[{_id: 'x', d: 'keep', up: null}, {_id: 'y', up: 'x', d: 0}, {_id: 'z', up: 'y'}]");
  auto out = rows("c",
                  "[{$graphLookup: {from: 'tree', startWith: 'z', connectFromField: 'up',"
                  "  connectToField: '_id', as: 'p.q', depthField: 'd'}}, {$project: {s: 0}}]");
  EXPECT_EQ(shape(array_of(out)),
            shape(val("[{_id: 1, p: {q: [{_id: 'z', up: 'y', d: 0L}, {_id: 'y', up: 'x', d: 1L},"
                      " {_id: 'x', d: 2L, up: null}]}}]")));
}

// Spec checks the validator leaves to the stage itself.
TEST_F(RealStoreAggregateTest, StageRefusalsAreExact) {
  // One input document is enough to make the per-document checks run, such as whenNotMatched
  // 'fail', which must find no match in t.
  insert("c", "[{_id: 1}]");
  struct Case {
    std::string_view pipeline;
    int32_t code;
    std::string_view code_name;
    std::string_view errmsg;
  };
  // The cases share the target name t without a reset in between. That works because each one is
  // refused before it writes a document.
  const Case cases[] = {
      {"[{$graphLookup: {from: 'c', startWith: 1, connectFromField: 'a', connectToField: 'b', "
       "as: 'r', maxDepth: 'x'}}]",
       2, "BadValue", "$graphLookup maxDepth must be numeric"},
      {"[{$merge: ''}]", 73, "InvalidNamespace", "Invalid $merge target namespace: 'test'"},
      {"[{$merge: {into: 't', on: 5}}]", 2, "BadValue",
       "$merge 'on' must be a string or array of strings"},
      {"[{$merge: {into: 't', whenMatched: 'nope'}}]", 2, "BadValue",
       "$merge whenMatched must be one of [\"merge\", \"replace\", \"keepExisting\", \"fail\", "
       "\"delete\"] or a pipeline array"},
      {"[{$merge: {into: 't', whenNotMatched: 'nope'}}]", 2, "BadValue",
       "$merge whenNotMatched must be one of [\"insert\", \"discard\", \"fail\"]"},
      {"[{$merge: {into: 't', on: []}}]", 51183, "Location51183",
       "$merge: no unique index on the target collection matches the 'on' fields []"},
      {"[{$merge: {into: 't', whenNotMatched: 'fail'}}]", 2, "BadValue",
       "$merge whenNotMatched=fail and no matching document exists"},
      {"[{$out: ''}]", 73, "InvalidNamespace", "Invalid $out target namespace, test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline);
    expect_error(aggregate("c", c.pipeline), c.code, c.code_name, c.errmsg);
  }
  // Shapes the pipeline check lets through only when called directly.
  auto& storage = *adapter_;
  const BsonDocument vars;
  struct Direct {
    std::function<std::expected<agg::Documents, morvalen_commands::CommandError>()> call;
    std::string_view errmsg;
  };
  // The lambdas below capture these specs by reference and pass their addresses, so they must be
  // declared before the table and live until the loop has run.
  const BsonValue number(5);
  const BsonValue no_from = val("{as: 'x'}");
  const BsonValue no_as = val("{from: 'x'}");
  const BsonValue no_start =
      val("{from: 'c', connectFromField: 'a', connectToField: 'b', as: 'r'}");
  const BsonValue no_into = val("{on: 'a'}");
  const BsonValue bad_coll = val("{into: {db: 'x'}}");
  const BsonValue bad_matched = val("{into: 'x', whenMatched: 5}");
  const BsonValue out_doc = val("{db: 'x'}");
  // No call passes any input documents, so each refusal has to come from reading the spec, not
  // from processing a document.
  const Direct direct[] = {
      {[&] { return agg::apply_lookup(&number, {}, db_, vars, storage, nullptr); },
       "$lookup requires a document spec"},
      {[&] { return agg::apply_lookup(&no_from, {}, db_, vars, storage, nullptr); },
       "$lookup requires 'from' (string)"},
      {[&] { return agg::apply_lookup(&no_as, {}, db_, vars, storage, nullptr); },
       "$lookup requires 'as' (string)"},
      {[&] { return agg::apply_graph_lookup(&number, {}, db_, vars, storage); },
       "$graphLookup requires a document spec"},
      {[&] { return agg::apply_graph_lookup(&no_from, {}, db_, vars, storage); },
       "$graphLookup requires from/connectFromField/connectToField/as as strings"},
      {[&] { return agg::apply_graph_lookup(&no_start, {}, db_, vars, storage); },
       "$graphLookup requires 'startWith'"},
      {[&] { return agg::apply_merge(&number, {}, db_, storage, false); },
       "$merge requires a string or document spec"},
      {[&] { return agg::apply_merge(&no_into, {}, db_, storage, false); },
       "$merge requires 'into'"},
      {[&] { return agg::apply_merge(&bad_coll, {}, db_, storage, false); },
       "$merge into.coll must be a string"},
      {[&] { return agg::apply_merge(&bad_matched, {}, db_, storage, false); },
       "$merge whenMatched must be a mode string or a pipeline array"},
      {[&] { return agg::apply_out(out_doc, {}, db_, storage, false); },
       "$out target document requires 'coll'"},
      {[&] { return agg::apply_out(number, {}, db_, storage, false); },
       "$out requires a collection name or {db, coll}"},
  };
  for (const auto& d : direct) {
    SCOPED_TRACE(d.errmsg);
    auto result = d.call();
    // This has to be an ASSERT, because error() may be read only when the result holds no value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 2);
    EXPECT_EQ(result.error().code_name, "BadValue");
    EXPECT_EQ(result.error().errmsg, d.errmsg);
  }
  // None of the refused $merge stages wrote anything.
  EXPECT_TRUE(all("x").empty());
}

TEST_F(RealStoreAggregateTest, MergeModes) {
  struct Case {
    std::string_view target;  // the target before
    std::string_view input;   // the $documents
    std::string_view merge;   // the stage value
    std::string_view after;   // the target after
  };
  // By default nested documents are merged field by field, so {p: 1, q: 2} with {q: 3} gives {p:
  // 1, q: 3}, while arrays are replaced whole. In "replace" an input without an `_id` takes the
  // matched one, and an input with `_id` 5 moves the document to 5. With "delete" and "discard", 1
  // is removed, 3 is dropped and 2 is left alone. A pipeline sees the input as $$new and nothing
  // else of it is merged, so x does not appear. A pipeline that yields no document leaves the
  // target as it was.
  const Case cases[] = {
      {"[{_id: 1, x: {p: 1, q: 2}, arr: [1]}]", "[{_id: 1, x: {q: 3}, arr: [2], y: 1}]", "'t'",
       "[{_id: 1, x: {p: 1, q: 3}, arr: [2], y: 1}]"},
      {"[{_id: 1, a: 1}]", "[{a: 1, b: 2}]", "{into: 't', on: 'a', whenMatched: 'replace'}",
       "[{_id: 1, a: 1, b: 2}]"},
      {"[{_id: 1, a: 1}]", "[{_id: 5, a: 1, b: 2}]", "{into: 't', on: 'a', whenMatched: 'replace'}",
       "[{_id: 5, a: 1, b: 2}]"},
      {"[{_id: 1, a: 1}]", "[{_id: 1, b: 2}]", "{into: 't', whenMatched: 'replace'}",
       "[{_id: 1, b: 2}]"},
      {"[{_id: 1, a: 1}, {_id: 2}]", "[{_id: 1}, {_id: 3}]",
       "{into: 't', whenMatched: 'delete', whenNotMatched: 'discard'}", "[{_id: 2}]"},
      {"[{_id: 1, a: 1}]", "[{_id: 1, a: 2}, {_id: 2}]", "{into: 't', whenMatched: 'keepExisting'}",
       "[{_id: 1, a: 1}, {_id: 2}]"},
      {"[{_id: 1, a: 1}]", "[{_id: 1, x: 7}]", "{into: 't', whenMatched: [{$set: {a: '$$new.x'}}]}",
       "[{_id: 1, a: 7}]"},
      {"[{_id: 1, a: 1}]", "[{_id: 1, x: 7}]", "{into: 't', whenMatched: [{$match: {a: 5}}]}",
       "[{_id: 1, a: 1}]"},
      // A missing `on` field matches a stored null; an operator-shaped
      // value matches only that very document.
      {"[{_id: 1, a: null, n: 1}, {_id: 2, a: {$ne: null}, n: 2}, {_id: 3, a: 3, n: 3}]",
       "[{b: 1}, {a: {$literal: {$ne: null}}, b: 2}]", "{into: 't', on: 'a', whenMatched: 'merge'}",
       "[{_id: 1, a: null, n: 1, b: 1}, {_id: 2, a: {$ne: null}, n: 2, b: 2}, "
       "{_id: 3, a: 3, n: 3}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge);
    // Dropping t removes its documents and its index, so both are set up again for each case. The
    // drop must also succeed on the first pass, when t does not exist yet.
    ASSERT_TRUE(adapter_->drop_collection(db_, "t"));
    insert("t", c.target);
    // `on: 'a'` is accepted only with a unique index on a, so the index is needed even where the
    // case does not look at it.
    index("t", "{a: 1}", true);
    expect_ok(aggregate(
        1, "[{$documents: " + std::string(c.input) + "}, {$merge: " + std::string(c.merge) + "}]"));
    auto after = all("t");
    // "replace" under a new `_id` and inserts can change the stored order, which is not what these
    // cases check.
    std::sort(after.begin(), after.end(), [](const auto& a, const auto& b) {
      return shape(*a.get("_id")) < shape(*b.get("_id"));
    });
    EXPECT_EQ(shape(array_of(after)), shape(val(c.after)));
  }
}

TEST_F(RealStoreAggregateTest, MergeTargetChecks) {
  insert("c", "[{_id: 1, a: 1}, {_id: 2, a: 2}]");
  // `on` a without a unique index on a: refused, also for a new target,
  // which stays behind empty.
  insert("t", "[{_id: 9, a: 1}]");
  // The index covers the right field but is not unique, which is not enough for `on`.
  index("t", "{a: 1}");
  const std::string_view no_index =
      "$merge: no unique index on the target collection matches the 'on' fields [\"a\"]";
  // The message lists just ["a"]: the 5 in the array is not a string and is left out of the
  // reported fields.
  expect_error(aggregate("c", "[{$merge: {into: 't', on: ['a', 5]}}]"), 51183, "Location51183",
               no_index);
  expect_error(aggregate("c", "[{$merge: {into: 'fresh', on: 'a'}}]"), 51183, "Location51183",
               no_index);
  EXPECT_EQ(collections(), (std::vector<std::string>{"c", "fresh", "t"}));
  // A compound unique index serves `on` in any order.
  index("u", "{a: 1, b: -1}", true);
  // Neither input document has a b, and both are still inserted: a missing `on` field is no error.
  expect_ok(aggregate("c", "[{$merge: {into: 'u', on: ['b', 'a']}}]"));
  EXPECT_EQ(all("u").size(), 2u);
  // whenMatched "fail" names the matched key.
  BsonDocument reply = aggregate("c", "[{$merge: {into: 'u', whenMatched: 'fail'}}]");
  EXPECT_EQ(shape(reply),
            shape(BsonDocument{{"ok", 0.0},
                               {"errmsg", "$merge whenMatched=fail matched an existing document"},
                               {"code", 11000},
                               {"codeName", "DuplicateKey"},
                               {"keyPattern", doc("{_id: 1}")},
                               {"keyValue", doc("{_id: 1}")}}));
  // A string naming a new target over no input creates it empty.
  expect_ok(aggregate("c", "[{$match: {a: 5}}, {$merge: 'made'}]"));
  EXPECT_TRUE(adapter_->collection_exists(db_, "made").value_or(false));
}

// The target's validator is checked over every document before the first
// write, unless the command bypasses validation with the boolean true.
TEST_F(RealStoreAggregateTest, ValidatorAndBypass) {
  // Against the validator x > 0 the first document passes and the second does not, so every case
  // has a good document ahead of a bad one.
  insert("c", "[{_id: 1, x: 5}, {_id: 2, x: -1}]");
  struct Case {
    std::string_view action;  // validationAction, "" for none
    std::string_view stage;
    std::string_view extra;
    bool written;
  };
  // Without an action the validator refuses, just as "error" does, and "warn" lets both documents
  // through. The "discard" case is refused although t is empty and nothing would be inserted, so
  // the check does not depend on what would be written. A bypass of 1 is not the boolean true and
  // has no effect.
  const Case cases[] = {
      {"warn", "{$merge: 't'}", "{}", true},
      {"", "{$merge: 't'}", "{}", false},
      {"", "{$merge: {into: 't', whenNotMatched: 'discard'}}", "{}", false},
      {"", "{$merge: 't'}", "{bypassDocumentValidation: true}", true},
      {"", "{$merge: 't'}", "{bypassDocumentValidation: 1}", false},
      {"error", "{$out: 't'}", "{}", false},
      {"", "{$out: 't'}", "{bypassDocumentValidation: true}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + std::string(c.extra));
    ASSERT_TRUE(adapter_->drop_collection(db_, "t"));
    BsonDocument create{{"create", "t"}, {"validator", doc("{x: {$gt: 0}}")}};
    if (!c.action.empty()) create.append("validationAction", std::string(c.action));
    expect_ok(run(create));
    BsonDocument reply = aggregate("c", "[" + std::string(c.stage) + "]", c.extra);
    if (c.written) {
      expect_ok(reply);
      EXPECT_EQ(all("t").size(), 2u);
    } else {
      expect_error(reply, 121, "DocumentValidationFailure", "Document failed validation");
      // Being empty matters more than the error here: the valid first document must not have been
      // written before the second one failed.
      EXPECT_TRUE(all("t").empty());
    }
  }
}

TEST_F(RealStoreAggregateTest, OutReplacesTheTarget) {
  insert("c", "[{_id: 1, x: 5}, {_id: 2, x: 6}]");
  // The "warn" action lets both documents with positive x into the target, so the test reaches the
  // check that the validator itself is gone afterwards.
  expect_ok(run("{create: 't', validator: {x: {$lt: 0}}, validationAction: 'warn'}"));
  insert("t", "[{_id: 7, x: -1}]");
  index("t", "{x: 1}");
  expect_ok(aggregate("c", "[{$set: {y: 1}}, {$out: 't'}]"));
  EXPECT_EQ(shape(array_of(all("t"))), shape(val("[{_id: 1, x: 5, y: 1}, {_id: 2, x: 6, y: 1}]")));
  // The {x: 1} index of the old target is gone. The target is replaced as a whole, not emptied and
  // refilled.
  EXPECT_EQ(index_names("t"), std::vector<std::string>{"_id_"});
  auto options = adapter_->get_collection_options(db_, "t");
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->contains("validator")) << shape(*options);
  // An empty input leaves the target existing and empty; no temporary
  // collection stays behind.
  expect_ok(aggregate("c", "[{$match: {x: 0}}, {$out: {coll: 't'}}]"));
  EXPECT_TRUE(all("t").empty());
  EXPECT_EQ(collections(), (std::vector<std::string>{"c", "t"}));
  // Into another database, then read back with find.
  expect_ok(aggregate("c", "[{$out: {db: 'other', coll: 'o'}}]"));
  // The result has no y, because the $set in the first pipeline changed the documents in flight
  // and never those stored in c.
  BsonDocument found = run_in("other", doc("{find: 'o', filter: {x: 6}}"));
  EXPECT_EQ(shape(array_of(batch(found))), shape(val("[{_id: 2, x: 6}]")));
}

// A failure part-way keeps the old target, and a later $out clears the
// temporary collection a crashed one may have left.
TEST_F(RealStoreAggregateTest, FailingOutKeepsTheOldTarget) {
  insert("c", "[{_id: 1}, {_id: 2}]");
  insert("t", "[{_id: 'old'}]");
  index("t", "{a: 1}");
  // Both documents are given the same `_id`, so the first can be written and the second collides,
  // which makes the $out fail after it has begun.
  BsonDocument reply = aggregate("c", "[{$set: {_id: 'same'}}, {$out: 't'}]");
  ASSERT_TRUE(reply.contains("code")) << shape(reply);
  EXPECT_EQ(reply.get("code")->as_int32(), 11000);
  EXPECT_EQ(shape(array_of(all("t"))), shape(val("[{_id: 'old'}]")));
  // The index has to survive too, not just the documents. A target emptied first and restored
  // later would lose it.
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"_id_", "{a: 1}"}));
  EXPECT_EQ(collections(), (std::vector<std::string>{"c", "t"}));

  // The same target is then replaced normally, so the failed attempt has left nothing that blocks
  // the next one.
  expect_ok(aggregate("c", "[{$out: 't'}]"));
  EXPECT_EQ(shape(array_of(all("t"))), shape(val("[{_id: 1}, {_id: 2}]")));
  EXPECT_EQ(collections(), (std::vector<std::string>{"c", "t"}));
}

// The collection an $out fills aside is its own: a client's collection
// under a name such as "tmp.agg_out.t" is neither dropped nor renamed.
TEST_F(RealStoreAggregateTest, OutLeavesOtherCollectionsAlone) {
  insert("c", "[{_id: 1}]");
  insert("tmp.agg_out.t", "[{_id: 'mine'}]");
  expect_ok(aggregate("c", "[{$out: 't'}]"));
  EXPECT_EQ(shape(array_of(all("tmp.agg_out.t"))), shape(val("[{_id: 'mine'}]")));
  EXPECT_EQ(shape(array_of(all("t"))), shape(val("[{_id: 1}]")));
  EXPECT_EQ(collections(), (std::vector<std::string>{"c", "t", "tmp.agg_out.t"}));
}

// What an $out of an earlier release left aside when the server stopped
// part-way goes when a server starts; names of another shape stay.
TEST_F(RealStoreAggregateTest, StartDropsOutLeftovers) {
  // A leftover name is the prefix followed by exactly 32 lowercase hex digits.
  const std::string leftover = "tmp.agg_out.0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool leftover;
  };
  // Each name that must stay breaks one part of the shape: a short word, uppercase digits, 31
  // digits, 33 digits, a letter beyond f, and text ahead of the prefix. A looser match would drop
  // a client's collection.
  const Case cases[] = {
      {leftover, true},
      {"tmp.agg_out.t", false},
      {"tmp.agg_out.0123456789ABCDEF0123456789ABCDEF", false},
      {"tmp.agg_out.0123456789abcdef0123456789abcde", false},
      {"tmp.agg_out.0123456789abcdef0123456789abcdef0", false},
      {"tmp.agg_out.0123456789abcdef0123456789abcdeg", false},
      {"xtmp.agg_out.0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agg::is_out_leftover(c.name), c.leftover);
    insert(c.name, "[{_id: 1}]");
  }
  // Every database is looked at.
  expect_ok(run_in("other", BsonDocument{{"insert", leftover}, {"documents", val("[{_id: 1}]")}}));
  // Two are dropped: the one among the cases and the one in "other".
  EXPECT_EQ(agg::drop_out_leftovers(*adapter_), 2u);
  // An error counts as "still exists", so a failed lookup cannot pass for a successful drop.
  EXPECT_FALSE(adapter_->collection_exists("other", leftover).value_or(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter_->collection_exists(db_, c.name).value_or(true), !c.leftover);
  }
  // A second run finds nothing left to drop.
  EXPECT_EQ(agg::drop_out_leftovers(*adapter_), 0u);

  // The next $out drops a leftover in its target's database, and only there.
  insert(leftover, "[{_id: 1}]");
  expect_ok(run_in("other", BsonDocument{{"insert", leftover}, {"documents", val("[{_id: 1}]")}}));
  insert("c", "[{_id: 1}]");
  // Both databases hold a leftover again at this point, and t is written to db_, so the one in
  // "other" must survive.
  expect_ok(aggregate("c", "[{$out: 't'}]"));
  EXPECT_FALSE(adapter_->collection_exists(db_, leftover).value_or(true));
  EXPECT_TRUE(adapter_->collection_exists("other", leftover).value_or(false));
}

// An expression a stage evaluates itself fails as the same expression does
// in $addFields over the same document: code, and message with its
// executor wording and namespace. One the engine cannot name stays the
// stage's own BadValue.
TEST_F(RealStoreAggregateTest, StageExpressionsFailAsInAddFields) {
  // The string 'abc' makes the numeric conversions and $sqrt fail, and the date is for the $add
  // case, which adds two dates.
  insert("c", "[{_id: 1, x: 'abc', d: Date(1577836800000)}]");
  struct Case {
    std::string_view stage;
    std::string_view add_fields;  // "" when the stage's own BadValue stays
    std::string_view own;
  };
  // The $switch has one branch that does not match and no default, so it fails when it runs, not
  // when it is parsed. The $facet case puts the stage inside a sub-pipeline and still expects the
  // plain $addFields error.
  const Case cases[] = {
      {"{$lookup: {from: 'c', let: {v: {$toInt: '$x'}}, pipeline: [], as: 'j'}}",
       "{$addFields: {v: {$toInt: '$x'}}}", ""},
      {"{$lookup: {from: 'c', let: {v: {$toLong: '$x'}}, pipeline: [], as: 'j'}}",
       "{$addFields: {v: {$toLong: '$x'}}}", ""},
      {"{$graphLookup: {from: 'c', startWith: {$toDouble: '$x'}, connectFromField: 'x', "
       "connectToField: '_id', as: 'g'}}",
       "{$addFields: {v: {$toDouble: '$x'}}}", ""},
      {"{$facet: {f: [{$graphLookup: {from: 'c', startWith: {$toInt: '$x'}, "
       "connectFromField: 'x', connectToField: '_id', as: 'g'}}]}}",
       "{$addFields: {v: {$toInt: '$x'}}}", ""},
      // Errors the engine names only by running the expression in a stage.
      {"{$lookup: {from: 'c', let: {v: {$sqrt: '$x'}}, pipeline: [], as: 'j'}}",
       "{$addFields: {v: {$sqrt: '$x'}}}", ""},
      {"{$graphLookup: {from: 'c', startWith: {$switch: {branches: [{case: {$eq: ['$x', 1]}, "
       "then: 1}]}}, connectFromField: 'x', connectToField: '_id', as: 'g'}}",
       "{$addFields: {v: {$switch: {branches: [{case: {$eq: ['$x', 1]}, then: 1}]}}}}", ""},
      {"{$lookup: {from: 'c', let: {v: {$add: ['$d', '$d']}}, pipeline: [], as: 'j'}}", "",
       "$lookup let expression not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    BsonDocument staged = aggregate("c", "[" + std::string(c.stage) + "]");
    ASSERT_TRUE(staged.contains("code")) << shape(staged);
    if (c.add_fields.empty()) {
      expect_error(staged, 2, "BadValue", std::string(c.own));
      continue;
    }
    BsonDocument direct = aggregate("c", "[" + std::string(c.add_fields) + "]");
    ASSERT_TRUE(direct.contains("code")) << shape(direct);
    // Code 2 is the stage's own BadValue. Ruling it out here means that the comparison below is
    // against a real engine error.
    EXPECT_NE(direct.get("code")->as_int32(), 2);
    EXPECT_TRUE(direct.get("errmsg")->as_string().starts_with(
        "Executor error during aggregate command on namespace: " + db_ + ".c :: caused by :: "))
        << shape(direct);
    // The whole replies are compared, so the code name and any further field must agree as well.
    EXPECT_EQ(shape(staged), shape(direct));
  }
}

// "replace" with a document under another `_id` deletes the matched
// document and inserts the new one together: a refused insert keeps it.
TEST_F(RealStoreAggregateTest, FailingReplaceKeepsTheMatchedDocument) {
  insert("t", "[{_id: 1, a: 1}, {_id: 2, a: 2}]");
  index("t", "{a: 1}", true);
  // The input matches document 1 through a, but its `_id` 2 belongs to the other document.
  // Deleting 1 succeeds and inserting 2 collides, so document 1 has to come back.
  BsonDocument reply = aggregate(
      1,
      "[{$documents: [{_id: 2, a: 1}]}, {$merge: {into: 't', on: 'a', whenMatched: 'replace'}}]");
  ASSERT_TRUE(reply.contains("code")) << shape(reply);
  EXPECT_EQ(reply.get("code")->as_int32(), 11000);
  EXPECT_EQ(shape(array_of(all("t"))), shape(val("[{_id: 1, a: 1}, {_id: 2, a: 2}]")));
}

TEST_F(RealStoreAggregateTest, WriteStagesAreChecked) {
  insert("c", "[{_id: 1}]");
  // Authentication has not been required yet, so this refusal concerns the target itself and not
  // the rights of a user.
  expect_error(aggregate("c", "[{$out: {db: 'local', coll: 'oplog.rs'}}]"), 13, "Unauthorized",
               "not authorized for aggregate on local.oplog.rs (synthetic read-only view of the "
               "MorvalenDB oplog)");
  // The seed data has to go in before this line, because the user set up below may only read.
  ctx_.require_auth = true;
  {
    // The session is filled in by hand instead of through a login: one principal with the read
    // role on db_, stamped with the current generation of the user records. The lock is held while
    // these fields change.
    std::lock_guard lock(ctx_.auth->mu);
    ctx_.auth->principals = {{db_, "reader"}};
    ctx_.auth->roles = {{"read", db_}};
    ctx_.auth->roles_generation = morvalen_commands::auth::user_records_generation();
  }
  // Reading through $lookup is allowed with the read role, so the refusals below come from the
  // write stages and not from aggregate itself.
  EXPECT_EQ(batch(aggregate("c",
                            "[{$lookup: {from: 'c', localField: '_id', foreignField: "
                            "'_id', as: 'm'}}]"))
                .size(),
            1u);
  for (std::string_view stage : {"{$out: 't'}", "{$merge: 't'}"}) {
    SCOPED_TRACE(stage);
    BsonDocument reply = aggregate("c", "[" + std::string(stage) + "]");
    ASSERT_TRUE(reply.contains("code")) << shape(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), 13);
  }
  // The refusal must come before the target is created, and a failed lookup counts as a failure
  // here.
  EXPECT_FALSE(adapter_->collection_exists(db_, "t").value_or(true));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
