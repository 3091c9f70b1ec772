// collStats, dbStats and profile through dispatch over the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_commands/diagnostics_status.h"
#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

// Checks the figures and settings reported by collStats, dbStats, profile, serverStatus and the
// $collStats and $indexStats stages. seed_sized stores documents of a known encoded length, so
// byte totals can be worked out by hand. grant turns on authorization for the fixture's context
// and gives it a single role, which the privilege tests swap between commands. sub reaches into
// nested reply documents. Many checks compare printed replies, so field order counts as well as
// values.
class RealStoreStatsTest : public RealStoreTest {
 protected:
  // Documents of exactly `bytes` encoded bytes each: {_id: i, s: "..."}.
  void seed_sized(std::string_view coll, int n, size_t bytes) {
    std::vector<BsonDocument> docs;
    for (int i = 0; i < n; ++i) {
      // 4 (length) + 1 (end) + 8 (_id int32) + 7 + 4 + 1 (string header "s").
      const size_t overhead = 4 + 1 + (1 + 4 + 4) + (1 + 2 + 4 + 1);
      docs.push_back({{"_id", i}, {"s", std::string(bytes - overhead, 'x')}});
    }
    seed(coll, docs);
  }
  void grant(std::string_view role) {
    // This stays on for the rest of the test. Commands sent afterwards are checked against the
    // role, while seed is not, as it writes through the adapter and not through dispatch.
    ctx_.require_auth = true;
    std::lock_guard lock(ctx_.auth->mu);
    ctx_.auth->principals = {{db_, "someone"}};
    // The role replaces earlier ones instead of adding to them, and it is held on db_, which
    // matters for commands sent to another database.
    ctx_.auth->roles = {{std::string(role), db_}};
    // Stamps the roles with the current generation of the user records, so that they count as up
    // to date.
    ctx_.auth->roles_generation = morvalen_commands::auth::user_records_generation();
  }
};

TEST_F(RealStoreStatsTest, CollStatsReportsBytesAndIndexes) {
  seed_sized("c", 3, 100);
  BsonDocument reply = run("{collStats: 'c'}");
  ASSERT_EQ(reply.get("ok")->as_double(), 1.0) << shape(reply);
  // The size of an index cannot be worked out here, so it is taken from the reply and used to
  // check that the total equals its one entry. The reference points into reply and must not be
  // used once reply is assigned again.
  const BsonDocument& sizes = reply.get("indexSizes")->as_document();
  ASSERT_EQ(sizes.size(), 1u) << shape(reply);
  ASSERT_TRUE(sizes.contains("_id_")) << shape(reply);
  // Three documents of 100 bytes make a size of 300 and an average of 100. storageSize repeats the
  // data size.
  const BsonDocument expected{{"ns", "test.c"},
                              {"count", int32_t{3}},
                              {"size", int64_t{300}},
                              {"avgObjSize", int64_t{100}},
                              {"storageSize", int64_t{300}},
                              {"nindexes", int32_t{1}},
                              {"totalIndexSize", *sizes.get("_id_")},
                              {"indexSizes", sizes},
                              {"capped", false},
                              {"ok", 1.0}};
  EXPECT_EQ(shape(reply), shape(expected));
  // No scale is applied: the figures stay in bytes.
  EXPECT_EQ(shape(run("{collStats: 'c', scale: 1024}")), shape(expected));

  // A second index and a capped collection show in the figures.
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {s: 1}, name: 's_1'}]}"));
  reply = run("{collStats: 'c'}");
  // The _id_ index plus s_1.
  EXPECT_EQ(reply.get("nindexes")->as_int32(), 2);
  expect_ok(run("{create: 'capped', capped: true, size: 4096}"));
  reply = run("{collStats: 'capped'}");
  EXPECT_EQ(shape(*reply.get("capped")), shape(BsonValue(true)));
  // With no documents the average is reported as 0, so the empty collection must not lead to a
  // division by zero.
  EXPECT_EQ(reply.get("avgObjSize")->as_int64(), 0);
  EXPECT_EQ(reply.get("count")->as_int32(), 0);
}

TEST_F(RealStoreStatsTest, CollStatsNeedsAStringName) {
  const ErrorCase cases[] = {
      {"{collStats: 5}", 2, "BadValue", "collStats command requires a string collection name"},
      {"{collStats: null}", 2, "BadValue", "collStats command requires a string collection name"},
  };
  expect_errors(cases);
}

