/*
 * Sends administrative commands through dispatch to a fake store and compares the replies, error
 * texts included, with fixed expectations. The fixture shares one store and one cursor registry
 * with the command context, so a test can prepare data or a fault directly on the store, run a
 * command, and then read the effect back from the store. Steps within a test build on one another:
 * later assertions count collections, indexes or recorded calls left by earlier ones, so
 * reordering them changes the expected numbers. Two tests also call the admin helper functions for
 * namespaces, index names and partial filters directly, without a command.
 */
#include "morvalen_commands/admin.h"

#include <gtest/gtest.h>

#include "../fake_admin_storage.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// GoogleTest builds a new fixture for each test, so collections, cursors and injected faults do
// not carry over from one test to the next. The helpers split the work: run sends a command, ok
// also requires success, and expect_error checks a refusal.
class AdminTest : public ::testing::Test {
 protected:
  // The context gets shared ownership of the same two objects the fixture holds. Commands and
  // direct store calls therefore see one state, and a test can reset the context's pointer while
  // the fixture's own copy stays alive. Commands that carry no database of their own work on
  // "test".
  AdminTest() {
    ctx_.db = "test";
    ctx_.storage = store_;
    ctx_.cursors = registry_;
  }
  // Writes to the store without going through dispatch, so setup does not depend on the insert
  // command and can fill databases other than the context's. The assertion returns only from this
  // helper: a failed insert marks the test as failed, but the calling test goes on.
  void insert(std::string_view db, std::string_view coll, const std::vector<BsonDocument>& docs) {
    std::vector<std::string> raw;
    for (const auto& d : docs) raw.push_back(morvalen_core::encode_document(d));
    ASSERT_TRUE(store_->insert(db, coll, std::move(raw), true));
  }
  BsonDocument run(const BsonDocument& body) { return dispatch(body, ctx_); }
  // Uses a non-fatal check, so the reply is still returned and the caller's own comparisons run
  // too. The whole reply is printed on failure, which shows the error code and message of a
  // command that was expected to succeed.
  BsonDocument ok(const BsonDocument& body) {
    BsonDocument reply = run(body);
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
    return reply;
  }
  // The presence of a code is asserted first because the lines below dereference the fields of an
  // error reply. A command that wrongly succeeds thus ends this helper with the reply printed. The
  // message is compared in full, so changing a single word of an error text fails here.
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }
  // Copies the documents out, so the result stays valid when the reply passed in is a temporary,
  // as in first_batch(ok(...)). GoogleTest's fatal assertions need a void function; this one
  // returns a value, so a missing cursor is recorded with ADD_FAILURE and an empty list is
  // returned.
  static std::vector<BsonDocument> first_batch(const BsonDocument& reply) {
    std::vector<BsonDocument> out;
    const BsonValue* cursor = reply.get("cursor");
    if (!cursor) {
      ADD_FAILURE() << morvalen_core::debug_string(reply);
      return out;
    }
    for (const auto& v : cursor->as_document().get("firstBatch")->as_array()) {
      out.push_back(v.as_document());
    }
    return out;
  }
  // An id of 0 means the first batch already held the whole result and no cursor stays open. The
  // tests compare with 0 to tell the two outcomes apart.
  static int64_t cursor_id(const BsonDocument& reply) {
    return reply.get("cursor")->as_document().get("id")->as_int64();
  }
  // Keeps the order of the documents, so comparing the result with a list also checks the order in
  // which indexes or collections are reported.
  static std::vector<std::string> names(const std::vector<BsonDocument>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.get("name")->as_string());
    return out;
  }

  // Tests also use the store to inject faults, such as options_fail or index_missing_first, and to
  // read back the calls it recorded, such as coll_mod_calls.
  std::shared_ptr<testing::FakeAdminStorage> store_ = std::make_shared<testing::FakeAdminStorage>();
  std::shared_ptr<cursors::CursorRegistry> registry_ = std::make_shared<cursors::CursorRegistry>();
  CommandContext ctx_;
};

// One row of a refusal table: the command body to send, and the exact code, code name and message
// that must come back.
struct ErrorCase {
  BsonDocument body;
  int32_t code;
  std::string code_name;
  std::string errmsg;
};

// ---------------------------------------------------------------------------
// Collections and databases.

