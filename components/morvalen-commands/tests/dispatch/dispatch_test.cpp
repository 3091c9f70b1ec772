/*
 * Runs command documents through dispatch_using with a small handler table and checks the replies,
 * covering what happens around a handler: name lookup, namespace checks, API version, read and
 * write concern, time limits, access control and cluster-time fields. The fixture shares one
 * CommandContext, a fake storage and a cursor registry among the calls of a test. Tests change
 * context fields between calls, so the order of statements inside a test matters. The last tests
 * call the write-concern name check and the pipeline privilege computation directly, without a
 * context.
 */
#include <gtest/gtest.h>

#include "../fake_storage.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// Never fails and ignores the body, so an error in a reply to a command mapped here comes from
// dispatch itself.
HandlerResult ok_handler(const BsonDocument&, CommandContext&) { return BsonDocument{{"ok", 1.0}}; }

// Writes through the context's storage, which lets a test count the documents that got past the
// envelope checks. The body must hold a documents array by the time it arrives here, so tests that
// expect success pass one, if need be empty. A missing storage is returned as an error and not
// dereferenced.
HandlerResult insert_handler(const BsonDocument& body, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> raw;
  for (const auto& d : body.get("documents")->as_array()) {
    raw.push_back(morvalen_core::encode_document(d.as_document()));
  }
  // The first body field is the command itself and its value names the collection: {insert: "c"}
  // writes to c in ctx.db.
  auto n = (*store)->insert(ctx.db, body.at(0).second.as_string(), std::move(raw), true);
  return BsonDocument{{"n", static_cast<int32_t>(n->first)}, {"ok", 1.0}};
}

// Opens a cursor with one queued document when the body says "open": true
// and answers its id; otherwise answers cursor id 0.
HandlerResult cursor_handler(const BsonDocument& body, CommandContext& ctx) {
  int64_t cursor_id = 0;
  if (util::bool_field(body, "open", false)) {
    cursor_id = *ctx.cursors->register_bounded("db.c", {std::string("x")}, false);
  }
  return BsonDocument{{"cursor", BsonDocument{{"id", cursor_id}, {"ns", "db.c"}}}, {"ok", 1.0}};
}

// The body must come from cursor_handler, since neither the cursor field nor the id is checked for
// presence.
int64_t cursor_id_of(const BsonDocument& reply) {
  return reply.get("cursor")->as_document().get("id")->as_int64();
}

// Supplies its own operationTime, so that a test can tell whether dispatch keeps it or puts the
// storage's time in its place.
HandlerResult timed_handler(const BsonDocument&, CommandContext&) {
  return BsonDocument{{"operationTime", BsonTimestamp{7, 7}}, {"ok", 1.0}};
}

HandlerResult failing_handler(const BsonDocument&, CommandContext&) {
  return std::unexpected(CommandError(2, "BadValue", "handler failed"));
}

// The names matter as much as the handlers, because checks depend on the name: find and getMore
// share a handler, yet a time limit marks the cursor of one and not of the other. timed and fail
// are there for these tests alone.
const CommandEntry kTable[] = {
    {"ping", ok_handler},          {"insert", insert_handler},    {"find", cursor_handler},
    {"getMore", cursor_handler},   {"distinct", ok_handler},      {"aggregate", ok_handler},
    {"count", ok_handler},         {"findAndModify", ok_handler}, {"bulkWrite", ok_handler},
    {"listDatabases", ok_handler}, {"timed", timed_handler},      {"fail", failing_handler},
};

class DispatchTest : public ::testing::Test {
 protected:
  // The default member initializers have run before this body, so the context gets live objects.
  // It shares ownership with the fixture: a test that nulls ctx_.storage takes it from dispatch
  // while store_ stays usable. Each test gets a fresh fixture, so such changes end with the test.
  DispatchTest() {
    ctx_.db = "db";
    ctx_.storage = store_;
    ctx_.cursors = cursors_;
  }

  // Reads ctx_ as it stands at the call, and looks names up in kTable instead of the server's own
  // table.
  BsonDocument run(const BsonDocument& body) { return dispatch_using(kTable, body, ctx_); }

