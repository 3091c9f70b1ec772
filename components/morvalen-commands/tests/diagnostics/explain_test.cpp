/*
 * Drives the explain command through dispatch against an in-memory store of ten documents and
 * checks the plan, the counts and the errors it reports. PlanningStorage chooses between an index
 * plan and a collection scan and counts the calls made to it, which lets tests show what explain
 * skips. The fixture wraps a command under explain, puts options such as verbosity beside it, and
 * then digs into the reply through helpers that return references. Expected filters and stage
 * chains are built with the core explain functions, so these tests cover how the command uses
 * them, not their output format. Two helper functions are also tested directly.
 */
#include "morvalen_commands/explain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "../fake_storage.h"
#include "morvalen_commands/lib.h"
#include "morvalen_core/explain.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The in-memory store, planning like the real one for an unhinted equality:
// an index whose first key is the filter's first field gives an index plan.
// Counts the calls explain makes so tests can see what it leaves alone.
class PlanningStorage : public testing::FakeStorage {
 public:
  // Counts each call, including those passed on to the base planner.
  int plans = 0;
  int reads = 0;
  int counts = 0;
  // Counts only calls through the override below; the planner's own lookup goes straight to the
  // base class and is not included.
  int listings = 0;
  // Copied into the index plan, so a test can claim a multikey index without storing arrays.
  bool multikey = false;
  // Affects the overridden list_indexes but not the planner. The plan can thus still name an index
  // whose specification then cannot be read.
  bool fail_listing = false;

  Result<BsonDocument> explain_plan(std::string_view db, std::string_view coll,
                                    const BsonDocument& filter, const BsonDocument* sort,
                                    storage::HintRef hint) override {
    ++plans;
    // Hinted and unfiltered queries keep the base planner's answer. This also guarantees that the
    // filter has a first field for the comparison below.
    if (hint || filter.empty()) return FakeStorage::explain_plan(db, coll, filter, sort, hint);
    // The qualified call bypasses the override, so planning neither raises listings nor trips
    // fail_listing.
    auto specs = FakeStorage::list_indexes(db, coll);
    if (!specs) return std::unexpected(specs.error());
    for (const auto& spec : *specs) {
      const auto& key = spec.get("key")->as_document();
      // The empty check must come first, since at(0) needs an element. Only the leading key
      // counts: an index on a serves the filter {a, x} but not {x, a}.
      if (key.empty() || key.at(0).first != filter.at(0).first) continue;
      return BsonDocument{{"kind", "IXSCAN"},     {"sortedByIndex", false},
                          {"multikey", multikey}, {"indexName", *spec.get("name")},
                          {"keyPattern", key},    {"direction", "forward"}};
    }
    return BsonDocument{{"kind", "COLLSCAN"}};
  }
  Result<std::vector<RawDoc>> find_collated(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, const BsonDocument* sort,
                                            storage::HintRef hint, storage::CollationRef collation,
                                            const BsonDocument& let_vars) override {
    ++reads;
    return FakeStorage::find_collated(db, coll, filter, sort, hint, collation, let_vars);
  }
  Result<uint64_t> count_collated(std::string_view db, std::string_view coll,
                                  const BsonDocument& filter,
                                  storage::CollationRef collation) override {
    ++counts;
    return FakeStorage::count_collated(db, coll, filter, collation);
  }
  Result<std::vector<BsonDocument>> list_indexes(std::string_view db,
                                                 std::string_view coll) override {
    ++listings;
    // The call is counted before it fails.
    if (fail_listing) return std::unexpected(storage::StorageError::internal("listing failed"));
    return FakeStorage::list_indexes(db, coll);
  }
};