TEST_F(AdminTest, CreateRefusals) {
  const std::string size_msg = "the 'size' field is required when 'capped' is true";
  const std::string capped_msg =
      "the 'capped' field needs to be true when either the 'size' or 'max' fields are present";
  // A null size counts as absent, so it gets the same refusal as leaving size out. Decimal 1 is an
  // accepted type for capped but does not count as true here, so together with a size it gets the
  // message that capped needs to be true. The string "x" already fails on its type.
  const std::vector<ErrorCase> cases = {
      {{{"create", "c"}, {"capped", true}}, 72, "InvalidOptions", size_msg},
      {{{"create", "c"}, {"capped", true}, {"size", BsonValue()}}, 72, "InvalidOptions", size_msg},
      {{{"create", "c"}, {"capped", false}, {"max", 5}}, 72, "InvalidOptions", capped_msg},
      {{{"create", "c"}, {"capped", *Decimal128::from_string("1")}, {"size", 100}},
       72,
       "InvalidOptions",
       capped_msg},
      {{{"create", "c"}, {"size", "x"}},
       14,
       "TypeMismatch",
       "BSON field 'create.size' is the wrong type 'string', expected types '[decimal, int, "
       "double, long]'"},
      {{{"create", "c"}, {"capped", "x"}},
       14,
       "TypeMismatch",
       "BSON field 'create.capped' is the wrong type 'string', expected types '[int, decimal, "
       "long, bool, double]'"},
      {{{"create", "c"}, {"validator", 1}},
       14,
       "TypeMismatch",
       "BSON field 'create.validator' is the wrong type 'int', expected type 'object'"},
      {{{"create", 5}}, 2, "BadValue", "create command requires a string collection name"},
      {{{"create", "c"}, {"foo", 1}},
       40415,
       "Location40415",
       "BSON field 'create.foo' is an unknown field"},
      {{{"create", "c"},
        {"clusteredIndex", BsonDocument{{"key", BsonDocument{{"_id", -1}}}, {"unique", true}}}},
       197,
       "InvalidIndexSpecificationOption",
       "The clusteredIndex option is only supported for key: {_id: 1}"},
      {{{"create", "c"}, {"clusteredIndex", BsonDocument{{"key", BsonDocument{{"_id", 1}}}}}},
       5979700,
       "Location5979700",
       "The clusteredIndex option requires unique: true to be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(morvalen_core::debug_string(c.body));
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }
  // The cases share one store, so this single check at the end covers them all: a refused create
  // that still made its collection would leave "c" in the list.
  EXPECT_TRUE(store_->list_collections("test")->empty());
}

// A view's pipeline is refused at create and collMod with the error an
// aggregate would give, and nothing is created or changed.
TEST_F(AdminTest, ViewPipelinesAreCheckedWhenCreatedOrModified) {
  // Both namespaces must exist before the loop. The view "v" gives collMod something to modify,
  // while "w" is never created, so its create cannot fail because the name is taken.
  ok({{"create", "c"}});
  ok({{"create", "v"},
      {"viewOn", "c"},
      {"pipeline", BsonArray{BsonDocument{{"$match", BsonDocument{}}}}}});
  // Holds the pipeline alone rather than a command body, because each row is sent twice, once in a
  // create and once in a collMod, and must give the same error both times.
  struct ViewCase {
    BsonArray pipeline;
    int32_t code;
    std::string code_name;
    std::string errmsg;
  };
  // The $merge row has a single stage, so $merge is the last one and is still refused with the
  // message about the final stage. The $out row shows the same after a $match. The last row shows
  // that expressions inside a stage are checked, not only the stage names.
  const std::vector<ViewCase> cases = {
      {{BsonDocument{{"$merge", BsonDocument{{"into", "x"}}}}},
       40601,
       "Location40601",
       "$merge can only be the final stage in the pipeline"},
      {{BsonDocument{{"$match", BsonDocument{}}}, BsonDocument{{"$out", "x"}}},
       40601,
       "Location40601",
       "$out can only be the final stage in the pipeline"},
      {{BsonDocument{{"$foo", 1}}},
       40324,
       "Location40324",
       "Unrecognized pipeline stage name: '$foo'"},
      {{BsonDocument{{"$set", BsonDocument{{"a", BsonDocument{{"$nope", 1}}}}}}},
       168,
       "InvalidPipelineOperator",
       "Invalid $set :: caused by :: Unrecognized expression '$nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errmsg);
    expect_error(run({{"create", "w"}, {"viewOn", "c"}, {"pipeline", c.pipeline}}), c.code,
                 c.code_name, c.errmsg);
    expect_error(run({{"collMod", "v"}, {"viewOn", "c"}, {"pipeline", c.pipeline}}), c.code,
                 c.code_name, c.errmsg);
  }
  // "w" must be missing after four refused creates, and "v" must still have its first pipeline
  // after four refused collMods. The command's pipeline field is stored under the name
  // viewPipeline.
  EXPECT_EQ(*store_->list_collections("test"), (std::vector<std::string>{"c", "v"}));
  EXPECT_EQ(*store_->get_collection_options("test", "v")->get("viewPipeline"),
            BsonValue(BsonArray{BsonDocument{{"$match", BsonDocument{}}}}));
}

TEST_F(AdminTest, CreateStoresOptionsAndRefusesExisting) {
  // Without capped, a null size is accepted and stored as null. $readPreference is accepted as
  // well but left out of the stored options, unlike an unknown field such as foo, which is refused
  // with 40415.
  ok({{"create", "c"}, {"size", BsonValue()}, {"$readPreference", BsonDocument{}}});
  EXPECT_EQ(*store_->get_collection_options("test", "c"), (BsonDocument{{"size", BsonValue()}}));

  // A view created without a pipeline is stored with an empty array, so the stored record has the
  // field either way.
  ok({{"create", "v"}, {"viewOn", "c"}});
  EXPECT_EQ(*store_->get_collection_options("test", "v"),
            (BsonDocument{{"viewOn", "c"}, {"viewPipeline", BsonArray{}}}));

  // The clustered index is stored as a full index specification: v and the default name "_id_" are
  // added to the key and unique flag that were sent. An explicit capped: false is kept, not
  // dropped as a default.
  ok({{"create", "k"},
      {"clusteredIndex", BsonDocument{{"key", BsonDocument{{"_id", 1.0}}}, {"unique", true}}},
      {"capped", false},
      {"validator", BsonDocument{{"a", 1}}}});
  EXPECT_EQ(*store_->get_collection_options("test", "k"),
            (BsonDocument{{"validator", BsonDocument{{"a", 1}}},
                          {"capped", false},
                          {"clusteredIndex", BsonDocument{{"v", int32_t{2}},
                                                          {"key", BsonDocument{{"_id", 1}}},
                                                          {"name", "_id_"},
                                                          {"unique", true}}}}));

  expect_error(run({{"create", "c"}}), 48, "NamespaceExists",
               "a collection 'test.c' already exists");
}

TEST_F(AdminTest, DropAndDropDatabase) {
  // Dropping a collection that does not exist succeeds, and the reply then has neither ns nor
  // nIndexesWas.
  EXPECT_EQ(ok({{"drop", "c"}}), (BsonDocument{{"ok", 1.0}}));
  insert("test", "c", {{{"_id", 1}}, {{"_id", 2}}, {{"_id", 3}}});
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}}}}});
  // An open cursor on the collection goes with it.
  BsonDocument found = ok({{"find", "c"}, {"batchSize", 1}});
  // With three documents and a batch size of 1, find has to leave a cursor open. Without this
  // check, the count of 0 after the drop would prove nothing.
  ASSERT_EQ(registry_->len(), 1u);
  BsonDocument reply = ok({{"drop", "c"}});
  EXPECT_EQ(reply.get("ns")->as_string(), "test.c");
  // The collection has both _id_ and a_1, yet the count is 1, so drop leaves the _id index out.
  // dropIndexes and validate do count it, as their tests show.
  EXPECT_EQ(*reply.get("nIndexesWas"), BsonValue(int32_t{1}));
  EXPECT_EQ(registry_->len(), 0u);
  EXPECT_FALSE(*store_->collection_exists("test", "c"));
  expect_error(run({{"drop", 1}}), 2, "BadValue", "drop command requires a string collection name");

  insert("test", "d", {{{"_id", 1}}});
  reply = ok({{"dropDatabase", 1}});
  EXPECT_EQ(reply.get("dropped")->as_string(), "test");
  EXPECT_TRUE(store_->list_collections("test")->empty());
  // The database no longer holds a collection here, and dropping it again still succeeds and names
  // it.
  EXPECT_EQ(ok({{"dropDatabase", 1}}).get("dropped")->as_string(), "test");
}