  // The ASSERT lines guard the reads after them, so a reply without a code fails with its text
  // printed and is not dereferenced. They leave this helper only; the calling test goes on.
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    ASSERT_TRUE(reply.get("ok")->is_double()) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("ok")->as_double(), 0.0) << morvalen_core::debug_string(reply);
    ASSERT_TRUE(reply.contains("code")) << morvalen_core::debug_string(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg);
  }
  static void expect_ok(const BsonDocument& reply) {
    EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << morvalen_core::debug_string(reply);
  }

  std::shared_ptr<testing::FakeStorage> store_ = std::make_shared<testing::FakeStorage>();
  std::shared_ptr<cursors::CursorRegistry> cursors_ = std::make_shared<cursors::CursorRegistry>();
  CommandContext ctx_;
};

TEST_F(DispatchTest, UnknownCommands) {
  expect_error(run(BsonDocument{{"fooBar", 1}}), 59, "CommandNotFound",
               "no such command: 'fooBar'");
  // An empty body has no first field to take a name from, so it is reported as an unknown command
  // with an empty name.
  expect_error(run(BsonDocument{}), 59, "CommandNotFound", "no such command: ''");
  // The server's own table answers every name it does not list the same way.
  expect_error(dispatch(BsonDocument{{"fooBar", 1}}, ctx_), 59, "CommandNotFound",
               "no such command: 'fooBar'");
}

TEST_F(DispatchTest, Namespaces) {
  // 63 characters is the last accepted length and 64 the first refused one. ping names no
  // collection, yet its database name is still checked.
  ctx_.db = std::string(63, 'd');
  expect_ok(run(BsonDocument{{"ping", 1}}));
  ctx_.db = std::string(64, 'd');
  expect_error(
      run(BsonDocument{{"ping", 1}}), 73, "InvalidNamespace",
      "Invalid database name: '" + ctx_.db + "'. Database names must be at most 63 characters.");
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after the d.
  ctx_.db = std::string("d\0b", 3);
  expect_error(run(BsonDocument{{"ping", 1}}), 73, "InvalidNamespace",
               "Invalid database name: names cannot contain a NUL ('\\0') byte.");
  // The database must be valid again, or its error would be reported in place of the collection's.
  ctx_.db = "db";
  expect_error(run(BsonDocument{{"find", std::string("a\0b", 3)}}), 73, "InvalidNamespace",
               "Invalid collection name: names cannot contain a NUL ('\\0') byte.");
}

TEST_F(DispatchTest, ReadConcern) {
  // Takes a BsonValue and not a string, so that levels of the wrong type can be sent too.
  auto find = [](BsonValue level) {
    return BsonDocument{{"find", "c"}, {"readConcern", BsonDocument{{"level", std::move(level)}}}};
  };
  // No replica set name is set yet, which is what makes a snapshot level unavailable outside a
  // transaction.
  expect_error(run(find("snapshot")), 246, "SnapshotUnavailable",
               "Snapshot read concern is not supported on standalone");
  expect_error(run(find(int32_t{5})), 9, "FailedToParse",
               "Specified readConcern level 5 is not valid");
  expect_error(run(find("bogus")), 9, "FailedToParse",
               "Specified readConcern level 'bogus' is not valid");
  expect_ok(run(find("majority")));
  // autocommit: false marks the command as part of a transaction, and there the snapshot level
  // passes even without a replica set name.
  BsonDocument in_txn{{"insert", "c"},
                      {"documents", BsonArray{}},
                      {"autocommit", false},
                      {"readConcern", BsonDocument{{"level", "snapshot"}}}};
  expect_ok(run(in_txn));

  // From here on the find refused at the top of the test is accepted, and its cursor reports the
  // storage's cluster time as atClusterTime.
  ctx_.repl_set_name = "morvalen";
  store_->cluster_time = BsonTimestamp{100, 3};
  BsonDocument snapshot = find("snapshot");
  BsonDocument reply = run(snapshot);
  expect_ok(reply);
  EXPECT_EQ(*reply.get("cursor")->as_document().get("atClusterTime"),
            BsonValue(BsonTimestamp{100, 3}));
}

