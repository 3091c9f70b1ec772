// Aggregation and administration through dispatch over the real store: the
// aggregate spine and its refusals, collection and index administration,
// catalog listings and explain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

// Sends commands through the base fixture's run and checks both the reply and, where a reply alone
// proves little, the state read back through adapter_.
class RealStoreAdminTest : public RealStoreTest {
 protected:
  // Keeps the order of the documents, so comparisons with the result also check the order of a
  // listing. Each document must have a string name.
  static std::vector<std::string> names(const std::vector<BsonDocument>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.get("name")->as_string());
    return out;
  }
  // Returns a reference into d, so d has to outlive the result. When the field is missing or no
  // document, a failure is recorded and an empty document is returned; that one is static because
  // a reference to a local would dangle.
  static const BsonDocument& sub(const BsonDocument& d, std::string_view field) {
    const BsonValue* v = d.get(field);
    EXPECT_TRUE(v && v->is_document()) << field << " in " << shape(d);
    static const BsonDocument empty;
    return v && v->is_document() ? v->as_document() : empty;
  }
};

// ---------------------------------------------------------------------------
// The aggregate command.

TEST_F(RealStoreAdminTest, DocumentsOnTheDatabaseNamespace) {
  // The value 1 names no collection: the documents come from the pipeline itself, and the cursor's
  // ns is the $cmd.aggregate form. Everything fits in the first batch, so the cursor id is 0.
  BsonDocument reply =
      run("{aggregate: 1, pipeline: [{$documents: [{x: 1}, {x: 2}]}], cursor: {}}");
  EXPECT_EQ(shape(reply),
            shape(BsonDocument{{"cursor", BsonDocument{{"firstBatch", val("[{x: 1}, {x: 2}]")},
                                                       {"id", int64_t{0}},
                                                       {"ns", "test.$cmd.aggregate"}}},
                               {"ok", 1.0}}));
}

TEST_F(RealStoreAdminTest, PipelineOverStoredDocuments) {
  seed_range("c", 10, 3);
  // The $match leaves ids 0 to 8 out of ten, nine documents that fall into three groups of three.
  // Without it the tenth would make one group larger.
  BsonDocument reply = run(
      "{aggregate: 'c', pipeline: [{$match: {_id: {$lt: 9}}}, {$group: {_id: '$v', n: {$sum: 1}}},"
      " {$sort: {_id: -1}}], cursor: {}}");
  expect_ok(reply);
  EXPECT_EQ(sub(reply, "cursor").get("ns")->as_string(), "test.c");
  EXPECT_EQ(shape(array_of(batch(reply))),
            shape(val("[{_id: 2, n: 3}, {_id: 1, n: 3}, {_id: 0, n: 3}]")));

  // A batch larger than the first one continues through getMore.
  seed_range("big", 150);
  // Sorted downwards, the first 100 of 150 documents are ids 149 to 50. The getMore sets no batch
  // size and returns the other 50, ending at id 0, after which the cursor id is 0.
  reply = run("{aggregate: 'big', pipeline: [{$sort: {_id: -1}}], cursor: {batchSize: 100}}");
  ASSERT_EQ(batch(reply).size(), 100u);
  EXPECT_EQ(*batch(reply).front().get("_id"), BsonValue(149));
  BsonDocument more = run(BsonDocument{{"getMore", cursor_id(reply)}, {"collection", "big"}});
  ASSERT_EQ(batch(more).size(), 50u);
  EXPECT_EQ(*batch(more).back().get("_id"), BsonValue(0));
  EXPECT_EQ(cursor_id(more), 0);
}