TEST_F(AdminTest, RenameCollection) {
  // The source "a.b.c" is cut at its first dot into database "a" and collection "b.c". Both
  // databases come from the names in the body, not from the context's "test".
  insert("a", "b.c", {{{"_id", 1}}});
  ok({{"renameCollection", "a.b.c"}, {"to", "a.d"}});
  EXPECT_TRUE(*store_->collection_exists("a", "d"));
  EXPECT_FALSE(*store_->collection_exists("a", "b.c"));

  expect_error(run({{"renameCollection", "a.zz"}, {"to", "a.y"}}), 26, "NamespaceNotFound",
               "source namespace does not exist: a.zz");
  insert("a", "e", {{{"_id", 1}}});
  expect_error(run({{"renameCollection", "a.d"}, {"to", "a.e"}}), 48, "NamespaceExists",
               "target namespace exists: a.e");
  // Binary data counts as false for dropTarget.
  expect_error(
      run({{"renameCollection", "a.d"}, {"to", "a.e"}, {"dropTarget", BsonBinary{0, "x"}}}), 48,
      "NamespaceExists", "target namespace exists: a.e");
  // Only now does the rename replace the existing target: the same command failed above without
  // dropTarget and with a binary one. The table below relies on "a.e" being left as the result.
  ok({{"renameCollection", "a.d"}, {"to", "a.e"}, {"dropTarget", true}});
  EXPECT_FALSE(*store_->collection_exists("a", "d"));

  // A null target counts as missing, while an int target is a type error. dropTarget takes a bool
  // or binary data only, so the number 1 is refused rather than read as true.
  const std::vector<ErrorCase> cases = {
      {{{"renameCollection", "a.e"}},
       40414,
       "Location40414",
       "BSON field 'renameCollection.to' is missing but a required field"},
      {{{"renameCollection", "a.e"}, {"to", BsonValue()}},
       40414,
       "Location40414",
       "BSON field 'renameCollection.to' is missing but a required field"},
      {{{"renameCollection", "a.e"}, {"to", 1}},
       14,
       "TypeMismatch",
       "BSON field 'renameCollection.to' is the wrong type 'int', expected type 'string'"},
      {{{"renameCollection", "a.e"}, {"to", "a.f"}, {"dropTarget", 1}},
       14,
       "TypeMismatch",
       "BSON field 'renameCollection.dropTarget' is the wrong type 'int', expected types '[bool, "
       "binData]'"},
      {{{"renameCollection", 1}, {"to", "a.f"}},
       2,
       "BadValue",
       "renameCollection requires a string source namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(morvalen_core::debug_string(c.body));
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }
}

TEST_F(AdminTest, SplitNs) {
  using P = std::pair<std::string, std::string>;
  // The cut is at the first dot, so the collection part may contain dots itself. A name with no
  // dot and a name that starts with one both give an empty database part.
  EXPECT_EQ(admin::split_ns("a.b.c"), (P{"a", "b.c"}));
  EXPECT_EQ(admin::split_ns("abc"), (P{"", "abc"}));
  EXPECT_EQ(admin::split_ns(".x"), (P{"", "x"}));
}

TEST_F(AdminTest, CollModCollectionAndIndex) {
  expect_error(run({{"collMod", "c"}}), 26, "NamespaceNotFound", "ns does not exist: test.c");
  expect_error(run({{"collMod", 3}}), 2, "BadValue", "collMod requires a string collection name");
  // The collection still does not exist, so getting 14 here and not 26 shows that the type of
  // viewOn is checked before the namespace is looked up.
  expect_error(run({{"collMod", "c"}, {"viewOn", 5}}), 14, "TypeMismatch",
               "BSON field 'collMod.viewOn' is the wrong type 'int', expected type 'string'");

  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}}}}});
  // viewOn is checked but never applied; the options subset goes to the store.
  EXPECT_EQ(ok({{"collmod", "c"}, {"viewOn", "other"}}), (BsonDocument{{"ok", 1.0}}));
  ok({{"collMod", "c"}, {"validator", BsonDocument{{"a", 1}}}, {"comment", "x"}});
  // Three collMod commands were refused above and two succeeded, so a count of 2 also shows that
  // refused commands do not reach the store's collMod. The assertion is fatal because the next
  // lines index into the list.
  ASSERT_EQ(store_->coll_mod_calls.size(), 2u);
  EXPECT_EQ(store_->coll_mod_calls[0], BsonDocument{});
  EXPECT_EQ(store_->coll_mod_calls[1], (BsonDocument{{"validator", BsonDocument{{"a", 1}}}}));

  // The index had no expiry before, so the old value is reported as null, not left out. The
  // command names the index inside the index field, and the store receives that name with only the
  // changed option.
  BsonDocument reply =
      ok({{"collMod", "c"}, {"index", BsonDocument{{"name", "a_1"}, {"expireAfterSeconds", 60}}}});
  EXPECT_EQ(reply, (BsonDocument{{"ok", 1.0},
                                 {"expireAfterSeconds_old", BsonValue()},
                                 {"expireAfterSeconds_new", 60}}));
  ASSERT_EQ(store_->index_option_calls.size(), 1u);
  EXPECT_EQ(store_->index_option_calls[0].first, "a_1");
  EXPECT_EQ(store_->index_option_calls[0].second, (BsonDocument{{"expireAfterSeconds", 60}}));

  // keyPattern matches numbers by value; duplicates block the conversion.
  store_->duplicate_groups = {BsonDocument{{"ids", BsonArray{1, 2}}}};
  reply =
      run({{"collMod", "c"},
           {"index", BsonDocument{{"keyPattern", BsonDocument{{"a", 1.0}}}, {"unique", true}}}});
  expect_error(reply, 359, "CannotConvertIndexToUnique",
               "Cannot convert index a_1 to unique: found duplicate values");
  // The duplicate groups the store reports are passed on in the error reply, so the user can see
  // which _id values stand in the way of the unique index.
  EXPECT_EQ(*reply.get("violations"), BsonValue(BsonArray{BsonDocument{{"ids", BsonArray{1, 2}}}}));
  store_->duplicate_groups.clear();
  // The same conversion succeeds once the duplicates are gone, and it sends prepareUnique: false
  // along with unique: true. Only the last recorded call is read, so earlier ones do not matter
  // here.
  ok({{"collMod", "c"},
      {"index", BsonDocument{{"keyPattern", BsonDocument{{"a", 1}}}, {"unique", true}}}});
  EXPECT_EQ(store_->index_option_calls.back().second,
            (BsonDocument{{"unique", true}, {"prepareUnique", false}}));

  // A name that matches nothing does not fall back to the key pattern.
  for (const auto& index : {BsonDocument{{"name", "zz"}, {"keyPattern", BsonDocument{{"a", 1}}}},
                            BsonDocument{{"keyPattern", BsonDocument{{"b", 1}}}}, BsonDocument{}}) {
    // The first case would match a_1 by its key pattern, but its name matches no index and the
    // name decides. An empty index document selects nothing and gives the same error.
    expect_error(run({{"collMod", "c"}, {"index", index}}), 27, "IndexNotFound",
                 "cannot find index for ns test.c");
  }
}