class ExplainTest : public ::testing::Test {
 protected:
  // Both members are already initialised when the body runs, so the context shares the same store
  // that tests later adjust through store_.
  ExplainTest() {
    ctx_.db = "db";
    ctx_.storage = store_;
    // Ten documents, three of them with a: 1.
    std::vector<std::string> raw;
    // Ids 0 to 2 have a 1 and the other seven a 2, while x alternates between 0 and 1. So a: 1
    // matches 3 documents, x: 1 matches 5, and a: 1 with x: 0 matches 2, ids 0 and 2. The expected
    // counts in the tests rest on these numbers.
    for (int i = 0; i < 10; ++i) {
      raw.push_back(morvalen_core::encode_document(
          BsonDocument{{"_id", i}, {"a", i < 3 ? 1 : 2}, {"x", i % 2}}));
    }
    EXPECT_TRUE(store_->insert("db", "c", std::move(raw), true));
  }

  // The options end up in the index specification, from which explain reads isUnique, isSparse and
  // isPartial. Tests that want an index plan call this first, as the collection starts without an
  // index on a.
  void index_a(BsonDocument options = {}) {
    ASSERT_TRUE(store_->create_index("db", "c", "a_1", BsonDocument{{"a", 1}}, options));
  }

  BsonDocument run(const BsonDocument& body) { return dispatch(body, ctx_); }
  // The extra fields go on the outer body, next to explain. An option meant to sit inside the
  // explained command belongs in command instead.
  BsonDocument explain(const BsonDocument& command, BsonDocument extra = {}) {
    BsonDocument body{{"explain", command}};
    for (const auto& [k, v] : extra) body.set(k, v);
    return run(body);
  }

  // Refers into d, so the reply must outlive the result. A missing or non-document field fails the
  // test but returns a static empty document, which lets the remaining checks run without
  // dereferencing null.
  static const BsonDocument& doc(const BsonDocument& d, std::string_view field) {
    const BsonValue* v = d.get(field);
    EXPECT_TRUE(v && v->is_document()) << field << " in " << morvalen_core::debug_string(d);
    static const BsonDocument empty;
    return v && v->is_document() ? v->as_document() : empty;
  }
  static const BsonDocument& winning(const BsonDocument& reply) {
    return doc(doc(reply, "queryPlanner"), "winningPlan");
  }
  // The arguments are int64 so that the expected values are built with the type the reply uses.
  static void expect_counts(const BsonDocument& reply, int64_t returned, int64_t keys,
                            int64_t docs) {
    const BsonDocument& stats = doc(reply, "executionStats");
    EXPECT_EQ(*stats.get("nReturned"), BsonValue(returned));
    EXPECT_EQ(*stats.get("totalKeysExamined"), BsonValue(keys));
    EXPECT_EQ(*stats.get("totalDocsExamined"), BsonValue(docs));
  }
  // Uses ASSERT for the code field because the lines after it dereference the error fields. ASSERT
  // needs a function that returns void, as this one does.
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(*reply.get("ok"), BsonValue(0.0));
    EXPECT_EQ(reply.get("code")->as_int32(), code);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }

  // Held by its concrete type so tests can set its flags and read its counters while the context
  // uses it as plain storage.
  std::shared_ptr<PlanningStorage> store_ = std::make_shared<PlanningStorage>();
  CommandContext ctx_;
};