TEST_F(DispatchTest, ApiVersion) {
  // The version has to be the string "1"; the number 1 is refused. The message quotes a string
  // value and leaves a number bare, which tells the two apart.
  expect_error(run(BsonDocument{{"ping", 1}, {"apiVersion", int32_t{1}}}), 322, "APIVersionError",
               "Provided apiVersion 1 is not supported. Supported versions: [\"1\"]");
  expect_error(run(BsonDocument{{"ping", 1}, {"apiVersion", "2"}}), 322, "APIVersionError",
               "Provided apiVersion '2' is not supported. Supported versions: [\"1\"]");
  expect_ok(run(BsonDocument{{"ping", 1}, {"apiVersion", "1"}}));
  // apiStrict takes effect here without any apiVersion in the body.
  expect_error(run(BsonDocument{{"distinct", "c"}, {"apiStrict", true}}), 323, "APIStrictError",
               "Provided command distinct is not in API Version 1");
  // The leading 1 is not a stage document and is passed over, $match is accepted, and $currentOp
  // is the stage reported. The same pipeline runs once apiStrict is false.
  BsonArray pipeline{int32_t{1}, BsonDocument{{"$match", BsonDocument{}}},
                     BsonDocument{{"$currentOp", BsonDocument{}}}};
  expect_error(run(BsonDocument{{"aggregate", "c"}, {"pipeline", pipeline}, {"apiStrict", true}}),
               323, "APIStrictError",
               "Provided aggregation pipeline stage $currentOp is not in API Version 1");
  expect_ok(run(BsonDocument{{"aggregate", "c"}, {"pipeline", pipeline}, {"apiStrict", false}}));
}

TEST_F(DispatchTest, MaxTimeMS) {
  expect_error(run(BsonDocument{{"find", "c"}, {"maxTimeMS", "5"}}), 14, "TypeMismatch",
               "BSON field 'FindCommandRequest.maxTimeMS' is the wrong type 'string', expected "
               "types '[decimal, int, double, long]'");
  // 2147483648 is one above the largest int32, so it is refused for its range although its type is
  // accepted.
  expect_error(run(BsonDocument{{"count", "c"}, {"maxTimeMS", int64_t{2147483648}}}), 2, "BadValue",
               "BSON field 'maxTimeMS' value must be <= 2147483647, actual value '2147483648'");
  // A double is refused for its fraction and not for its type: a whole one such as 5.0 is accepted
  // as a limit in the cursor test below.
  expect_error(run(BsonDocument{{"find", "c"}, {"maxTimeMS", 1.5}}), 9, "FailedToParse",
               "Expected an integer: maxTimeMS: 1.5");
  // The name is checked first: an unknown command with a bad maxTimeMS is unknown.
  expect_error(run(BsonDocument{{"nope", 1}, {"maxTimeMS", "x"}}), 59, "CommandNotFound",
               "no such command: 'nope'");
}