TEST_F(RealStoreStatsTest, DbStatsAddsUpEveryCollection) {
  // An empty database still answers with the full set of fields, all figures being zero.
  EXPECT_EQ(shape(run("{dbStats: 1}")), shape(BsonDocument{{"db", "test"},
                                                           {"collections", int32_t{0}},
                                                           {"objects", int64_t{0}},
                                                           {"dataSize", int64_t{0}},
                                                           {"storageSize", int64_t{0}},
                                                           {"indexes", int64_t{0}},
                                                           {"indexSize", int64_t{0}},
                                                           {"ok", 1.0}}));
  // Five documents in total, holding 3 * 100 + 2 * 50 = 400 bytes. Each collection has just its
  // _id_ index, which makes two indexes.
  seed_sized("a", 3, 100);
  seed_sized("b", 2, 50);
  for (std::string_view name : {"dbStats", "dbstats"}) {
    SCOPED_TRACE(name);
    BsonDocument reply = run(BsonDocument{{std::string(name), 1}});
    EXPECT_EQ(reply.get("collections")->as_int32(), 2) << shape(reply);
    EXPECT_EQ(reply.get("objects")->as_int64(), 5);
    EXPECT_EQ(reply.get("dataSize")->as_int64(), 400);
    EXPECT_EQ(reply.get("storageSize")->as_int64(), 400);
    EXPECT_EQ(reply.get("indexes")->as_int64(), 2);
    // Index sizes are not predictable, so the database total is checked against the sum of what
    // collStats reports for the two collections.
    const int64_t index_size = run("{collStats: 'a'}").get("totalIndexSize")->as_int64() +
                               run("{collStats: 'b'}").get("totalIndexSize")->as_int64();
    EXPECT_EQ(reply.get("indexSize")->as_int64(), index_size);
  }
}

// The expected profile reply. The values are those in force before the command ran, not the ones
// it sets.
BsonDocument settings(int32_t was, int32_t slowms, double rate) {
  return BsonDocument{{"was", was}, {"slowms", slowms}, {"sampleRate", rate}, {"ok", 1.0}};
}

TEST_F(RealStoreStatsTest, ProfileReportsThePreviousSettings) {
  // Level -1 reads the settings without changing them. The next command sets level 1 and slowms 50
  // but still answers 0 and 100, and the new values first show in the reply after it. A slowms
  // that is not given keeps its value, so 50 remains through the later level changes.
  EXPECT_EQ(shape(run("{profile: -1}")), shape(settings(0, 100, 1.0)));
  EXPECT_EQ(shape(run("{profile: 1, slowms: 50}")), shape(settings(0, 100, 1.0)));
  EXPECT_EQ(shape(run("{profile: -1}")), shape(settings(1, 50, 1.0)));
  // A whole double and a 64-bit level read as the level they hold.
  EXPECT_EQ(shape(run("{profile: 2.0}")), shape(settings(1, 50, 1.0)));
  EXPECT_EQ(shape(run("{profile: NumberLong(0)}")), shape(settings(2, 50, 1.0)));
  EXPECT_EQ(shape(run("{profile: -1}")), shape(settings(0, 50, 1.0)));
  // Settings are kept per database.
  EXPECT_EQ(shape(run_in("other", doc("{profile: -1}"))), shape(settings(0, 100, 1.0)));
}

TEST_F(RealStoreStatsTest, ProfileSampleRateReadsAnyNumber) {
  struct Case {
    std::string_view body;
    double rate;
  } const cases[] = {
      {"{profile: 0, sampleRate: 0.25}", 0.25},
      {"{profile: 0, sampleRate: 0}", 0.0},  // an integer rate is applied, not ignored
      {"{profile: 0, sampleRate: NumberLong(1)}", 1.0},
      {"{profile: 0, sampleRate: 'half'}", 1.0},  // not a number: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Puts the rate back to 1.0 before each case. The string case expects this value to survive,
    // and a rate left over from an earlier case would blur the result.
    expect_ok(run("{profile: 0, sampleRate: 1.0}"));
    expect_ok(run(c.body));
    EXPECT_EQ(run("{profile: -1}").get("sampleRate")->as_double(), c.rate);
  }
}