TEST_F(ExplainTest, IndexedFindIsFetchOverIxscanWithMatchCounts) {
  index_a();
  const BsonDocument command{{"find", "c"}, {"filter", BsonDocument{{"a", 1}}}};
  BsonDocument reply = explain(command);
  ASSERT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);

  std::vector<std::string> keys;
  for (const auto& [k, v] : reply) keys.push_back(k);
  // The order of the top-level fields is part of the reply format.
  EXPECT_EQ(keys, (std::vector<std::string>{"queryPlanner", "executionStats", "command",
                                            "serverInfo", "ok"}));

  const BsonDocument& qp = doc(reply, "queryPlanner");
  EXPECT_EQ(qp.get("namespace")->as_string(), "db.c");
  EXPECT_EQ(*qp.get("indexFilterSet"), BsonValue(false));
  // The filter is reported in canonical form, not as the client wrote it.
  EXPECT_EQ(doc(qp, "parsedQuery"),
            morvalen_core::explain::canonical_match(BsonValue(BsonDocument{{"a", 1}})));
  EXPECT_TRUE(qp.get("rejectedPlans")->as_array().empty());

  const BsonDocument& plan = winning(reply);
  EXPECT_EQ(plan.at(0).first, "isCached");
  EXPECT_EQ(plan.get("stage")->as_string(), "FETCH");
  EXPECT_FALSE(plan.contains("filter"));  // the whole filter is on the index key
  // The index was created without options, so the three flags are false. Its path list has an
  // entry for the key a, empty because the index is not multikey.
  EXPECT_EQ(doc(plan, "inputStage"),
            (BsonDocument{{"stage", "IXSCAN"},
                          {"keyPattern", BsonDocument{{"a", 1}}},
                          {"indexName", "a_1"},
                          {"isMultiKey", false},
                          {"multiKeyPaths", BsonDocument{{"a", BsonArray{}}}},
                          {"isUnique", false},
                          {"isSparse", false},
                          {"isPartial", false},
                          {"indexVersion", int32_t{2}},
                          {"direction", "forward"}}));

  // Three documents match, and with an index plan that number is also given for keys and documents
  // examined.
  expect_counts(reply, 3, 3, 3);
  const BsonDocument& stats = doc(reply, "executionStats");
  EXPECT_EQ(*stats.get("executionSuccess"), BsonValue(true));
  EXPECT_EQ(*stats.get("executionTimeMillis"), BsonValue(int64_t{0}));
  // This field belongs to one verbosity only and must not appear by default.
  EXPECT_FALSE(stats.contains("allPlansExecution"));
  EXPECT_EQ(
      doc(stats, "executionStages"),
      (BsonDocument{{"stage", "FETCH"},
                    {"nReturned", int64_t{3}},
                    {"inputStage", BsonDocument{{"stage", "IXSCAN"}, {"nReturned", int64_t{3}}}}}));
  EXPECT_EQ(doc(reply, "command"), command);
  EXPECT_EQ(doc(reply, "serverInfo"), (BsonDocument{{"host", "morvalen"},
                                                    {"port", int32_t{0}},
                                                    {"version", "8.2.11"},
                                                    {"gitVersion", std::string(40, '0')}}));
  EXPECT_EQ(store_->counts, 0);  // an index plan never counts the collection
}

// Uses a count command, whose filter is under query. The index covers a, so only the condition on
// x remains as the filter of the FETCH stage.
TEST_F(ExplainTest, ResidualFilterAndIndexSpecificationFields) {
  // Each option tests a different rule: unique counts only as a boolean, sparse is a real true,
  // and a partial filter marks the index as partial even when it is empty.
  index_a({{"unique", 1}, {"sparse", true}, {"partialFilterExpression", BsonDocument{}}});
  store_->multikey = true;
  BsonDocument reply = explain({{"count", "c"}, {"query", BsonDocument{{"a", 1}, {"x", 0}}}});
  const BsonDocument& plan = winning(reply);
  EXPECT_EQ(plan.get("stage")->as_string(), "FETCH");
  EXPECT_EQ(doc(plan, "filter"),
            morvalen_core::explain::canonical_match(BsonValue(BsonDocument{{"x", 0}})));
  const BsonDocument& ix = doc(plan, "inputStage");
  EXPECT_EQ(*ix.get("isMultiKey"), BsonValue(true));
  // A multikey index lists the key's own name as its path, in contrast to the empty array
  // otherwise.
  EXPECT_EQ(doc(ix, "multiKeyPaths"), (BsonDocument{{"a", BsonArray{"a"}}}));
  EXPECT_EQ(*ix.get("isUnique"), BsonValue(false));  // 1 is not a boolean
  EXPECT_EQ(*ix.get("isSparse"), BsonValue(true));
  EXPECT_EQ(*ix.get("isPartial"), BsonValue(true));
  // Three index entries have a: 1, yet keys and documents are both reported as 2. The figures come
  // from the full match count, not from the index range.
  expect_counts(reply, 2, 2, 2);
}