TEST_F(DispatchTest, WriteConcern) {
  // Every insert that gets through adds one document to db.c, and the count at the end of the test
  // relies on this.
  auto insert = [](BsonValue wc) {
    return BsonDocument{{"insert", "c"},
                        {"documents", BsonArray{BsonDocument{{"a", 1}}}},
                        {"writeConcern", std::move(wc)}};
  };
  // An unsatisfiable w does not undo the write: the reply stays ok: 1 and carries the failure in a
  // separate field.
  BsonDocument reply = run(insert(BsonDocument{{"w", int32_t{2}}}));
  expect_ok(reply);
  EXPECT_EQ(*reply.get("writeConcernError"),
            BsonValue(BsonDocument{{"code", int32_t{100}},
                                   {"codeName", "CannotSatisfyWriteConcern"},
                                   {"errmsg", "Not enough data-bearing nodes"}}));
  EXPECT_FALSE(run(insert(BsonDocument{{"w", "majority"}})).contains("writeConcernError"));
  // 51 and -1 lie one step outside the accepted range of 0 to 50.
  expect_error(run(insert(BsonDocument{{"w", int32_t{51}}})), 9, "FailedToParse",
               "w has to be a non-negative number and not greater than 50");
  expect_error(run(insert(BsonDocument{{"w", int32_t{-1}}})), 9, "FailedToParse",
               "w has to be a non-negative number and not greater than 50");
  expect_error(run(insert(BsonDocument{{"w", 1.0}})), 14, "TypeMismatch",
               "writeConcern.w must be a number or string");
  expect_error(run(insert(BsonDocument{{"w", "all"}})), 79, "UnknownReplWriteConcern",
               "No write concern mode named 'all' found in replica set configuration");
  expect_error(run(insert(BsonDocument{{"j", "yes"}})), 14, "TypeMismatch",
               "writeConcern.j must be a boolean or integer");
  // wtimeout accepts a fractional double, whereas w just above is refused as the double 1.0.
  expect_ok(run(insert(BsonDocument{{"wtimeout", 1.5}})));
  expect_error(run(insert(BsonDocument{{"wtimeout", "x"}})), 14, "TypeMismatch",
               "writeConcern.wtimeout must be a number");
  expect_error(run(insert(int32_t{1})), 14, "TypeMismatch",
               "BSON field 'insert.writeConcern' is the wrong type 'int', expected type 'object'");
  // ping's write concern is not validated, but its reply is still decorated.
  BsonDocument ping =
      run(BsonDocument{{"ping", 1}, {"writeConcern", BsonDocument{{"w", int64_t{2}}}}});
  expect_ok(ping);
  EXPECT_TRUE(ping.contains("writeConcernError"));
  // An error reply gets no write-concern error.
  EXPECT_FALSE(run(BsonDocument{{"fail", 1}, {"writeConcern", BsonDocument{{"w", 3}}}})
                   .contains("writeConcernError"));
  // Three inserts reached the storage: those with w: 2, w: "majority" and wtimeout: 1.5. A refused
  // write concern must stop the command before its handler runs, or this count would be higher.
  EXPECT_EQ(store_->count_matching("db", "c", BsonDocument{}).value(), 3u);
}

// A field the body holds twice is read at its first occurrence, for each
// envelope field the checks read: the second one never decides.
TEST_F(DispatchTest, RepeatedEnvelopeFieldsCountAtTheirFirstOccurrence) {
  const BsonValue majority(BsonDocument{{"level", "majority"}});
  const BsonValue bogus(BsonDocument{{"level", "bogus"}});
  const BsonValue snapshot(BsonDocument{{"level", "snapshot"}});
  const BsonValue w1(BsonDocument{{"w", int32_t{1}}});
  const BsonValue w51(BsonDocument{{"w", int32_t{51}}});
  const BsonArray docs{BsonDocument{{"a", 1}}};
  struct Case {
    const char* what;
    BsonDocument body;
    int32_t code;  // 0 for ok
  };
  // Each field is tried with the same two values in both orders. Letting the last one win, or
  // failing on any bad one, would break at least one row of a pair. The autocommit rows work
  // through the snapshot level: with false first it counts as a transaction and passes, with true
  // first it gives 246.
  const std::vector<Case> cases = {
      {"apiVersion good first", {{"ping", 1}, {"apiVersion", "1"}, {"apiVersion", "2"}}, 0},
      {"apiVersion bad first", {{"ping", 1}, {"apiVersion", "2"}, {"apiVersion", "1"}}, 322},
      {"apiStrict off first", {{"distinct", "c"}, {"apiStrict", false}, {"apiStrict", true}}, 0},
      {"apiStrict on first", {{"distinct", "c"}, {"apiStrict", true}, {"apiStrict", false}}, 323},
      {"maxTimeMS good first", {{"find", "c"}, {"maxTimeMS", 5}, {"maxTimeMS", "x"}}, 0},
      {"maxTimeMS bad first", {{"find", "c"}, {"maxTimeMS", "x"}, {"maxTimeMS", 5}}, 14},
      {"readConcern good first", {{"find", "c"}, {"readConcern", majority}, {"readConcern", bogus}},
       0},
      {"readConcern bad first", {{"find", "c"}, {"readConcern", bogus}, {"readConcern", majority}},
       9},
      {"autocommit false first",
       {{"insert", "c"},
        {"documents", docs},
        {"readConcern", snapshot},
        {"autocommit", false},
        {"autocommit", true}},
       0},
      {"autocommit true first",
       {{"insert", "c"},
        {"documents", docs},
        {"readConcern", snapshot},
        {"autocommit", true},
        {"autocommit", false}},
       246},
      {"writeConcern good first",
       {{"insert", "c"}, {"documents", docs}, {"writeConcern", w1}, {"writeConcern", w51}},
       0},
      {"writeConcern bad first",
       {{"insert", "c"}, {"documents", docs}, {"writeConcern", w51}, {"writeConcern", w1}},
       9},
  };
  for (const Case& c : cases) {
    const BsonDocument reply = run(c.body);
    if (c.code == 0) {
      EXPECT_EQ(*reply.get("ok"), BsonValue(1.0)) << c.what << morvalen_core::debug_string(reply);
    } else {
      // Checked for null first, so a reply that wrongly succeeds fails with the row's name instead
      // of being dereferenced.
      const BsonValue* code = reply.get("code");
      ASSERT_NE(code, nullptr) << c.what;
      EXPECT_EQ(*code, BsonValue(c.code)) << c.what;
    }
  }
  // The write concern that decorates the reply is the first one too.
  const BsonValue w2(BsonDocument{{"w", int32_t{2}}});
  // w: 2 cannot be met and w: 1 can, so the presence of the error shows which of the two was used.
  EXPECT_TRUE(run(BsonDocument{{"ping", 1}, {"writeConcern", w2}, {"writeConcern", w1}})
                  .contains("writeConcernError"));
  EXPECT_FALSE(run(BsonDocument{{"ping", 1}, {"writeConcern", w1}, {"writeConcern", w2}})
                   .contains("writeConcernError"));
}