TEST_F(RealStoreAdminTest, AggregateRefusals) {
  // The collection exists and has documents, so no refusal below can be put down to a missing
  // namespace.
  seed_range("c", 3);
  // The rows fail for different reasons: an unknown stage, a stage in the wrong place, an unknown
  // expression, a constant division by zero reported while optimizing, and a stage argument that
  // is not an integer.
  const ErrorCase cases[] = {
      {"{aggregate: 'c', pipeline: [{$foo: 1}], cursor: {}}", 40324, "Location40324",
       "Unrecognized pipeline stage name: '$foo'"},
      {"{aggregate: 'c', pipeline: [{$out: 'x'}, {$match: {}}], cursor: {}}", 40601,
       "Location40601", "$out can only be the final stage in the pipeline"},
      {"{aggregate: 'c', pipeline: [{$group: {_id: {$foo: 1}}}], cursor: {}}", 168,
       "InvalidPipelineOperator", "Unrecognized expression '$foo'"},
      {"{aggregate: 'c', pipeline: [{$project: {x: {$divide: [1, 0]}}}], cursor: {}}", 2,
       "BadValue", "Failed to optimize pipeline :: caused by :: can't $divide by zero"},
      {"{aggregate: 'c', pipeline: [{$limit: 1.5}], cursor: {}}", 5107201, "Location5107201",
       "invalid argument to $limit stage: Expected an integer: $limit: 1.5"},
  };
  expect_errors(cases);
}

// ---------------------------------------------------------------------------
// Collections and the catalog.

TEST_F(RealStoreAdminTest, CreateAndRefuseExisting) {
  EXPECT_EQ(shape(run("{create: 'c'}")), shape(BsonDocument{{"ok", 1.0}}));
  expect_error(run("{create: 'c'}"), 48, "NamespaceExists", "a collection 'test.c' already exists");
  expect_ok(run("{create: 'cap', capped: true, size: 4096}"));
  // Asks the adapter rather than trusting the ok reply, so the capped option must have reached the
  // store.
  EXPECT_TRUE(*adapter_->collection_is_capped(db_, "cap"));
  expect_ok(run("{create: 'v', viewOn: 'c', pipeline: [{$match: {a: 1}}]}"));
  const ErrorCase cases[] = {
      {"{create: 'x', capped: true}", 72, "InvalidOptions",
       "the 'size' field is required when 'capped' is true"},
      {"{create: 5}", 2, "BadValue", "create command requires a string collection name"},
      {"{create: 'x', foo: 1}", 40415, "Location40415",
       "BSON field 'create.foo' is an unknown field"},
  };
  expect_errors(cases);
  // Two of the refused commands name x, and neither may leave a collection behind.
  EXPECT_FALSE(*adapter_->collection_exists(db_, "x"));
}

TEST_F(RealStoreAdminTest, ListCollections) {
  // An empty database still answers with a full cursor document: id 0 and an empty first batch.
  EXPECT_EQ(shape(run("{listCollections: 1}")),
            shape(BsonDocument{{"cursor", BsonDocument{{"id", int64_t{0}},
                                                       {"ns", "test.$cmd.listCollections"},
                                                       {"firstBatch", BsonArray{}}}},
                               {"ok", 1.0}}));
  expect_ok(run("{create: 'a'}"));
  expect_ok(run("{create: 'b', capped: true, size: 100}"));
  expect_ok(run("{create: 'v', viewOn: 'a'}"));
  auto entries = batch(run("{listCollections: 1}"));
  // Asserted because entries are picked by position below: 1 is the capped collection b and 2 is
  // the view v.
  ASSERT_EQ(names(entries), (std::vector<std::string>{"a", "b", "v"}));
  const BsonDocument& b = entries[1];
  EXPECT_EQ(shape(sub(b, "options")), shape(doc("{capped: true, size: 100}")));
  EXPECT_EQ(b.get("type")->as_string(), "collection");
  const BsonValue* uuid = sub(b, "info").get("uuid");
  // The uuid's value is not compared, just its form: BSON binary of subtype 4, which marks a UUID,
  // with 16 bytes.
  ASSERT_TRUE(uuid && uuid->type() == morvalen_core::BsonType::kBinary);
  EXPECT_EQ(uuid->as_binary().subtype, 4);
  EXPECT_EQ(uuid->as_binary().bytes.size(), 16u);
  // The idIndex entry carries an ns field, which the listIndexes entries checked further down do
  // not have.
  EXPECT_EQ(shape(sub(b, "idIndex")),
            shape(doc("{v: 2, key: {_id: 1}, name: '_id_', ns: 'test.b'}")));
  EXPECT_EQ(entries[2].get("type")->as_string(), "view");
  EXPECT_EQ(*sub(entries[2], "info").get("readOnly"), BsonValue(true));

  // The dotted path reaches into the options of each entry; a and v were created without capped
  // and do not match.
  EXPECT_EQ(names(batch(run("{listCollections: 1, filter: {'options.capped': true}}"))),
            (std::vector<std::string>{"b"}));
  // The type filter leaves out the view, and nameOnly cuts each entry down to its name and type.
  EXPECT_EQ(shape(array_of(
                batch(run("{listCollections: 1, nameOnly: true, filter: {type: 'collection'}}")))),
            shape(val("[{name: 'a', type: 'collection'}, {name: 'b', type: 'collection'}]")));
}