// ---------------------------------------------------------------------------
// Indexes.

TEST_F(AdminTest, CreateIndexesRepliesAndNote) {
  // The same body is sent twice. The first run creates the collection and counts from 0 to 2, for
  // _id_ and a_1. The second finds both in place, so the counts stay at 2 and the note is added.
  BsonDocument body{{"createIndexes", "c"},
                    {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}}}}};
  EXPECT_EQ(ok(body), (BsonDocument{{"createdCollectionAutomatically", true},
                                    {"numIndexesBefore", int32_t{0}},
                                    {"numIndexesAfter", int32_t{2}},
                                    {"ok", 1.0}}));
  EXPECT_EQ(ok(body), (BsonDocument{{"createdCollectionAutomatically", false},
                                    {"numIndexesBefore", int32_t{2}},
                                    {"numIndexesAfter", int32_t{2}},
                                    {"ok", 1.0},
                                    {"note", "all indexes already exist"}}));
  // An empty index list still creates the collection, which then has just its _id index: 0 before,
  // 1 after.
  EXPECT_EQ(ok({{"createIndexes", "d"}, {"indexes", BsonArray{}}}),
            (BsonDocument{{"createdCollectionAutomatically", true},
                          {"numIndexesBefore", int32_t{0}},
                          {"numIndexesAfter", int32_t{1}},
                          {"ok", 1.0}}));
  // The element 5 is not a document and is skipped without an error, while the specification after
  // it is still built, as the name b_-1 below shows.
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{5, BsonDocument{{"key", BsonDocument{{"b", -1}}}}}},
      {"commitQuorum", "majority"}});
  auto specs = *store_->list_indexes("test", "c");
  EXPECT_EQ(names(specs), (std::vector<std::string>{"_id_", "a_1", "b_-1"}));
}

TEST_F(AdminTest, CreateIndexesOptionsSentToStore) {
  ok({{"createIndexes", "c"},
      {"indexes",
       BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}},
                              {"unique", false},
                              {"sparse", 0},
                              {"hidden", BsonValue()},
                              {"background", true}},
                 BsonDocument{{"key", BsonDocument{{"b", 1}}}, {"name", "bee"}, {"unique", true}},
                 BsonDocument{{"key", BsonDocument{{"$**", 1}}},
                              {"wildcardProjection", BsonDocument{{"a", 1}}}},
                 BsonDocument{{"key", BsonDocument{{"p", 1}}},
                              {"partialFilterExpression",
                               BsonDocument{{"p", BsonDocument{{"$gt", 5}}}}}}}}});
  auto specs = *store_->list_indexes("test", "c");
  // Five specifications are the _id index followed by the four requested ones in the order sent;
  // the checks below rely on these positions.
  ASSERT_EQ(specs.size(), 5u);
  // Options whose value is false, 0 or null are dropped before the specification reaches the
  // store, while background: true stays. The name a_1 and v are filled in.
  EXPECT_EQ(specs[1], (BsonDocument{{"v", int32_t{2}},
                                    {"key", BsonDocument{{"a", 1}}},
                                    {"name", "a_1"},
                                    {"background", true}}));
  EXPECT_EQ(
      specs[2],
      (BsonDocument{
          {"v", int32_t{2}}, {"key", BsonDocument{{"b", 1}}}, {"name", "bee"}, {"unique", true}}));
  EXPECT_EQ(specs[3].get("name")->as_string(), "$**_1");
}