// The index really is unique, but with the listing unavailable the flags fall back to false and
// the version to 2. The command must still succeed, since the plan itself was found.
TEST_F(ExplainTest, FailedIndexListingLeavesTheSpecificationEmpty) {
  index_a({{"unique", true}});
  store_->fail_listing = true;
  BsonDocument reply = explain({{"find", "c"}, {"filter", BsonDocument{{"a", 1}}}});
  ASSERT_EQ(*reply.get("ok"), BsonValue(1.0));
  const BsonDocument& ix = doc(winning(reply), "inputStage");
  EXPECT_EQ(*ix.get("isUnique"), BsonValue(false));
  EXPECT_EQ(*ix.get("indexVersion"), BsonValue(int32_t{2}));
}

// There is no index on a here, so the whole filter stays on the scan. Three documents match, no
// keys are examined, and the documents examined are all ten.
TEST_F(ExplainTest, WithoutUsableIndexIsCollscanCountingTheWholeCollection) {
  BsonDocument reply = explain({{"find", "c"}, {"filter", BsonDocument{{"a", 1}}}});
  const BsonDocument& plan = winning(reply);
  EXPECT_EQ(plan, (BsonDocument{{"isCached", false},
                                {"stage", "COLLSCAN"},
                                {"filter", morvalen_core::explain::canonical_match(
                                               BsonValue(BsonDocument{{"a", 1}}))},
                                {"direction", "forward"}}));
  expect_counts(reply, 3, 0, 10);
  EXPECT_EQ(doc(doc(reply, "executionStats"), "executionStages"),
            (BsonDocument{{"stage", "COLLSCAN"}, {"nReturned", int64_t{3}}}));
}