// The store lists "local" too: the oplog lives there.
TEST_F(RealStoreAdminTest, ListDatabases) {
  seed_range("c", 3);
  // Created without documents, so that e is listed with size 0 and empty set to true.
  ASSERT_TRUE(adapter_->create_collection("e", "z"));
  // With nameOnly no sizes are given for the databases, and totalSize is 0 even though test holds
  // documents.
  EXPECT_EQ(shape(run("{listDatabases: 1, nameOnly: true}")),
            shape(BsonDocument{{"databases", val("[{name: 'e'}, {name: 'local'}, {name: 'test'}]")},
                               {"totalSize", int64_t{0}},
                               {"ok", 1.0}}));
  BsonDocument reply = run("{listDatabases: 1}");
  expect_ok(reply);
  // This refers into reply, which is assigned again further down, so dbs must not be read after
  // that point.
  const BsonArray& dbs = reply.get("databases")->as_array();
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(shape(dbs[0]), shape(val("{name: 'e', sizeOnDisk: 0L, empty: true}")));
  // The size of the database can be compared with that of c because c is the one collection in it.
  const auto size = static_cast<int64_t>(*adapter_->collection_data_size(db_, "c"));
  EXPECT_GT(size, 0);
  EXPECT_EQ(
      shape(dbs[2]),
      shape(BsonValue(BsonDocument{{"name", "test"}, {"sizeOnDisk", size}, {"empty", false}})));
  // Summed from the reply instead of written as a number, since the total also takes in the size
  // of local, which the test does not set.
  int64_t total = 0;
  for (const auto& d : dbs) total += d.as_document().get("sizeOnDisk")->as_int64();
  EXPECT_EQ(*reply.get("totalSize"), BsonValue(total));
  // A filter narrows the listing but not the total.
  reply = run("{listDatabases: 1, filter: {name: 'test'}}");
  ASSERT_EQ(reply.get("databases")->as_array().size(), 1u);
  EXPECT_EQ(*reply.get("totalSize"), BsonValue(total));
}