TEST_F(DispatchTest, ClusterTimeOnReplicaSetReplies) {
  // Without a replica set name the reply gets no cluster time.
  EXPECT_FALSE(run(BsonDocument{{"ping", 1}}).contains("$clusterTime"));
  ctx_.repl_set_name = "morvalen";
  store_->cluster_time = BsonTimestamp{10, 2};
  // An unknown command never reaches a handler, yet its error reply is decorated like a successful
  // one.
  BsonDocument error = run(BsonDocument{{"nope", 1}});
  expect_error(error, 59, "CommandNotFound", "no such command: 'nope'");
  BsonDocument signature{{"hash", morvalen_core::BsonBinary{0, std::string(20, '\0')}},
                         {"keyId", int64_t{0}}};
  EXPECT_EQ(
      *error.get("$clusterTime"),
      BsonValue(BsonDocument{{"clusterTime", BsonTimestamp{10, 2}}, {"signature", signature}}));
  EXPECT_EQ(*error.get("operationTime"), BsonValue(BsonTimestamp{10, 2}));
  // The handler's own (7, 7) stays, although the storage's cluster time is (10, 2).
  EXPECT_EQ(*run(BsonDocument{{"timed", 1}}).get("operationTime"), BsonValue(BsonTimestamp{7, 7}));
  // With no storage to ask for a time, operationTime falls back to (0, 0) and the command still
  // succeeds.
  ctx_.storage = nullptr;
  EXPECT_EQ(*run(BsonDocument{{"ping", 1}}).get("operationTime"), BsonValue(BsonTimestamp{0, 0}));
}