// An index on a exists and would be chosen for this filter without the collation. The zero plan
// count shows that the planner is not consulted at all.
TEST_F(ExplainTest, CollationForcesCollscanWithoutPlanning) {
  index_a();
  BsonDocument reply = explain({{"find", "c"},
                                {"filter", BsonDocument{{"a", 1}}},
                                {"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}});
  EXPECT_EQ(winning(reply).get("stage")->as_string(), "COLLSCAN");
  EXPECT_EQ(store_->plans, 0);
  expect_counts(reply, 3, 0, 10);
}

// Minus one means backward in each numeric type. A double must equal it exactly: -1.5 is not
// truncated to -1 and gives forward.
TEST_F(ExplainTest, NaturalHintDirection) {
  struct Case {
    BsonValue natural;
    std::string direction;
  };
  for (const auto& c : std::vector<Case>{{int32_t{-1}, "backward"},
                                         {int64_t{-1}, "backward"},
                                         {-1.0, "backward"},
                                         {-1.5, "forward"},
                                         {int32_t{1}, "forward"}}) {
    BsonDocument reply = explain({{"find", "c"}, {"hint", BsonDocument{{"$natural", c.natural}}}});
    EXPECT_EQ(winning(reply).get("direction")->as_string(), c.direction)
        << morvalen_core::debug_string(c.natural);
  }
}

// A string in place of the command is treated as an empty document. With no collection to name,
// the namespace ends in .$cmd.
TEST_F(ExplainTest, NonDocumentExplainIsTheEmptyCommand) {
  BsonDocument reply = run({{"explain", "c"}});
  const BsonDocument& qp = doc(reply, "queryPlanner");
  EXPECT_EQ(qp.get("namespace")->as_string(), "db.$cmd");
  EXPECT_TRUE(doc(qp, "parsedQuery").empty());
  EXPECT_EQ(winning(reply),
            (BsonDocument{{"isCached", false}, {"stage", "COLLSCAN"}, {"direction", "forward"}}));
  expect_counts(reply, 0, 0, 0);
  EXPECT_TRUE(doc(reply, "command").empty());
  // The sum is zero only if none of the three kinds of call was made, so the plan and counts above
  // were produced without the store.
  EXPECT_EQ(store_->plans + store_->reads + store_->counts, 0);
}

TEST_F(ExplainTest, Verbosities) {
  index_a();
  const BsonDocument command{{"find", "c"}, {"filter", BsonDocument{{"a", 1}}}};
  BsonDocument planner = explain(command, {{"verbosity", "queryPlanner"}});
  EXPECT_FALSE(planner.contains("executionStats"));
  // Planner verbosity must not run the query or count anything.
  EXPECT_EQ(store_->reads + store_->counts, 0);
  EXPECT_EQ(store_->listings, 1);  // the index plan still looks up its index

  BsonDocument all = explain(command, {{"verbosity", "allPlansExecution"}});
  const BsonDocument& stats = doc(all, "executionStats");
  // The extra field comes last in the statistics and is an empty array.
  EXPECT_EQ(stats.at(stats.size() - 1).first, "allPlansExecution");
  EXPECT_TRUE(stats.get("allPlansExecution")->as_array().empty());

  // A verbosity that is not a string is not an error; it gives the default form, with statistics
  // but without allPlansExecution.
  BsonDocument numeric = explain(command, {{"verbosity", 1}});
  expect_counts(numeric, 3, 3, 3);
  EXPECT_FALSE(doc(numeric, "executionStats").contains("allPlansExecution"));

  // The value holds a quote, a backslash and a newline, and the message must show each as an
  // escape.
  expect_error(explain(command, {{"verbosity", "Verbose\"\\\n"}}), 2, "BadValue",
               "verbosity \"Verbose\\\"\\\\\\n\" not recognized");
  // Names are matched with their case, so the lower-case spelling is unknown.
  expect_error(explain(command, {{"verbosity", "queryplanner"}}), 2, "BadValue",
               "verbosity \"queryplanner\" not recognized");
}

// Only some values are refused: w as "majority", and j as true or as the int32 1. The same 1 as a
// double or an int64 is accepted, so the type of j decides.
TEST_F(ExplainTest, WriteConcerns) {
  const std::string msg = "Command does not support writeConcern when used with explain";
  struct Case {
    BsonDocument wc;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{{{"w", 1}}, false},
                                         {{{"j", false}}, false},
                                         {{{"j", 1.0}}, false},
                                         {{{"j", int64_t{1}}}, false},
                                         {{{"w", "majority"}}, true},
                                         {{{"j", true}}, true},
                                         {{{"j", int32_t{1}}}, true}}) {
    const std::string label = morvalen_core::debug_string(c.wc);
    // The same concern is tried beside explain and inside the explained command, and both places
    // must give the same result.
    BsonDocument outer = explain({{"find", "c"}}, {{"writeConcern", c.wc}});
    BsonDocument inner = explain({{"find", "c"}, {"writeConcern", c.wc}});
    for (const auto* reply : {&outer, &inner}) {
      if (c.refused) {
        expect_error(*reply, 72, "InvalidOptions", msg);
      } else {
        EXPECT_EQ(*reply->get("ok"), BsonValue(1.0)) << label;
      }
    }
  }
  // The write concern is checked before the verbosity, and before the store.
  store_->plans = 0;
  // Both the write concern and the verbosity are wrong here, so the error returned shows which
  // check runs first.
  expect_error(explain({{"find", "c"}, {"writeConcern", BsonDocument{{"j", true}}}},
                       {{"verbosity", "bogus"}}),
               72, "InvalidOptions", msg);
  EXPECT_EQ(store_->plans, 0);
}

TEST_F(ExplainTest, NoStorageIsInternalError) {
  // Drops only the context's pointer; the fixture still owns the store.
  ctx_.storage.reset();
  expect_error(explain({{"find", "c"}}), 1, "InternalError", "storage backend not configured");
  // The reply-form refusals still come first.
  expect_error(explain({{"find", "c"}}, {{"verbosity", "x"}}), 2, "BadValue",
               "verbosity \"x\" not recognized");
}

// The hint names an index that was never created. PlanningStorage leaves hinted queries to the
// base planner, and the failure must end the command instead of falling back to a collection scan.
TEST_F(ExplainTest, StorageErrorEndsTheCommand) {
  BsonDocument reply =
      explain({{"find", "c"}, {"hint", "nope"}, {"filter", BsonDocument{{"a", 1}}}});
  EXPECT_EQ(*reply.get("ok"), BsonValue(0.0)) << morvalen_core::debug_string(reply);
}

TEST_F(ExplainTest, FilterSources) {
  // The lambda's deduced return type is a value, so the document is copied out before the
  // temporary reply it lives in is destroyed.
  auto parsed = [&](const BsonDocument& command) {
    return doc(doc(explain(command), "queryPlanner"), "parsedQuery");
  };
  auto canon = [](const BsonDocument& f) {
    return morvalen_core::explain::canonical_match(BsonValue(f));
  };
  const BsonDocument gt{{"a", BsonDocument{{"$gt", 1}}}};
  EXPECT_EQ(parsed({{"count", "c"}, {"query", gt}}), canon(gt));
  // When both are present, filter wins over query.
  EXPECT_EQ(parsed({{"find", "c"}, {"filter", BsonDocument{{"x", 1}}}, {"query", gt}}),
            canon(BsonDocument{{"x", 1}}));
  // A filter of the wrong type still hides query: the result is an empty filter, not a fallback to
  // the other field.
  EXPECT_TRUE(parsed({{"find", "c"}, {"filter", 5}, {"query", gt}}).empty());

  // An update is planned over the whole collection.
  BsonDocument update =
      explain({{"update", "c"},
               {"updates",
                BsonArray{BsonDocument{{"q", BsonDocument{{"a", 1}}},
                                       {"u", BsonDocument{{"$set", BsonDocument{{"y", 1}}}}}}}}});
  EXPECT_TRUE(doc(doc(update, "queryPlanner"), "parsedQuery").empty());
  // The condition in q would match three documents, but it is not used, so all ten are returned
  // and examined.
  expect_counts(update, 10, 0, 10);
}

TEST_F(ExplainTest, FindGetsTheStageChainOtherCommandsDoNot) {
  const BsonDocument sort{{"x", 1}};
  BsonDocument find = explain({{"find", "c"}, {"sort", sort}, {"skip", 5}, {"limit", -3}});
  BsonDocument scan{{"stage", "COLLSCAN"}, {"direction", "forward"}};
  // The expected chain comes from the core function with the same sort, skip and limit, a negative
  // limit included. The command is only expected to put isCached in front of it.
  BsonDocument chain = morvalen_core::explain::build_stage_tree(scan, &sort, false, nullptr, 5, -3);
  BsonDocument expected{{"isCached", false}};
  for (const auto& [k, v] : chain) expected.append(k, v);
  EXPECT_EQ(winning(find), expected);
  // Makes sure the chain really wraps the scan; otherwise the comparison above could hold with a
  // bare scan on both sides.
  EXPECT_NE(winning(find).get("stage")->as_string(), "COLLSCAN");

  // The same options on a count leave the plan as a single scan with nothing nested in it.
  BsonDocument count = explain({{"count", "c"}, {"sort", sort}, {"skip", 5}, {"limit", -3}});
  EXPECT_EQ(winning(count).get("stage")->as_string(), "COLLSCAN");
  EXPECT_FALSE(winning(count).contains("inputStage"));
}

// Doubles are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and those out of range clamp to
// the ends of int64. NaN, a string and a missing field all give 0.
TEST_F(ExplainTest, SkipAndLimitIntegers) {
  using admin::explain_detail::integer_of;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const BsonValue cases[] = {int32_t{-3},  int64_t{7}, 2.9,    -2.9,
                             std::nan(""), 1e300,      -1e300, BsonValue("5")};
  const int64_t want[] = {-3, 7, 2, -2, 0, kMax, kMin, 0};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(integer_of(&cases[i]), want[i]) << i;
  EXPECT_EQ(integer_of(nullptr), 0);
}

// Here explain is a flag on the aggregate itself, not a wrapper. The reply must have the same form
// as a wrapped aggregate, with its stages first.
TEST_F(ExplainTest, AggregateExplainThroughTheAggregateCommand) {
  const BsonArray pipeline{BsonDocument{{"$match", BsonDocument{{"x", 1}}}},
                           BsonDocument{{"$project", BsonDocument{{"x", 1}}}}};
  BsonDocument reply = run(
      {{"aggregate", "c"}, {"pipeline", pipeline}, {"cursor", BsonDocument{}}, {"explain", true}});
  ASSERT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  EXPECT_EQ(reply.at(0).first, "stages");
  const BsonArray& stages = reply.get("stages")->as_array();
  // One $cursor stage and the two pipeline stages. The $match is repeated as it was written, even
  // though its condition already appears as the parsed query.
  ASSERT_EQ(stages.size(), 3u);
  const BsonDocument& cursor = doc(stages[0].as_document(), "$cursor");
  EXPECT_TRUE(cursor.contains("queryPlanner"));
  EXPECT_EQ(stages[1], pipeline[0]);
  EXPECT_EQ(stages[2], pipeline[1]);
  // The planner section is at the top level as well as inside the $cursor stage.
  const BsonDocument& qp = doc(reply, "queryPlanner");
  EXPECT_EQ(doc(qp, "parsedQuery"),
            morvalen_core::explain::canonical_match(BsonValue(BsonDocument{{"x", 1}})));
  // The wrapped command is the aggregate without its explain flag.
  EXPECT_FALSE(doc(reply, "command").contains("explain"));
  EXPECT_EQ(doc(reply, "command").get("aggregate")->as_string(), "c");
}

TEST_F(ExplainTest, AggregateStagesFollowVerbosity) {
  const BsonArray pipeline{BsonDocument{{"$match", BsonDocument{{"x", 1}}}}};
  BsonDocument full = explain({{"aggregate", "c"}, {"pipeline", pipeline}});
  const BsonDocument& cursor = doc(full.get("stages")->as_array()[0].as_document(), "$cursor");
  EXPECT_TRUE(cursor.contains("executionStats"));
  // Five of the ten documents have x: 1, and with no index on x the scan examines all of them.
  expect_counts(full, 5, 0, 10);

  BsonDocument planner =
      explain({{"aggregate", "c"}, {"pipeline", pipeline}}, {{"verbosity", "queryPlanner"}});
  const BsonDocument& c2 = doc(planner.get("stages")->as_array()[0].as_document(), "$cursor");
  // The nested cursor obeys the verbosity just as the top level does.
  EXPECT_FALSE(c2.contains("executionStats"));

  // A pipeline that is not an array counts as empty, which leaves only the $cursor stage.
  BsonDocument bare = explain({{"aggregate", "c"}, {"pipeline", 3}});
  EXPECT_EQ(bare.get("stages")->as_array().size(), 1u);
}

TEST(ExplainQuoting, EscapesQuotesBackslashesAndControls) {
  using admin::explain_detail::quoted_literal;
  EXPECT_EQ(quoted_literal("abc"), "\"abc\"");
  EXPECT_EQ(quoted_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A tab has a short escape, while a control character without one is written as \x and two hex
  // digits.
  EXPECT_EQ(quoted_literal("\t\x01"), "\"\\t\\x01\"");
}

}  // namespace
}  // namespace morvalen_commands