TEST_F(RealStoreStatsTest, ProfileRefusalsLeaveTheSettings) {
  // Level 1 and slowms 20 differ from the defaults, so a refused command that reset or changed
  // anything would show in the last check.
  expect_ok(run("{profile: 1, slowms: 20}"));
  const ErrorCase cases[] = {
      {"{profile: 2.5}", 14, "TypeMismatch", "profile must be -1, 0, 1, or 2"},
      {"{profile: 3}", 14, "TypeMismatch", "profile must be -1, 0, 1, or 2"},
      {"{profile: -2}", 14, "TypeMismatch", "profile must be -1, 0, 1, or 2"},
      {"{profile: '1'}", 14, "TypeMismatch", "profile must be -1, 0, 1, or 2"},
      {"{profile: NumberLong(4294967299)}", 14, "TypeMismatch", "profile must be -1, 0, 1, or 2"},
      {"{profile: 2, sampleRate: 1.5}", 2, "BadValue", "sampleRate must be in [0, 1]"},
      {"{profile: 2, sampleRate: 2}", 2, "BadValue", "sampleRate must be in [0, 1]"},
      {"{profile: 2, sampleRate: -0.5}", 2, "BadValue", "sampleRate must be in [0, 1]"},
      {"{profile: 2, slowms: -1}", 2, "BadValue", "slowms must be non-negative"},
  };
  // Several bodies pair a valid level 2 with a bad sampleRate or slowms. All options must be
  // validated before any is stored, or the level would have moved to 2.
  expect_errors(cases);
  // The missing level is refused as well.
  EXPECT_EQ(shape(run(BsonDocument{{"profile", BsonValue()}})),
            shape(error_reply(14, "TypeMismatch", "profile must be -1, 0, 1, or 2")));
  // The settings are still the ones made at the start of the test.
  EXPECT_EQ(shape(run("{profile: -1}")), shape(settings(1, 20, 1.0)));
}

TEST_F(RealStoreStatsTest, PrivilegesAreChecked) {
  seed_sized("c", 1, 100);
  // The read role covers both stats commands but not profile, even at level -1, which merely
  // reads. Code 13 is the refusal for missing privileges.
  grant("read");
  expect_ok(run("{collStats: 'c'}"));
  expect_ok(run("{dbStats: 1}"));
  BsonDocument reply = run("{profile: -1}");
  ASSERT_TRUE(reply.contains("code")) << shape(reply);
  EXPECT_EQ(reply.get("code")->as_int32(), 13);
  // dbAdmin opens profile, whereas readWrite, despite its write access to the data, does not.
  grant("dbAdmin");
  expect_ok(run("{profile: -1}"));
  grant("readWrite");
  reply = run("{profile: 0}");
  EXPECT_EQ(reply.get("code")->as_int32(), 13) << shape(reply);
}

// ---------------------------------------------------------------------------
// serverStatus.

const BsonDocument& sub(const BsonDocument& d, std::string_view path) {
  // Follows a dotted path such as metrics.cursor.open one document at a time. The result refers
  // into d, so d has to outlive it. A temporary reply is fine within a single expression, but a
  // result kept in a variable needs a named reply.
  const BsonDocument* cur = &d;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    // For the last part dot is npos, and the resulting length is cut by substr to the end of the
    // path.
    const std::string_view part = path.substr(start, dot - start);
    const BsonValue* v = cur->get(part);
    EXPECT_TRUE(v && v->is_document()) << path << " in " << shape(d);
    // Static so that the reference returned after a failed lookup stays valid once the function
    // ends.
    static const BsonDocument empty;
    if (!v || !v->is_document()) return empty;
    cur = &v->as_document();
    if (dot == std::string_view::npos) return *cur;
    start = dot + 1;
  }
}

TEST_F(RealStoreStatsTest, ServerStatusCountsOpenCursorsUntilTheyExpire) {
  double now = 0;
  // The registry reads the time from now through a reference, which lets the test move the clock
  // by assigning to it.
  cursors_ = std::make_shared<morvalen_commands::cursors::CursorRegistry>([&now] { return now; },
                                                                          600.0, 600.0, 1000);
  // The context made in SetUp still holds the old registry, so it has to be built again after
  // cursors_ is replaced.
  ctx_ = new_context(1);
  seed_range("c", 10);
  // Options are read by no one: the full document comes back.
  const char* status = "{serverStatus: 1, repl: 0, metrics: 0}";
  EXPECT_EQ(shape(sub(run(status), "metrics.cursor.open")),
            shape(BsonDocument{
                {"total", int64_t{0}}, {"pinned", int64_t{0}}, {"noTimeout", int64_t{0}}}));
  // Ten documents do not fit in a batch of two or three, so each of these finds leaves a cursor
  // open.
  expect_ok(run("{find: 'c', batchSize: 2}"));
  expect_ok(run("{find: 'c', batchSize: 3}"));
  EXPECT_EQ(sub(run(status), "metrics.cursor.open").get("total")->as_int64(), 2);
  // No cursor is closed or read further. The jump in time by itself must take both out of the
  // count.
  now = 10000;
  EXPECT_EQ(sub(run(status), "metrics.cursor.open").get("total")->as_int64(), 0);
}