TEST_F(AdminTest, CreateIndexesRefusals) {
  // Wraps one index specification in a complete command, so the rows below show only the part that
  // is wrong.
  auto one = [](BsonDocument spec) {
    return BsonDocument{{"createIndexes", "c"}, {"indexes", BsonArray{std::move(spec)}}};
  };
  const BsonDocument a1{{"a", 1}};
  const std::string wc_prefix =
      "Error in specification { key: Document({\"a\": Int32(1)}), wildcardProjection: ";
  // The name with a NUL is built with an explicit length of 3, since the literal alone would end
  // at the NUL. The two wildcardProjection rows use the same non-wildcard key: {a: 1} is refused
  // because of the key, but {} because it is empty, so emptiness is checked first.
  const std::vector<ErrorCase> cases = {
      {{{"createIndexes", "c"}},
       40414,
       "IDLFailedToParse",
       "BSON field 'createIndexes.indexes' is missing but a required field"},
      {{{"createIndexes", "c"}, {"indexes", 1}},
       14,
       "TypeMismatch",
       "BSON field 'createIndexes.indexes' is the wrong type 'int', expected type 'array'"},
      {{{"createIndexes", 1}, {"indexes", BsonArray{}}},
       2,
       "BadValue",
       "createIndexes command requires a string collection name"},
      {one({{"key", a1}, {"name", "x"}, {"foo", 1}}), 40415, "Location40415",
       "Error in specification Document({\"key\": Document({\"a\": Int32(1)}), \"name\": "
       "String(\"x\"), \"foo\": Int32(1)}): the field 'foo' is an unknown field"},
      {one({{"key", a1}, {"name", std::string("a\0b", 3)}}), 73, "InvalidNamespace",
       "Invalid index name: names cannot contain a NUL ('\\0') byte."},
      {one({{"key", a1},
            {"partialFilterExpression", BsonDocument{{"a", BsonDocument{{"$foo", 1}}}}}}),
       2, "BadValue",
       "Error in specification, partialFilterExpression is invalid: unknown operator $foo"},
      {one({{"key", a1}, {"wildcardProjection", BsonDocument{{"a", 1}}}}), 67, "CannotCreateIndex",
       wc_prefix + "Document({\"a\": Int32(1)}) } :: caused by :: wildcardProjection is only "
                   "allowed on wildcard indexes"},
      {one({{"key", a1}, {"wildcardProjection", BsonDocument{}}}), 67, "CannotCreateIndex",
       wc_prefix + "Document({}) } :: caused by :: wildcardProjection must be a non-empty object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(morvalen_core::debug_string(c.body));
    expect_error(run(c.body), c.code, c.code_name, c.errmsg);
  }

  // Only the end of this message is compared, so its beginning may change without breaking the
  // test.
  BsonDocument reply = run(one({{"key", a1}, {"name", BsonValue()}}));
  ASSERT_TRUE(reply.contains("code"));
  EXPECT_EQ(reply.get("code")->as_int32(), 14);
  EXPECT_TRUE(reply.get("errmsg")->as_string().ends_with("must be a string, but got null"))
      << reply.get("errmsg")->as_string();

  // "majority" and numbers of either integer width are accepted as a quorum; another string is
  // taken as the name of a write concern mode and refused. The empty index list keeps the quorum
  // the only thing that varies.
  for (const BsonValue& quorum : {BsonValue("majority"), BsonValue(1), BsonValue(int64_t{3})}) {
    ok({{"createIndexes", "q"}, {"indexes", BsonArray{}}, {"commitQuorum", quorum}});
  }
  expect_error(run({{"createIndexes", "q"}, {"indexes", BsonArray{}}, {"commitQuorum", "two"}}), 79,
               "UnknownReplWriteConcern",
               "No write concern mode named 'two' found in replica set configuration");
}

TEST_F(AdminTest, DefaultIndexNameAndPartialFilters) {
  // Each field gives its name and its direction, joined by underscores. Numbers are cut toward
  // zero, so 1.9 gives a_1 and -2.5 gives a_-2. A true value is written as 1, a string such as
  // 2dsphere as it stands, and an empty key gives an empty name.
  const std::vector<std::pair<BsonDocument, std::string>> names = {
      {{{"a", 1}, {"b", -1}}, "a_1_b_-1"},
      {{{"loc", "2dsphere"}}, "loc_2dsphere"},
      {{{"a", 1.9}}, "a_1"},
      {{{"a", -2.5}}, "a_-2"},
      {{{"a", true}}, "a_1"},
      {{{"a", int64_t{5}}}, "a_5"},
      {{}, ""},
  };
  for (const auto& [key, name] : names) EXPECT_EQ(admin::default_index_name(key), name);

  using Opt = std::optional<std::string>;
  // nullopt means that the filter has no objection; otherwise the reason is returned. The check
  // goes into the branches of $or, $and and $nor, so $bad is found inside a $nor. $where and $near
  // pass, because only unknown operators and malformed clauses are reported.
  const std::vector<std::pair<BsonDocument, Opt>> filters = {
      {{{"a", BsonDocument{{"$gt", 5}}}}, std::nullopt},
      {{}, std::nullopt},
      {{{"$where", "x"}}, std::nullopt},
      {{{"a", BsonDocument{{"$foo", 1}}}}, "unknown operator $foo"},
      {{{"$or", 1}}, "$or must be an array"},
      {{{"$and", BsonArray{1}}}, "$and elements must be documents"},
      {{{"$nor", BsonArray{BsonDocument{{"$bad", 1}}}}}, "unknown top-level operator $bad"},
      {{{"$or", BsonArray{BsonDocument{{"b", BsonDocument{{"$near", 1}, {"x", 1}}}}}}},
       std::nullopt},
  };
  for (const auto& [filter, reason] : filters) {
    EXPECT_EQ(admin::invalid_partial_filter(filter), reason) << morvalen_core::debug_string(filter);
  }
}

TEST_F(AdminTest, ListIndexes) {
  expect_error(run({{"listIndexes", "c"}}), 26, "NamespaceNotFound", "ns does not exist: test.c");
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}}}}});
  BsonDocument reply = ok({{"listIndexes", "c"}});
  EXPECT_EQ(reply.get("cursor")->as_document().get("ns")->as_string(), "test.c");
  EXPECT_EQ(cursor_id(reply), 0);
  EXPECT_EQ(names(first_batch(reply)), (std::vector<std::string>{"_id_", "a_1"}));

  // A batch size of 0 is valid: it returns no index yet but leaves a cursor open, hence the id
  // other than 0. Only a negative size is refused.
  reply = ok({{"listIndexes", "c"}, {"cursor", BsonDocument{{"batchSize", 0}}}});
  EXPECT_TRUE(first_batch(reply).empty());
  EXPECT_NE(cursor_id(reply), 0);
  expect_error(run({{"listIndexes", "c"}, {"cursor", BsonDocument{{"batchSize", -1}}}}), 2,
               "BadValue", "BSON field 'batchSize' value must be >= 0, actual value -1");
  expect_error(run({{"listIndexes", "c"}, {"cursor", 1}}), 14, "TypeMismatch",
               "cursor field must be missing or an object");
  expect_error(run({{"listIndexes", 1}}), 2, "BadValue",
               "listIndexes command requires a string collection name");

  ok({{"create", "k"},
      {"clusteredIndex",
       BsonDocument{{"key", BsonDocument{{"_id", 1}}}, {"unique", true}, {"name", "cl"}}}});
  ok({{"createIndexes", "k"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"b", 1}}}}}}});
  // There are two entries, not three: the clustered index takes the place of _id_ in the listing,
  // with the name "cl" given at create and the extra field clustered: true.
  auto batch = first_batch(ok({{"listIndexes", "k"}}));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], (BsonDocument{{"v", int32_t{2}},
                                    {"key", BsonDocument{{"_id", 1}}},
                                    {"name", "cl"},
                                    {"unique", true},
                                    {"clustered", true}}));
  EXPECT_EQ(batch[1].get("name")->as_string(), "b_1");
  // An unreadable options record leaves the listing as the store gave it.
  store_->options_fail = true;
  EXPECT_EQ(names(first_batch(ok({{"listIndexes", "k"}}))),
            (std::vector<std::string>{"_id_", "b_1"}));
}