// A reply whose cluster-time fields are left to the encoder, with them
// written after it, is byte for byte the reply dispatch decorates; a
// snapshot read, whose atClusterTime follows them, and a server outside a
// replica set leave nothing to write.
TEST_F(DispatchTest, ClusterTimeLeftToTheEncoderEncodesAsTheDecoratedReply) {
  store_->cluster_time = BsonTimestamp{10, 2};
  struct Case {
    const char* what;
    BsonDocument body;
    bool repl_set;
    bool deferred;
  };
  // Each body is dispatched twice and the encodings are compared, so the rows use commands that
  // leave no trace: none inserts a document, and the find does not ask for an open cursor, whose
  // id could differ between the runs.
  const Case cases[] = {
      {"success", BsonDocument{{"ping", 1}}, true, true},
      {"error", BsonDocument{{"nope", 1}}, true, true},
      {"handler's own operationTime", BsonDocument{{"timed", 1}}, true, true},
      {"write-concern error first",
       BsonDocument{{"ping", 1}, {"writeConcern", BsonDocument{{"w", int64_t{2}}}}}, true, true},
      {"snapshot read",
       BsonDocument{{"find", "c"}, {"readConcern", BsonDocument{{"level", "snapshot"}}}}, true,
       false},
      {"no replica set", BsonDocument{{"ping", 1}}, false, false},
  };
  for (const Case& c : cases) {
    // Set or cleared for every row, because ctx_ keeps the value of the row before.
    if (c.repl_set) {
      ctx_.repl_set_name = "morvalen";
    } else {
      ctx_.repl_set_name.reset();
    }
    const std::string whole = morvalen_core::encode_document(run(c.body));
    // Declared inside the loop so that it starts empty; a value left from an earlier row would
    // pass for a deferred one.
    std::optional<ClusterTimeFields> fields;
    const BsonDocument reply = dispatch_using(kTable, c.body, ctx_, fields);
    EXPECT_EQ(fields.has_value(), c.deferred) << c.what;
    std::string bytes = morvalen_core::encode_document(reply);
    if (fields) {
      // A BSON document ends in a NUL byte, and further elements have to go before it. It is taken
      // off, the elements are appended, and it is put back.
      bytes.pop_back();
      append_cluster_time_elements(bytes, *fields);
      bytes.push_back('\0');
      // The first four bytes hold the total size, terminator included, in little-endian order, and
      // are stale once elements were added. For 300 bytes (0x12C) the loop writes 2C 01 00 00.
      const auto length = static_cast<uint32_t>(bytes.size());
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
    }
    EXPECT_EQ(bytes, whole) << c.what;
  }
}

TEST_F(DispatchTest, AccessControl) {
  ctx_.require_auth = true;
  // The name is looked up before authentication, so an unknown command is reported as unknown even
  // to a client that has not logged in.
  expect_error(run(BsonDocument{{"fooBar", 1}}), 59, "CommandNotFound",
               "no such command: 'fooBar'");
  expect_error(run(BsonDocument{{"insert", "c"}}), 13, "Unauthorized",
               "command insert requires authentication");
  expect_ok(run(BsonDocument{{"ping", 1}}));
  // An auth object without principals still counts as not authenticated.
  ctx_.auth = std::make_shared<auth::ConnectionAuth>();
  expect_error(run(BsonDocument{{"listDatabases", 1}}), 13, "Unauthorized",
               "command listDatabases requires authentication");
  ctx_.auth->principals.emplace_back("admin", "u");
  ctx_.auth->roles_generation = auth::user_records_generation();
  // Being authenticated is enough for getMore here, since no role has been granted yet.
  expect_ok(run(BsonDocument{{"getMore", int64_t{1}}}));
  // Without a grant for it, a command that needs a privilege is refused.
  expect_error(run(BsonDocument{{"listDatabases", 1}}), 13, "Unauthorized",
               "not authorized on cluster to execute command (action: listDatabases)");
  ctx_.auth->roles.emplace_back("root", "admin");
  expect_ok(run(BsonDocument{{"listDatabases", 1}}));
  // Without the role the command passes again, which shows that require_auth alone turns the
  // privilege check on.
  ctx_.auth->roles.clear();
  ctx_.require_auth = false;
  expect_ok(run(BsonDocument{{"listDatabases", 1}}));
}