TEST_F(RealStoreStatsTest, ServerStatusShape) {
  // The second count is 2^32 + 7, and its low 32 bits are the 7 expected below for totalCreated.
  ctx_.connection_counts = std::pair<uint64_t, uint64_t>{3, (uint64_t{1} << 32) + 7};
  BsonDocument reply = run("{serverStatus: 1}");
  std::vector<std::string> fields;
  for (const auto& [name, value] : reply) fields.push_back(name);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"host", "version", "process", "pid", "uptime", "uptimeMillis",
                                      "localTime", "metrics", "connections", "opcounters",
                                      "storageEngine", "network", "morvalen", "ok"}));
  EXPECT_EQ(reply.get("localTime")->type(), morvalen_core::BsonType::kDateTime) << shape(reply);
  // Counts are written as 32-bit integers, truncated.
  EXPECT_EQ(shape(sub(reply, "connections")),
            shape(BsonDocument{
                {"current", int32_t{3}}, {"available", int32_t{0}}, {"totalCreated", int32_t{7}}}));
  const BsonDocument& engine = sub(reply, "storageEngine");
  EXPECT_EQ(engine.get("name")->as_string(), "wiredTiger");
  // Compared with the adapter instead of a fixed value, so the check holds for either kind of
  // engine.
  EXPECT_EQ(engine.get("persistent")->as_bool(), !adapter_->in_memory());
  // Without a running server there is no uptime and nothing was counted.
  EXPECT_EQ(reply.get("uptimeMillis")->as_int64(), 0);
  EXPECT_EQ(shape(sub(reply, "opcounters")),
            shape(doc("{insert: 0, query: 0, update: 0, delete: 0, getmore: 0, command: 0}")));
}

TEST_F(RealStoreStatsTest, ServerStatusReportsTheServersFacts) {
  // The fixture leaves server_facts unset, which is why the test before this one sees zeros.
  // Setting it stands in for a running server.
  ctx_.server_facts = std::make_shared<morvalen_commands::ServerFacts>();
  for (std::string_view name : {"insert", "insert", "find", "update", "delete", "getMore",
                                "aggregate", "noSuchCommand", "findAndModify"}) {
    ctx_.server_facts->count(name);
  }
  BsonDocument reply = run("{serverStatus: 1}");
  // find counts as query. The names without a counter of their own, here aggregate, findAndModify
  // and an unknown command, fall under command and make 3.
  EXPECT_EQ(shape(sub(reply, "opcounters")),
            shape(doc("{insert: 2, query: 1, update: 1, delete: 1, getmore: 1, command: 3}")));
  // Under a millisecond may have passed, so zero is allowed. uptime must be the same figure in
  // seconds, taken from the same reading.
  EXPECT_GE(reply.get("uptimeMillis")->as_int64(), 0);
  EXPECT_EQ(reply.get("uptime")->as_double(),
            static_cast<double>(reply.get("uptimeMillis")->as_int64()) / 1000.0);
}

TEST_F(RealStoreStatsTest, DiagnosticsNeedTheirClusterPrivileges) {
  grant("readWrite");
  BsonDocument reply = run_in("admin", doc("{serverStatus: 1}"));
  EXPECT_EQ(reply.get("code")->as_int32(), 13) << shape(reply);
  grant("clusterMonitor");
  {
    std::lock_guard lock(ctx_.auth->mu);
    // grant puts the role on db_, but this command runs on admin, so the role is moved there. The
    // block releases the lock before the command is sent.
    ctx_.auth->roles = {{"clusterMonitor", "admin"}};
  }
  expect_ok(run_in("admin", doc("{serverStatus: 1}")));
}

// ---------------------------------------------------------------------------
// $collStats and $indexStats.