TEST_F(AdminTest, DropIndexes) {
  // Together with _id_ this makes four indexes, the number the first successful drop reports. The
  // key of b is deliberately the double 1.0, so that the int 1 used further down does not match
  // it.
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}},
                            BsonDocument{{"key", BsonDocument{{"b", 1.0}}}},
                            BsonDocument{{"key", BsonDocument{{"x", 1}, {"y", 1}}}}}}});
  // The accepted types named in the message differ by case: an array is told that only a string is
  // expected, while null is told string or object. A missing index field gets a third error.
  expect_error(run({{"dropIndexes", "c"}, {"index", BsonArray{"a_1"}}}), 14, "TypeMismatch",
               "BSON field 'dropIndexes.index' is the wrong type 'array', expected types "
               "'[string]'");
  expect_error(run({{"dropIndexes", "c"}, {"index", BsonValue()}}), 14, "TypeMismatch",
               "BSON field 'dropIndexes.index' is the wrong type 'null', expected types "
               "'[string, object]'");
  expect_error(run({{"dropIndexes", "c"}}), 2, "BadValue",
               "dropIndexes requires an index name or '*'");
  expect_error(run({{"dropIndexes", "c"}, {"index", "zz"}}), 27, "IndexNotFound",
               "index not found with name [zz]");
  // The _id index is listed but never dropped, by name or by key.
  expect_error(run({{"dropIndexes", "c"}, {"index", "_id_"}}), 72, "InvalidOptions",
               "cannot drop _id index");
  expect_error(run({{"dropIndexes", "c"}, {"index", BsonDocument{{"_id", 1}}}}), 72,
               "InvalidOptions", "cannot drop _id index");
  EXPECT_EQ(names(*store_->list_indexes("test", "c"))[0], "_id_");
  // Keys compare with their types, field order aside.
  BsonDocument reply = run({{"dropIndexes", "c"}, {"index", BsonDocument{{"b", 1}}}});
  // The index on b was created with the double 1.0, so the int 1 finds nothing. The next command
  // finds x and y in reversed order, because only the order of the fields is ignored.
  EXPECT_EQ(reply.get("code")->as_int32(), 27) << morvalen_core::debug_string(reply);
  EXPECT_TRUE(reply.get("errmsg")->as_string().starts_with("can't find index with key: "));
  EXPECT_EQ(ok({{"dropIndexes", "c"}, {"index", BsonDocument{{"y", 1}, {"x", 1}}}}),
            (BsonDocument{{"nIndexesWas", int32_t{4}}, {"ok", 1.0}}));
  ok({{"dropIndexes", "c"}, {"index", BsonDocument{{"a", 1}}}});
  EXPECT_EQ(names(*store_->list_indexes("test", "c")), (std::vector<std::string>{"_id_", "b_1"}));
  // nIndexesWas is the count before the drop: _id_ and b_1 are left at this point. The star
  // removes b_1 and keeps _id_.
  EXPECT_EQ(ok({{"dropIndexes", "c"}, {"index", "*"}}),
            (BsonDocument{{"nIndexesWas", int32_t{2}}, {"ok", 1.0}}));
  EXPECT_EQ(names(*store_->list_indexes("test", "c")), (std::vector<std::string>{"_id_"}));
}

TEST_F(AdminTest, SearchIndexCommandsRefused) {
  for (std::string_view name : {"createSearchIndexes", "updateSearchIndex", "dropSearchIndex"}) {
    BsonDocument reply = run({{std::string(name), "c"}});
    EXPECT_EQ(reply.get("code")->as_int32(), 115) << name;
    EXPECT_EQ(reply.get("codeName")->as_string(), "CommandNotSupported");
  }
}

// ---------------------------------------------------------------------------
// Catalog listings and validate.