// require_auth keeps its default, under which other tests insert freely, so these refusals depend
// on the target and not on who is asking.
TEST_F(DispatchTest, SyntheticViewsRefuseEveryWrite) {
  const std::string oplog = "local.oplog.rs (synthetic read-only view of the MorvalenDB oplog)";
  const std::string users =
      "admin.system.users (synthetic read-only view \u2014 use createUser / updateUser / dropUser "
      "instead)";
  ctx_.db = "local";
  expect_error(run(BsonDocument{{"insert", "oplog.rs"}, {"documents", BsonArray{}}}), 13,
               "Unauthorized", "not authorized for insert on " + oplog);
  // Reading the view is allowed; only the write to the same name above is refused.
  expect_ok(run(BsonDocument{{"find", "oplog.rs"}}));
  ctx_.db = "admin";
  expect_error(run(BsonDocument{{"findAndModify", "system.users"}}), 13, "Unauthorized",
               "not authorized for findAndModify on " + users);
  ctx_.db = "db";
  // The command runs on db, so the refusal has to come from the target named inside the stage.
  // $merge below nests its target one level deeper, under into.
  BsonArray out{BsonDocument{{"$out", BsonDocument{{"db", "local"}, {"coll", "oplog.rs"}}}}};
  expect_error(run(BsonDocument{{"aggregate", "c"}, {"pipeline", out}}), 13, "Unauthorized",
               "not authorized for aggregate on " + oplog);
  BsonArray merge{BsonDocument{
      {"$merge", BsonDocument{{"into", BsonDocument{{"db", "admin"}, {"coll", "system.users"}}}}}}};
  expect_error(run(BsonDocument{{"aggregate", "c"}, {"pipeline", merge}}), 13, "Unauthorized",
               "not authorized for aggregate on " + users);
  // The first namespace is an ordinary one, so the check has to go past it to find the view in the
  // second entry.
  BsonArray ns_info{BsonDocument{{"ns", "db.c"}}, BsonDocument{{"ns", "local.oplog.rs"}}};
  expect_error(run(BsonDocument{{"bulkWrite", 1}, {"nsInfo", ns_info}}), 13, "Unauthorized",
               "not authorized for bulkWrite on " + oplog);
}

TEST_F(DispatchTest, HandlerErrorsAndTimeLimitedCursors) {
  expect_error(run(BsonDocument{{"fail", 1}}), 2, "BadValue", "handler failed");
  auto find = [](BsonValue max_time, bool open) {
    return BsonDocument{{"find", "c"}, {"maxTimeMS", std::move(max_time)}, {"open", open}};
  };
  // A time limit on a find that leaves no cursor open must register nothing, and must not mark id
  // 0 as limited either.
  EXPECT_EQ(cursor_id_of(run(find(int32_t{100}, false))), 0);
  EXPECT_EQ(cursors_->len(), 0u);
  // A limit of 0 means no limit, so this cursor must stay unmarked.
  const int64_t zero_limit = cursor_id_of(run(find(int32_t{0}, true)));
  const int64_t limited = cursor_id_of(run(find(int32_t{100}, true)));
  const int64_t double_limit = cursor_id_of(run(find(5.0, true)));
  // The handler opens a new cursor here as well, but a limit given to getMore does not mark it.
  const int64_t get_more = cursor_id_of(
      run(BsonDocument{{"getMore", limited}, {"maxTimeMS", int32_t{100}}, {"open", true}}));
  EXPECT_FALSE(cursors_->is_time_limited(0));
  EXPECT_FALSE(cursors_->is_time_limited(zero_limit));
  EXPECT_TRUE(cursors_->is_time_limited(limited));
  EXPECT_TRUE(cursors_->is_time_limited(double_limit));
  EXPECT_FALSE(cursors_->is_time_limited(get_more));

  // Dispatch passes the missing storage on to the handler, whose error then becomes the reply.
  ctx_.storage = nullptr;
  expect_error(run(BsonDocument{{"insert", "c"}, {"documents", BsonArray{}}}), 1, "InternalError",
               "storage backend not configured");
  // Asked of the context directly, because cursor_handler dereferences the registry without asking
  // for an error first.
  ctx_.cursors = nullptr;
  EXPECT_EQ(ctx_.cursors_or_error().error(),
            CommandError(1, "InternalError", "cursor registry not configured"));
}