TEST_F(RealStoreStatsTest, CollStatsStageSections) {
  seed_range("c", 5);
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {v: 1}, name: 'v_1'}]}"));
  // Runs one $collStats spec behind a $match that leaves a single document of the five. A count of
  // 5 below therefore shows that the stage describes the whole collection.
  auto stage = [&](std::string_view spec) {
    BsonDocument reply =
        run("{aggregate: 'c', pipeline: [{$match: {_id: 0}}, {$collStats: " + std::string(spec) +
            "}], cursor: {}}");
    std::vector<BsonDocument> docs = batch(reply);
    EXPECT_EQ(docs.size(), 1u) << shape(reply);
    // The size check above does not stop the test, so an empty batch gives an empty document here
    // and front() is not called on it.
    return docs.empty() ? BsonDocument{} : docs.front();
  };
  auto fields = [](const BsonDocument& d) {
    std::vector<std::string> out;
    for (const auto& [name, value] : d) out.push_back(name);
    return out;
  };
  // Earlier stages do not narrow what is described.
  BsonDocument counted = stage("{count: {}}");
  EXPECT_EQ(fields(counted), (std::vector<std::string>{"ns", "host", "localTime", "count"}));
  EXPECT_EQ(counted.get("ns")->as_string(), "test.c");
  EXPECT_EQ(counted.get("count")->as_int64(), 5);
  // Without options just the three identifying fields are returned, and each requested section
  // adds its own field after them.
  EXPECT_EQ(fields(stage("{}")), (std::vector<std::string>{"ns", "host", "localTime"}));

  // Asking for histograms adds nothing, and the latency figures stay at zero.
  EXPECT_EQ(shape(*stage("{latencyStats: {histograms: true}}").get("latencyStats")),
            shape(val("{reads: {latency: NumberLong(0), ops: NumberLong(0)},"
                      " writes: {latency: NumberLong(0), ops: NumberLong(0)},"
                      " commands: {latency: NumberLong(0), ops: NumberLong(0)}}")));
  // Byte sizes read 0 in this stage even with five documents stored, while the counts and index
  // names are real. The requested scale of 1024 is not used, as scaleFactor stays 1.
  EXPECT_EQ(shape(*stage("{storageStats: {scale: 1024}}").get("storageStats")),
            shape(val("{size: 0, count: NumberLong(5), avgObjSize: 0, storageSize: 0,"
                      " indexSizes: {_id_: 0, v_1: 0}, totalIndexSize: 0, scaleFactor: 1,"
                      " nindexes: 2}")));

  expect_ok(run("{create: 'capped', capped: true, size: 4096, max: 10}"));
  BsonDocument reply =
      run("{aggregate: 'capped', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}}");
  // Copied and not bound by reference, because batch returns a temporary that is gone after this
  // statement.
  const BsonDocument stats = batch(reply).at(0).get("storageStats")->as_document();
  EXPECT_EQ(shape(*stats.get("capped")), shape(BsonValue(true)));
  // The limits given to create come back as 64-bit integers.
  EXPECT_EQ(shape(*stats.get("maxSize")), shape(BsonValue(int64_t{4096})));
  EXPECT_EQ(shape(*stats.get("max")), shape(BsonValue(int64_t{10})));
}

TEST_F(RealStoreStatsTest, IndexStatsListsEveryIndex) {
  seed_range("c", 3);
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {v: -1}, name: 'v_-1'}]}"));
  BsonDocument reply = run("{aggregate: 'c', pipeline: [{$indexStats: {}}], cursor: {}}");
  // The whole list is compared, so _id_ must come first and the descending key must keep its -1.
  // Usage is not tracked: ops is 0 and since is null.
  EXPECT_EQ(shape(array_of(batch(reply))),
            shape(val("[{name: '_id_', key: {_id: 1}, host: 'morvalen',"
                      "   accesses: {ops: NumberLong(0), since: null}},"
                      " {name: 'v_-1', key: {v: -1}, host: 'morvalen',"
                      "   accesses: {ops: NumberLong(0), since: null}}]")));
}

TEST_F(RealStoreStatsTest, StatsStagesNeedACollection) {
  const ErrorCase cases[] = {
      {"{aggregate: 1, pipeline: [{$collStats: {}}], cursor: {}}", 2, "BadValue",
       "$collStats requires a collection"},
      {"{aggregate: 1, pipeline: [{$indexStats: {}}], cursor: {}}", 2, "BadValue",
       "$indexStats requires a collection"},
  };
  // aggregate: 1 addresses the database, which leaves these stages no collection to describe.
  expect_errors(cases);
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