TEST_F(AdminTest, ListCollectionsEntries) {
  BsonDocument reply = ok({{"listCollections", 1}});
  EXPECT_EQ(reply, (BsonDocument{{"cursor", BsonDocument{{"id", int64_t{0}},
                                                         {"ns", "test.$cmd.listCollections"},
                                                         {"firstBatch", BsonArray{}}}},
                                 {"ok", 1.0}}));
  // Created directly on the store so that the options record holds a uuid field and an int64 size.
  // In the listing the uuid must not appear among the options, and the size is expected as an
  // int32.
  ASSERT_TRUE(store_->create_collection_with_options(
      "test", "cap", BsonDocument{{"capped", true}, {"size", int64_t{4096}}, {"uuid", "x"}}));
  ok({{"create", "v"},
      {"viewOn", "cap"},
      {"pipeline", BsonArray{BsonDocument{{"$match", BsonDocument{}}}}}});
  auto batch = first_batch(ok({{"listCollections", 1}}));
  ASSERT_EQ(batch.size(), 2u);
  // The id the store is expected to report for both collections: sixteen bytes of value 1, listed
  // as binary subtype 4. It has nothing to do with the "x" in the options record.
  const std::string uuid(16, '\x01');
  EXPECT_EQ(
      batch[0],
      (BsonDocument{{"name", "cap"},
                    {"type", "collection"},
                    {"options", BsonDocument{{"capped", true}, {"size", int32_t{4096}}}},
                    {"info", BsonDocument{{"readOnly", false}, {"uuid", BsonBinary{4, uuid}}}},
                    {"idIndex", BsonDocument{{"v", int32_t{2}},
                                             {"key", BsonDocument{{"_id", 1}}},
                                             {"name", "_id_"},
                                             {"ns", "test.cap"}}}}));
  // A view differs from a collection in three ways: its type, readOnly: true, and the missing
  // idIndex. The stored viewPipeline is listed as pipeline again.
  EXPECT_EQ(batch[1],
            (BsonDocument{
                {"name", "v"},
                {"type", "view"},
                {"options",
                 BsonDocument{{"viewOn", "cap"},
                              {"pipeline", BsonArray{BsonDocument{{"$match", BsonDocument{}}}}}}},
                {"info", BsonDocument{{"readOnly", true}, {"uuid", BsonBinary{4, uuid}}}}}));
}

TEST_F(AdminTest, ListCollectionsFiltersNameOnlyAndBatches) {
  ok({{"create", "a"}});
  ok({{"create", "b"}, {"capped", true}, {"size", 100}});
  ok({{"create", "v"}, {"viewOn", "a"}});
  EXPECT_EQ(
      names(first_batch(ok({{"listCollections", 1}, {"filter", BsonDocument{{"name", "a"}}}}))),
      (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(first_batch(
                ok({{"listCollections", 1}, {"filter", BsonDocument{{"options.capped", true}}}}))),
            (std::vector<std::string>{"b"}));
  // The filter runs on the full entry before nameOnly cuts it down: info.readOnly decides the
  // match although info is not in the result. The view is read-only and so drops out.
  auto batch = first_batch(ok({{"listCollections", 1},
                               {"nameOnly", true},
                               {"filter", BsonDocument{{"info.readOnly", false}}}}));
  EXPECT_EQ(batch, (std::vector<BsonDocument>{{{"name", "a"}, {"type", "collection"}},
                                              {{"name", "b"}, {"type", "collection"}}}));
  // 1 is not a boolean: full entries.
  EXPECT_TRUE(first_batch(ok({{"listCollections", 1}, {"nameOnly", 1}}))[0].contains("options"));
  // A clause the query core cannot evaluate drops the entry.
  EXPECT_TRUE(
      first_batch(ok({{"listCollections", 1}, {"filter", BsonDocument{{"$or", 1}}}})).empty());

  // Three collections exist, so a batch of 1 leaves two for the getMore below.
  BsonDocument reply = ok({{"listCollections", 1}, {"cursor", BsonDocument{{"batchSize", 1}}}});
  EXPECT_EQ(first_batch(reply).size(), 1u);
  const int64_t id = cursor_id(reply);
  ASSERT_NE(id, 0);
  reply = ok({{"getMore", id}, {"collection", "$cmd.listCollections"}});
  // The documents of the getMore are read from the context's pending batch here, not from the
  // reply. The assertion comes first because the next line dereferences the optional.
  ASSERT_TRUE(ctx_.pending.has_value());
  EXPECT_EQ(ctx_.pending->docs.size(), 2u);

  expect_error(run({{"listCollections", 1}, {"filter", 1}}), 14, "TypeMismatch",
               "BSON field 'listCollections.filter' is the wrong type 'int', expected type "
               "'object'");
  expect_error(run({{"listCollections", 1}, {"cursor", BsonDocument{{"batchSize", "x"}}}}), 14,
               "TypeMismatch",
               "BSON field 'listCollections.cursor.batchSize' is the wrong type 'string', expected "
               "types '[decimal, int, double, long]'");
  // Kept for last, because the listings above need the registry. Even a plain listing fails
  // without one.
  ctx_.cursors.reset();
  expect_error(run({{"listCollections", 1}}), 1, "InternalError", "cursor registry not configured");
}

TEST_F(AdminTest, ListDatabases) {
  insert("a", "x", {{{"_id", 1}}});
  insert("b", "y", {{{"_id", 1}}, {{"_id", 2}}});
  ASSERT_TRUE(store_->create_collection("e", "z"));
  // With nameOnly, the size and empty fields are left out, and totalSize is 0 although two of the
  // databases hold data.
  EXPECT_EQ(ok({{"listDatabases", 1}, {"nameOnly", true}}),
            (BsonDocument{
                {"databases", BsonArray{BsonDocument{{"name", "a"}}, BsonDocument{{"name", "b"}},
                                        BsonDocument{{"name", "e"}}}},
                {"totalSize", int64_t{0}},
                {"ok", 1.0}}));
  // The sizes are read from the store rather than written as numbers, so the test does not depend
  // on how long an encoded document is. Database "e" has a collection but no documents, so it is
  // listed with size 0 and empty: true.
  const auto size_a = static_cast<int64_t>(*store_->collection_data_size("a", "x"));
  const auto size_b = static_cast<int64_t>(*store_->collection_data_size("b", "y"));
  BsonDocument reply = ok({{"listDatabases", 1}});
  EXPECT_EQ(*reply.get("databases"),
            BsonValue(BsonArray{
                BsonDocument{{"name", "a"}, {"sizeOnDisk", size_a}, {"empty", false}},
                BsonDocument{{"name", "b"}, {"sizeOnDisk", size_b}, {"empty", false}},
                BsonDocument{{"name", "e"}, {"sizeOnDisk", int64_t{0}}, {"empty", true}}}));
  EXPECT_EQ(*reply.get("totalSize"), BsonValue(size_a + size_b));
  // The filter narrows the list to one database, but totalSize still adds up all of them.
  reply = ok({{"listDatabases", 1}, {"filter", BsonDocument{{"name", "a"}}}});
  EXPECT_EQ(reply.get("databases")->as_array().size(), 1u);
  EXPECT_EQ(*reply.get("totalSize"), BsonValue(size_a + size_b));
}

TEST_F(AdminTest, ValidateCountsRecordsAndIndexEntries) {
  std::vector<BsonDocument> docs;
  // Each document has the field a, so a consistent a_1 has exactly as many entries as _id_: ten
  // each.
  for (int i = 0; i < 10; ++i) docs.push_back({{"_id", i}, {"a", i}});
  insert("test", "c", docs);
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}}}}});
  BsonDocument reply = ok({{"validate", "c"}, {"background", true}});
  EXPECT_EQ(reply, (BsonDocument{
                       {"ns", "test.c"},
                       {"nInvalidDocuments", int64_t{0}},
                       {"nNonCompliantDocuments", int64_t{0}},
                       {"nrecords", int64_t{10}},
                       {"nIndexes", int32_t{2}},
                       {"keysPerIndex", BsonDocument{{"_id_", int64_t{10}}, {"a_1", int64_t{10}}}},
                       {"indexDetails", BsonDocument{{"_id_", BsonDocument{{"valid", true}}},
                                                     {"a_1", BsonDocument{{"valid", true}}}}},
                       {"valid", true},
                       {"repaired", false},
                       {"warnings", BsonArray{}},
                       {"errors", BsonArray{}},
                       {"extraIndexEntries", BsonArray{}},
                       {"missingIndexEntries", BsonArray{}},
                       {"corruptRecords", BsonArray{}},
                       {"ok", 1.0}}));

  expect_error(run({{"validate", "zz"}}), 26, "NamespaceNotFound",
               "Collection 'test.zz' does not exist to validate.");
  // A name of the wrong type gives 14 here, where create, drop and listIndexes answer 2.
  expect_error(run({{"validate", 5}}), 14, "TypeMismatch", "validate requires a collection name");
  expect_error(run({{"validate", "c"}, {"full", true}, {"background", true}}), 72, "InvalidOptions",
               "Running the validate command with both { background: true } and { full: true } "
               "is not supported.");
}