TEST_F(RealStoreAdminTest, CollModValidatorIsStored) {
  // Has to run before the create below, while c does not exist yet.
  expect_error(run("{collMod: 'c'}"), 26, "NamespaceNotFound", "ns does not exist: test.c");
  expect_ok(run("{create: 'c'}"));
  EXPECT_EQ(shape(run("{collMod: 'c', validator: {a: {$gt: 5}}}")),
            shape(BsonDocument{{"ok", 1.0}}));
  // The validator is read back twice, from the adapter's options and through listCollections, and
  // both must show what collMod was given.
  auto options = adapter_->get_collection_options(db_, "c");
  ASSERT_TRUE(options);
  EXPECT_EQ(shape(sub(*options, "validator")), shape(doc("{a: {$gt: 5}}")));
  auto listed = batch(run("{listCollections: 1, filter: {name: 'c'}}"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(shape(sub(sub(listed[0], "options"), "validator")), shape(doc("{a: {$gt: 5}}")));
}

TEST_F(RealStoreAdminTest, ListIndexesOfAStoredCollection) {
  expect_error(run("{listIndexes: 'c'}"), 26, "NamespaceNotFound", "ns does not exist: test.c");
  // The collection is not created explicitly; after this call listIndexes finds it, with _id_
  // listed ahead of the new index.
  add_index("c", "a_1", "{a: 1}");
  BsonDocument reply = run("{listIndexes: 'c'}");
  expect_ok(reply);
  EXPECT_EQ(sub(reply, "cursor").get("ns")->as_string(), "test.c");
  EXPECT_EQ(names(batch(reply)), (std::vector<std::string>{"_id_", "a_1"}));
  EXPECT_EQ(shape(batch(reply)[1]), shape(doc("{v: 2, key: {a: 1}, name: 'a_1'}")));
}

// ---------------------------------------------------------------------------
// explain.

TEST_F(RealStoreAdminTest, ExplainIndexedFindIsFetchOverIxscan) {
  add_index("c", "a_1", "{a: 1}");
  std::vector<BsonDocument> docs;
  // Ids 0 to 2 get a = 1 and the other seven get a = 2, which is where the counts of 3 below come
  // from.
  for (int i = 0; i < 10; ++i) docs.push_back({{"_id", i}, {"a", i < 3 ? 1 : 2}});
  seed("c", docs);

  BsonDocument reply = run("{explain: {find: 'c', filter: {a: 1}}}");
  expect_ok(reply);
  std::vector<std::string> keys;
  // Collected in reply order, so the comparison also fixes the order of the top level fields.
  for (const auto& [k, v] : reply) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"queryPlanner", "executionStats", "command",
                                            "serverInfo", "ok"}));
  const BsonDocument& qp = sub(reply, "queryPlanner");
  EXPECT_EQ(qp.get("namespace")->as_string(), "test.c");
  const BsonDocument& plan = sub(qp, "winningPlan");
  EXPECT_EQ(plan.get("stage")->as_string(), "FETCH");
  // The index bounds answer a = 1 completely, so FETCH has no condition left to test.
  EXPECT_FALSE(plan.contains("filter"));
  EXPECT_EQ(shape(sub(plan, "inputStage")),
            shape(doc("{stage: 'IXSCAN', keyPattern: {a: 1}, indexName: 'a_1', isMultiKey: false,"
                      " multiKeyPaths: {a: []}, isUnique: false, isSparse: false,"
                      " isPartial: false, indexVersion: 2, direction: 'forward'}")));
  const BsonDocument& stats = sub(reply, "executionStats");
  // Returned documents, keys and documents examined are all 3: the scan touches the matching
  // entries and none of the seven others.
  EXPECT_EQ(*stats.get("nReturned"), BsonValue(int64_t{3}));
  EXPECT_EQ(*stats.get("totalKeysExamined"), BsonValue(int64_t{3}));
  EXPECT_EQ(*stats.get("totalDocsExamined"), BsonValue(int64_t{3}));
  EXPECT_EQ(shape(sub(stats, "executionStages")),
            shape(doc("{stage: 'FETCH', nReturned: 3L, inputStage: {stage: 'IXSCAN', "
                      "nReturned: 3L}}")));

  // Without a usable index the plan is a collection scan over every document.
  reply = run("{explain: {find: 'c', filter: {b: 1}}}");
  expect_ok(reply);
  EXPECT_EQ(sub(sub(reply, "queryPlanner"), "winningPlan").get("stage")->as_string(), "COLLSCAN");
  // No document has a field b, so nothing matches, yet all ten had to be read to find that out.
  EXPECT_EQ(*sub(reply, "executionStats").get("totalDocsExamined"), BsonValue(int64_t{10}));
}

// ---------------------------------------------------------------------------
// Index administration.