// Exactly the writing commands have their write concern validated: a name
// of the same length, or one letter or one case away, is not one of them.
TEST(WriteConcernCommandsTest, ExactNamesOnly) {
  for (std::string_view name :
       {"insert", "update", "delete", "findAndModify", "findandmodify", "create", "drop",
        "dropDatabase", "collMod", "collmod", "createIndexes", "dropIndexes", "renameCollection"}) {
    EXPECT_TRUE(is_write_concern_command(name)) << name;
  }
  // collmod is accepted above and collMoD is not, so the two spellings are separate exact names
  // and case is not ignored in general.
  for (std::string_view name : {"", "find", "insers", "Insert", "inserts", "updat", "dropIndex",
                                "collMoD", "renameCollectioN", "createIndexez", "ping"}) {
    EXPECT_FALSE(is_write_concern_command(name)) << name;
  }
}

TEST(PipelineRequirementsTest, SecondaryPrivileges) {
  // Stages that name no database fall back to the command's, d. $out needs insert and remove on
  // its target, $merge insert and update, and $lookup needs find. The search also goes into the
  // pipelines nested in $facet and $unionWith: the $out inside the latter is what brings in
  // database z.
  BsonArray pipeline{
      BsonDocument{{"$out", "x"}},
      BsonDocument{{"$merge", BsonDocument{{"into", BsonDocument{{"db", "e"}, {"coll", "y"}}}}}},
      BsonDocument{
          {"$facet", BsonDocument{{"f", BsonArray{BsonDocument{{"$lookup", BsonDocument{}}}}}}}},
      BsonDocument{{"$unionWith",
                    BsonDocument{{"pipeline",
                                  BsonArray{BsonDocument{{"$out", BsonDocument{{"db", "z"}}}}}}}}},
      BsonDocument{{"$lookup", BsonDocument{}}},
  };
  auto pairs = pipeline_secondary_requirements(
      BsonDocument{{"aggregate", "c"}, {"pipeline", pipeline}}, "d");
  // Sorted by action and then by database, without repeats: find on d is listed once although the
  // pipeline holds two $lookup stages.
  EXPECT_EQ(pairs, (std::vector<PrivilegePair>{{"find", "d"},
                                               {"insert", "d"},
                                               {"insert", "e"},
                                               {"insert", "z"},
                                               {"remove", "d"},
                                               {"remove", "z"},
                                               {"update", "e"}}));
}

// $merge may insert into and update its target whatever its modes say; a
// merge that deletes what it matches needs remove as well.
TEST(PipelineRequirementsTest, MergeModes) {
  struct Case {
    BsonDocument merge;
    std::vector<PrivilegePair> pairs;
  };
  // The plain string "x" names just a collection, so the pairs fall on d, the database passed with
  // the command. Even fail and discard leave the set unchanged.
  const std::vector<PrivilegePair> both = {{"insert", "d"}, {"update", "d"}};
  const std::vector<Case> cases = {
      {BsonDocument{{"into", "x"}, {"whenMatched", "keepExisting"}}, both},
      {BsonDocument{{"into", "x"}, {"whenMatched", "replace"}, {"whenNotMatched", "discard"}},
       both},
      {BsonDocument{{"into", "x"}, {"whenMatched", BsonArray{}}, {"whenNotMatched", "fail"}},
       both},
      {BsonDocument{{"into", "x"}, {"whenMatched", "fail"}, {"whenNotMatched", "insert"}}, both},
      {BsonDocument{{"into", "x"}, {"whenMatched", "delete"}, {"whenNotMatched", "discard"}},
       {{"insert", "d"}, {"remove", "d"}, {"update", "d"}}},
  };
  for (const auto& c : cases) {
    BsonArray pipeline{BsonDocument{{"$merge", c.merge}}};
    // The order of the pairs counts as well, which is why remove stands between insert and update
    // in the delete row.
    EXPECT_EQ(pipeline_secondary_requirements(
                  BsonDocument{{"aggregate", "c"}, {"pipeline", pipeline}}, "d"),
              c.pairs)
        << morvalen_core::debug_string(c.merge);
  }
}

}  // namespace
}  // namespace morvalen_commands