TEST_F(AdminTest, ValidateFindsInconsistentIndexes) {
  // Neither document has the field b, so the sparse index b_1 may rightly leave both out.
  insert("test", "c", {{{"_id", 1}, {"a", 1}}, {{"_id", 2}, {"a", 2}}});
  ok({{"createIndexes", "c"},
      {"indexes", BsonArray{BsonDocument{{"key", BsonDocument{{"a", 1}}}},
                            BsonDocument{{"key", BsonDocument{{"b", 1}}}, {"sparse", true}}}}});
  // A sparse index may leave documents out without being wrong.
  store_->index_missing_first = "b_1";
  EXPECT_EQ(*ok({{"validate", "c"}}).get("valid"), BsonValue(true));

  // The same fault on an index that is not sparse is an error: two documents but one key in a_1,
  // so one entry is reported missing.
  store_->index_missing_first = "a_1";
  BsonDocument reply = ok({{"validate", "c"}});
  EXPECT_EQ(*reply.get("valid"), BsonValue(false));
  EXPECT_EQ(*reply.get("missingIndexEntries"),
            BsonValue(BsonArray{BsonDocument{{"indexName", "a_1"}, {"count", int64_t{1}}}}));
  EXPECT_EQ(*reply.get("keysPerIndex")->as_document().get("a_1"), BsonValue(int64_t{1}));
  EXPECT_EQ(*reply.get("indexDetails")->as_document().get("a_1"),
            BsonValue(BsonDocument{{"valid", false}}));
  EXPECT_FALSE(reply.get("errors")->as_array().empty());

  // The first fault is cleared before the second is set, so that the extra entry in _id_ alone
  // makes the result invalid.
  store_->index_missing_first.clear();
  store_->index_with_extra_entry = "_id_";
  reply = ok({{"validate", "c"}});
  EXPECT_EQ(*reply.get("valid"), BsonValue(false));
  EXPECT_EQ(*reply.get("extraIndexEntries"),
            BsonValue(BsonArray{BsonDocument{{"indexName", "_id_"}, {"count", int64_t{1}}}}));
}

TEST_F(AdminTest, NoStorage) {
  // Only the context loses its storage. The bodies are well formed and name collections that do
  // not exist, so the same internal error for all five shows that the missing storage is reported
  // before any namespace error.
  ctx_.storage.reset();
  for (const auto& body : {BsonDocument{{"create", "c"}}, BsonDocument{{"drop", "c"}},
                           BsonDocument{{"listDatabases", 1}}, BsonDocument{{"validate", "c"}},
                           BsonDocument{{"listIndexes", "c"}}}) {
    expect_error(run(body), 1, "InternalError", "storage backend not configured");
  }
}

}  // namespace
}  // namespace morvalen_commands