TEST_F(RealStoreAdminTest, CreateIndexesRepliesAndNote) {
  // The collection does not exist yet, so the count before is 0. The count after is 2 because _id_
  // is made along with a_1.
  EXPECT_EQ(shape(run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}")),
            shape(doc("{createdCollectionAutomatically: true, numIndexesBefore: 0,"
                      " numIndexesAfter: 2, ok: 1.0}")));
  // Repeating the request changes nothing: the count stays at 2 and the reply gains a note.
  EXPECT_EQ(shape(run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}")),
            shape(doc("{createdCollectionAutomatically: false, numIndexesBefore: 2,"
                      " numIndexesAfter: 2, ok: 1.0, note: 'all indexes already exist'}")));
  // Inserted before b_-1 is built, so the hinted find at the end shows that the build indexed
  // existing documents. The values 5 and 6 differ, which lets the unique build succeed.
  seed("c", {doc("{_id: 1, b: 5}"), doc("{_id: 2, b: 6}")});
  EXPECT_EQ(
      shape(run("{createIndexes: 'c', indexes: [{key: {b: -1}, name: 'b_-1', unique: true}]}")),
      shape(doc("{createdCollectionAutomatically: false, numIndexesBefore: 2,"
                " numIndexesAfter: 3, ok: 1.0}")));
  auto listed = batch(run("{listIndexes: 'c'}"));
  EXPECT_EQ(names(listed), (std::vector<std::string>{"_id_", "a_1", "b_-1"}));
  EXPECT_EQ(shape(listed[2]), shape(doc("{v: 2, key: {b: -1}, name: 'b_-1', unique: true}")));
  // The new index serves reads at once.
  EXPECT_EQ(ids(batch(run("{find: 'c', filter: {b: 6}, hint: 'b_-1'}"))), int_ids({2}));
}

TEST_F(RealStoreAdminTest, UniqueIndexOverDuplicatesIsRefused) {
  seed("c", {doc("{_id: 1, a: 1}"), doc("{_id: 2, a: 1}")});
  BsonDocument reply =
      run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}");
  EXPECT_EQ(reply.get("code")->as_int32(), 11000) << shape(reply);
  // The failed build must leave no entry behind; _id_ alone remains.
  EXPECT_EQ(names(batch(run("{listIndexes: 'c'}"))), (std::vector<std::string>{"_id_"}));
}

TEST_F(RealStoreAdminTest, DropIndexes) {
  // Together with _id_ this makes four indexes, the number from which the nIndexesWas values below
  // count down.
  expect_ok(
      run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {b: 1}, name: 'b_1'},"
          " {key: {x: 1, y: 1}, name: 'x_1_y_1'}]}"));
  // Neither refusal may drop anything: the next successful drop still reports four indexes.
  const ErrorCase cases[] = {
      {"{dropIndexes: 'c', index: 'zz'}", 27, "IndexNotFound", "index not found with name [zz]"},
      {"{dropIndexes: 'c'}", 2, "BadValue", "dropIndexes requires an index name or '*'"},
  };
  expect_errors(cases);
  // The index was made on x then y but is named here as y then x, so a key pattern is matched
  // without regard to field order. nIndexesWas is the count before the drop.
  EXPECT_EQ(shape(run("{dropIndexes: 'c', index: {y: 1, x: 1}}")),
            shape(doc("{nIndexesWas: 4, ok: 1.0}")));
  EXPECT_EQ(shape(run("{dropIndexes: 'c', index: 'a_1'}")),
            shape(doc("{nIndexesWas: 3, ok: 1.0}")));
  EXPECT_EQ(names(batch(run("{listIndexes: 'c'}"))), (std::vector<std::string>{"_id_", "b_1"}));
  // Two indexes were left, _id_ and b_1. The star removes b_1 and keeps _id_, as the listing after
  // it shows.
  EXPECT_EQ(shape(run("{dropIndexes: 'c', index: '*'}")), shape(doc("{nIndexesWas: 2, ok: 1.0}")));
  EXPECT_EQ(names(batch(run("{listIndexes: 'c'}"))), (std::vector<std::string>{"_id_"}));
}

TEST_F(RealStoreAdminTest, CollModIndexExpiry) {
  expect_ok(
      run("{createIndexes: 'c', indexes: [{key: {t: 1}, name: 't_1', expireAfterSeconds: 10}]}"));
  // The reply gives the expiry before and after the change, 10 and 60 seconds.
  EXPECT_EQ(shape(run("{collMod: 'c', index: {name: 't_1', expireAfterSeconds: 60}}")),
            shape(doc("{ok: 1.0, expireAfterSeconds_old: 10, expireAfterSeconds_new: 60}")));
  // The message names the namespace and not the index, unlike the one dropIndexes gives for the
  // same code 27.
  expect_error(run("{collMod: 'c', index: {name: 'zz', expireAfterSeconds: 1}}"), 27,
               "IndexNotFound", "cannot find index for ns test.c");
}

// ---------------------------------------------------------------------------
// drop and renameCollection.

TEST_F(RealStoreAdminTest, DropCollectionAndDatabase) {
  // Dropping a collection that does not exist succeeds, with a bare ok and neither ns nor
  // nIndexesWas.
  EXPECT_EQ(shape(run("{drop: 'c'}")), shape(BsonDocument{{"ok", 1.0}}));
  seed_range("c", 3);
  // Gives c a second index beside _id_, so that the nIndexesWas value checked below differs from
  // the real count.
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {v: 1}, name: 'v_1'}]}"));
  // One document out of three is returned, which keeps the cursor open across the drop.
  const int64_t open = cursor_id(run("{find: 'c', batchSize: 1}"));
  ASSERT_NE(open, 0);
  BsonDocument reply = run("{drop: 'c'}");
  expect_ok(reply);
  EXPECT_EQ(reply.get("ns")->as_string(), "test.c");
  // nIndexesWas is a fixed 1, however many indexes went.
  EXPECT_EQ(*reply.get("nIndexesWas"), BsonValue(int32_t{1}));
  EXPECT_FALSE(*adapter_->collection_exists(db_, "c"));
  // The drop also ends cursors open on the collection, so the next getMore fails instead of
  // returning the remaining documents.
  expect_error(run(BsonDocument{{"getMore", open}, {"collection", "c"}}), 43, "CursorNotFound",
               "cursor id " + std::to_string(open) + " not found");
  // Reading a missing collection gives an empty batch and no error.
  EXPECT_TRUE(batch(run("{find: 'c'}")).empty());

  // c is already gone, so a new collection is needed for dropDatabase to have something to remove.
  seed_range("d", 2);
  reply = run("{dropDatabase: 1}");
  EXPECT_EQ(reply.get("dropped")->as_string(), "test");
  EXPECT_TRUE(adapter_->list_collections(db_)->empty());
}

TEST_F(RealStoreAdminTest, RenameCollection) {
  seed_range("c", 3);
  // Run against admin with full namespaces on both sides, so the database part comes from the
  // arguments.
  expect_ok(run_in("admin", doc("{renameCollection: 'test.c', to: 'test.d'}")));
  EXPECT_FALSE(*adapter_->collection_exists(db_, "c"));
  EXPECT_EQ(ids(batch(run("{find: 'd'}"))), int_ids({0, 1, 2}));
  // Holds one document, against three in d. It is first the target that blocks the rename and
  // later the one that gets replaced.
  seed_range("e", 1);
  const ErrorCase cases[] = {
      {"{renameCollection: 'test.zz', to: 'test.y'}", 26, "NamespaceNotFound",
       "source namespace does not exist: test.zz"},
      {"{renameCollection: 'test.d', to: 'test.e'}", 48, "NamespaceExists",
       "target namespace exists: test.e"},
      {"{renameCollection: 'test.d'}", 40414, "Location40414",
       "BSON field 'renameCollection.to' is missing but a required field"},
  };
  // expect_errors takes no database, so the context itself is switched. It must be set back before
  // the last find, which reads from test.
  ctx_.db = "admin";
  expect_errors(cases);
  expect_ok(run("{renameCollection: 'test.d', to: 'test.e', dropTarget: true}"));
  ctx_.db = db_;
  // Three ids show that the contents of d took the place of the single document e had.
  EXPECT_EQ(ids(batch(run("{find: 'e'}"))), int_ids({0, 1, 2}));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
