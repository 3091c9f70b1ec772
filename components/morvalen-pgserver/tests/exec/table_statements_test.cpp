// CREATE TABLE, INSERT and DROP TABLE carried out on sessions over a store
// in a temporary folder, planned as the statement driver plans them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "../catalog/catalog_test_support.h"
#include "../wire/wire_format_support.h"
#include "integrity/unique_violations.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/oids.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::Execution;
using halvern::api::results::QueryResponse;
using halvern::api::results::Response;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::info_of;
using Responses = std::vector<Response>;
using Fields = std::vector<std::optional<std::string>>;

// Statements go through SQL, while results are also checked in the store itself: run plans and
// executes, ok, returned and fails wrap it for the three expected outcomes, and docs, doc and
// index read collections and indexes without SQL. a_ and b_ are two sessions over the same store,
// so a test can tell what one sees before the other does.
class TableStatements : public testing::CatalogFixture {
 protected:
  // Plans and executes one statement on `s` (outside any transaction
  // unless `open` is given).
  halvern::Result<Responses> run(const std::shared_ptr<PgHandler>& s, std::string_view sql,
                                 Open* open = nullptr) {
    // The lambda returns nothing and reports by assigning out, so out needs a value beforehand. It
    // begins as an error, so that a body that did not run could not pass for a success.
    halvern::Result<Responses> out =
        std::unexpected(PgHandler::err(morvalen_pgplan::Error::internal("")));
    auto body = [&] {
      // The steps depend on their order: the session's user types are installed, the statement is
      // planned against the session's own lookup, then the plan is moved into execute. All three
      // sit in the lambda so that, with an open transaction, planning happens inside it too and
      // finds tables created there earlier.
      s->install_user_types();
      auto plan = morvalen_pgplan::plan_with_session_types(
          sql, [&](std::string_view t) { return s->lookup(t); }, {}, {}, s->session_timezone());
      if (!plan) {
        // Planner errors are turned into the same error type that execute yields, so fails can
        // check a code without knowing which stage refused the statement.
        out = std::unexpected(PgHandler::err(plan.error()));
        return;
      }
      out = s->execute(std::move(*plan), 0);
    };
    if (open != nullptr)
      in(*open, body);
    else
      body();
    return out;
  }
  halvern::Result<Responses> run(std::string_view sql) { return run(a_, sql); }

  // The statement must succeed; its command tag.
  std::string ok(std::string_view sql, const std::shared_ptr<PgHandler>& s = nullptr,
                 Open* open = nullptr) {
    // A null handler stands for a_, because a default argument cannot name a non-static member.
    auto r = run(s ? s : a_, sql, open);
    // These helpers return values, and the ASSERT macros need a void function, so failures are
    // recorded with EXPECT and an empty result is returned. An empty tag therefore comes from a
    // failed statement or from one that did not give exactly one response.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    if (!r || r->size() != 1) return "";
    if (auto* e = r->front().get<Execution>()) return e->tag.text();
    if (auto* q = r->front().get<QueryResponse>()) return q->tag;
    return "?";
  }

  // The statement's RETURNING rows, each row's fields as text.
  std::vector<Fields> returned(std::string_view sql, const std::shared_ptr<PgHandler>& s = nullptr,
                               Open* open = nullptr) {
    auto r = run(s ? s : a_, sql, open);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    std::vector<Fields> out;
    if (!r) return out;
    auto* q = r->front().get<QueryResponse>();
    EXPECT_NE(q, nullptr);
    if (q == nullptr) return out;
    // This ties the helper to INSERT statements: a RETURNING clause on another statement would
    // fail here. The tag carries no row count, so the number of rows has to be judged from the
    // returned vector.
    EXPECT_EQ(q->tag, "INSERT 0");
    // The result of next is two-layered: an empty optional ends the rows, while a present one may
    // still hold an error. A failed row is reported and left out, and the loop goes on to the
    // next.
    while (auto row = q->rows->next()) {
      EXPECT_TRUE(*row);
      if (*row) out.push_back(testing::split_fields((*row)->values));
    }
    return out;
  }

  halvern::error::ErrorInfo fails(std::string_view sql) { return info_of(run(sql)); }

  // Documents come in the order the store yields them, so callers that compare several rows sort
  // them first. The default empty filter matches the whole collection.
  std::vector<BsonDocument> docs(std::string_view coll, const BsonDocument& filter = {}) {
    std::vector<BsonDocument> out;
    auto found = store_->find_matching(testing::kCatalogDb, coll, filter);
    EXPECT_TRUE(found);
    if (found)
      for (const auto& bytes : *found) out.push_back(*morvalen_core::decode_document(bytes));
    return out;
  }
  // The id is matched as a string, which suits the catalog collections, keyed by name. Rows with
  // integer keys need docs with an int32 filter instead.
  std::optional<BsonDocument> doc(std::string_view coll, std::string_view id) {
    auto d = docs(coll, BsonDocument{{"_id", id}});
    if (d.empty()) return std::nullopt;
    return d.front();
  }
  std::optional<BsonDocument> index(std::string_view coll, std::string_view name) {
    auto listed = store_->list_indexes(testing::kCatalogDb, coll);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& i : *listed)
        if (const BsonValue* n = i.get("name"); n && n->is_string() && n->as_string() == name)
          return i;
    return std::nullopt;
  }
  std::vector<std::string> ids(std::string_view table) {
    std::vector<std::string> out;
    // The ids are sorted as text, not as numbers, so 10 would come before 2.
    for (const auto& d : docs(table)) out.push_back(morvalen_core::debug_string(*d.get("_id")));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only the named fields change; for instance is_called keeps its earlier value when it is not in
  // the set. The write goes past the sessions, so once values have been drawn from the sequence,
  // note_sequence_written must follow or a session may go on with values it already holds.
  void set_sequence(std::string_view name, const BsonDocument& set) {
    auto r = store_->update_matching(testing::kCatalogDb, "__sql_sequences__",
                                     BsonDocument{{"_id", name}}, BsonDocument{{"$set", set}},
                                     false, false);
    ASSERT_TRUE(r);
    // A misspelled sequence name would match nothing and leave the test running on the old state,
    // so one matched document is required.
    ASSERT_EQ(r->matched, 1u);
  }

  // Each column exercises one rule: id draws from t_id_seq, a refuses NULL, b takes at most four
  // characters, and u is unique but may be NULL. The name t and the column order show up in
  // expected constraint names and in the "Failing row contains" details.
  static constexpr std::string_view kTable =
      "CREATE TABLE t (id serial primary key, a int not null, b text check (length(b) < 5), u int "
      "unique)";
};

std::string dbg(const BsonValue* v) { return v ? morvalen_core::debug_string(*v) : "<none>"; }

TEST_F(TableStatements, CreateTableWritesCollectionCatalogSequenceIndexAndRowType) {
  EXPECT_EQ(ok(kTable), "CREATE TABLE");
  auto exists = store_->collection_exists(testing::kCatalogDb, "t");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(doc("__sql_catalog__", "t"));

  auto seq = doc("__sql_sequences__", "t_id_seq");
  ASSERT_TRUE(seq);
  // last_value 1 together with is_called false means that 1 itself is handed out next. Were
  // is_called true, the next value would be last_value plus the increment, here 2.
  EXPECT_EQ(seq->get("last_value")->as_int64(), 1);
  EXPECT_EQ(seq->get("max_value")->as_int64(), 2147483647);
  EXPECT_EQ(dbg(seq->get("is_called")), "false");
  EXPECT_EQ(seq->get("owned_by")->as_string(), "t.id");

  auto u = index("t", "t_u_key");
  ASSERT_TRUE(u);
  EXPECT_EQ(dbg(u->get("key")), morvalen_core::debug_string(BsonDocument{{"u", int32_t{1}}}));
  EXPECT_EQ(dbg(u->get("unique")), "true");
  // Rows whose u is NULL fall outside the partial index. That is how two rows with NULL can
  // coexist under a unique index, while two rows with u = 5 collide.
  EXPECT_EQ(dbg(u->get("partialFilterExpression")),
            morvalen_core::debug_string(
                BsonDocument{{"u", BsonDocument{{"$ne", morvalen_core::BsonNull{}}}}}));

  // The first row type of a fresh database.
  auto row_type = doc("__sql_composites__", "t");
  ASSERT_TRUE(row_type);
  EXPECT_EQ(row_type->get("oid")->as_int64(), kFirstCompositeOid);
  EXPECT_EQ(dbg(row_type->get("relation")), "true");
  auto def = a_->lookup("t");
  ASSERT_TRUE(def);
  // columns counts from zero and column_number from one, so columns[1], which is a, has number 2.
  ASSERT_TRUE(def->columns[1].origin);
  EXPECT_EQ(def->columns[1].origin->table_oid, 67000);
  EXPECT_EQ(def->columns[1].origin->column_number, 2);
}

// The maximum is the largest value of the column's integer width: 4 bytes for serial, 8 for
// bigserial and 2 for smallserial.
TEST_F(TableStatements, SerialMaximaFollowTheColumnType) {
  struct Case {
    std::string_view sql, sequence;
    int64_t max;
  } cases[] = {
      {"CREATE TABLE s4 (id serial)", "s4_id_seq", 2147483647},
      {"CREATE TABLE s8 (id bigserial)", "s8_id_seq", 9223372036854775807},
      {"CREATE TABLE s2 (id smallserial)", "s2_id_seq", 32767},
  };
  for (const auto& c : cases) {
    ok(c.sql);
    auto seq = doc("__sql_sequences__", c.sequence);
    ASSERT_TRUE(seq) << c.sql;
    EXPECT_EQ(seq->get("max_value")->as_int64(), c.max) << c.sql;
  }
}

TEST_F(TableStatements, IfNotExistsWritesNothing) {
  ok("CREATE TABLE t (a int)");
  for (std::string_view sql : {"CREATE TABLE IF NOT EXISTS t (b text, c int)",
                               "CREATE TABLE IF NOT EXISTS pg_type (b text)"})
    EXPECT_EQ(ok(sql), "CREATE TABLE") << sql;
  // The name alone decides: the second statement lists two columns, yet the stored definition
  // keeps its single one. The pg_type case shows that a system catalog name counts as existing
  // too, and leaves no catalog or row-type document behind.
  EXPECT_EQ(docs("__sql_catalog__").size(), 1u);
  EXPECT_EQ(docs("__sql_composites__").size(), 1u);
  EXPECT_EQ(a_->lookup("t")->columns.size(), 1u);
  auto again = fails("CREATE TABLE t (a int)");
  EXPECT_EQ(again.code, "42P07");
  EXPECT_EQ(again.message, "relation \"t\" already exists");
}

// Rows left under the session's stored name for a temporary table (an
// ended session's, with no table recorded over them) never show in the
// new table; a permanent table of the name keeps its own.
TEST_F(TableStatements, TemporaryTableStartsEmptyOverALeftCollection) {
  ok("CREATE TABLE t (a int)");
  ok("INSERT INTO t VALUES (1)");
  // This plants a row, with a = 7, under the name the session will use for its temporary t. CREATE
  // TEMP TABLE has to clear it, or the first read of the new table would show a row nobody
  // inserted.
  put(a_->temporary_store_name("t"), {{"_id", int32_t{5}}, {"a", int32_t{7}}});
  ok("CREATE TEMP TABLE t (a int)");
  EXPECT_TRUE(docs(a_->temporary_store_name("t")).empty());
  EXPECT_EQ(docs("t").size(), 1u);
  EXPECT_EQ(ok("INSERT INTO t VALUES (2)"), "INSERT 0 1");
  // The unqualified INSERT reached the temporary table, which hides the permanent one of the same
  // name: the count here went from 0 to 1, while the permanent t still holds its one row.
  EXPECT_EQ(docs(a_->temporary_store_name("t")).size(), 1u);
  EXPECT_EQ(docs("t").size(), 1u);
}

TEST_F(TableStatements, NamesTakenByTypes) {
  put("__sql_composites__", {{"_id", "pair"},
                             {"composite", "pair"},
                             {"schema", "public"},
                             {"fields", morvalen_core::BsonArray{}},
                             {"oid", int64_t{67000}}});
  put("__sql_enums__", {{"_id", "mood"},
                        {"enum", "mood"},
                        {"schema", "public"},
                        {"oid", int64_t{65000}},
                        {"labels", morvalen_core::BsonArray{"ok"}}});
  put("__sql_base_types__", {{"_id", "x"},
                             {"base", "x"},
                             {"schema", "public"},
                             {"oid", int64_t{71000}},
                             {"defined", false}});
  // The three type documents were written straight to the store, so the session has to be told
  // that its definitions changed before it plans against them.
  a_->definitions_changed();
  // The kind of type decides the error. A composite shares the relation namespace and gives 42P07,
  // even with IF NOT EXISTS, since it is no table that could be skipped. Enums and built-in types,
  // under either of their names, give 42710. A type with defined false is a shell, and a column
  // cannot use it, not even as an array element.
  struct Case {
    std::string_view sql, code, message;
  } cases[] = {
      {"CREATE TABLE pair (a int)", "42P07", "relation \"pair\" already exists"},
      {"CREATE TABLE IF NOT EXISTS pair (a int)", "42P07", "relation \"pair\" already exists"},
      {"CREATE TABLE mood (a int)", "42710", "type \"mood\" already exists"},
      {"CREATE TABLE integer (a int)", "42710", "type \"integer\" already exists"},
      {"CREATE TABLE int4 (a int)", "42710", "type \"int4\" already exists"},
      {"CREATE TABLE w (a x)", "42704", "type \"x\" is only a shell"},
      {"CREATE TABLE w (a x[])", "42704", "type \"x\" is only a shell"},
      {"CREATE TABLE w (a int REFERENCES missing)", "42P01", "relation \"missing\" does not exist"},
  };
  for (const auto& c : cases) {
    auto e = fails(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
    if (c.code == "42710") {
      EXPECT_EQ(e.hint,
                "A relation has an associated type of the same name, so you must use a "
                "name that doesn't conflict with any existing type.");
    }
  }
  // Nothing was created by the refused statements.
  EXPECT_TRUE(docs("__sql_catalog__").empty());
  // Three of the refused statements name w, and each fails on a column type or a reference. The
  // checks have to come before the collection is made, or an empty w would remain.
  auto w = store_->collection_exists(testing::kCatalogDb, "w");
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
}

TEST_F(TableStatements, ForeignKeyStoresTheReferencedKey) {
  ok("CREATE TABLE t1 (id int primary key)");
  ok("CREATE TABLE t2 (a int REFERENCES t1)");
  auto def = a_->lookup("t2");
  ASSERT_TRUE(def);
  ASSERT_EQ(def->foreign_keys.size(), 1u);
  // REFERENCES t1 names no column. The referenced primary key is filled in when the table is
  // created, so the stored definition holds "id" rather than an empty list.
  EXPECT_EQ(def->foreign_keys[0].ref_columns, std::vector<std::string>{"id"});
}

TEST_F(TableStatements, UniqueIndexShapes) {
  ok("CREATE TABLE m (id int primary key, a int, b text, UNIQUE (a, b), UNIQUE (a, id), "
     "CONSTRAINT d UNIQUE (b) DEFERRABLE)");
  auto ab = index("m", "m_a_b_key");
  ASSERT_TRUE(ab);
  using morvalen_core::BsonArray;
  using morvalen_core::BsonNull;
  // With several columns, the filter asks that each of them be non-null. A row with NULL in either
  // a or b stays out of the index and cannot collide.
  EXPECT_EQ(dbg(ab->get("partialFilterExpression")),
            morvalen_core::debug_string(BsonDocument{
                {"$and", BsonArray{BsonDocument{{"a", BsonDocument{{"$ne", BsonNull{}}}}},
                                   BsonDocument{{"b", BsonDocument{{"$ne", BsonNull{}}}}}}}}));
  // The primary-key column's field is `_id`.
  auto id = index("m", "m_a_id_key");
  ASSERT_TRUE(id);
  EXPECT_EQ(dbg(id->get("key")),
            morvalen_core::debug_string(BsonDocument{{"a", int32_t{1}}, {"_id", int32_t{1}}}));
  // A deferrable constraint is enforced at once rather than never.
  ASSERT_TRUE(index("m", "d"));
  ok("INSERT INTO m VALUES (1, 1, 'x')");
  // The row is chosen to break d alone: (a, b) is (2, x) against (1, x), and (a, id) is (2, 2)
  // against (1, 1), so both of those indexes accept it and only b = 'x' repeats.
  auto e = fails("INSERT INTO m VALUES (2, 2, 'x')");
  EXPECT_EQ(e.code, "23505");
  EXPECT_EQ(e.message, "duplicate key value violates unique constraint \"d\"");
  EXPECT_EQ(e.detail, "Key (b)=(x) already exists.");
}

TEST_F(TableStatements, InsertReturnsSerialValuesAndReportsViolations) {
  ok(kTable);
  EXPECT_EQ(returned("INSERT INTO t (a, b) VALUES (1, 'x') RETURNING id"),
            (std::vector<Fields>{{"1"}}));
  EXPECT_EQ(returned("INSERT INTO t (a, b) VALUES (2, 'y') RETURNING id, a + 1"),
            (std::vector<Fields>{{"2", "3"}}));

  // The cases depend on their order because failed inserts use up serial values. Ids 1 and 2 are
  // taken above; the first case gives its own id and draws none; the next three draw 3, 4 and 5,
  // which is what their "Failing row contains" details show.
  struct Case {
    std::string_view sql, code, message;
    std::optional<std::string> detail, column, constraint;
  } cases[] = {
      {"INSERT INTO t (id, a) VALUES (1, 5)", "23505",
       "duplicate key value violates unique constraint \"t_pkey\"", "Key (id)=(1) already exists.",
       std::nullopt, "t_pkey"},
      {"INSERT INTO t (a, b) VALUES (NULL, 'x')", "23502",
       "null value in column \"a\" of relation \"t\" violates not-null constraint",
       "Failing row contains (3, null, x, null).", "a", std::nullopt},
      // NOT NULL is reported before CHECK.
      {"INSERT INTO t (b) VALUES ('toolong')", "23502",
       "null value in column \"a\" of relation \"t\" violates not-null constraint",
       "Failing row contains (4, null, toolong, null).", "a", std::nullopt},
      {"INSERT INTO t (a, b) VALUES (1, 'toolong')", "23514",
       "new row for relation \"t\" violates check constraint \"t_b_check\"",
       "Failing row contains (5, 1, toolong, null).", std::nullopt, "t_b_check"},
  };
  for (const auto& c : cases) {
    auto e = fails(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
    EXPECT_EQ(e.detail, c.detail) << c.sql;
    EXPECT_EQ(e.column, c.column) << c.sql;
    EXPECT_EQ(e.constraint, c.constraint) << c.sql;
    EXPECT_EQ(e.schema, "public") << c.sql;
    EXPECT_EQ(e.table, "t") << c.sql;
  }
  // A NULL b passes the CHECK; two NULL u are both stored.
  EXPECT_EQ(ok("INSERT INTO t (a) VALUES (7), (8)"), "INSERT 0 2");
  ok("INSERT INTO t (a, u) VALUES (9, 5)");
  auto dup = fails("INSERT INTO t (a, u) VALUES (10, 5)");
  EXPECT_EQ(dup.message, "duplicate key value violates unique constraint \"t_u_key\"");
  EXPECT_EQ(dup.detail, "Key (u)=(5) already exists.");
  // The five rows are the two from the RETURNING inserts, the two with a NULL u and the one with u
  // = 5. None of the refused inserts left a row.
  EXPECT_EQ(docs("t").size(), 5u);
}

TEST_F(TableStatements, CheckEvaluationErrorsKeepTheirState) {
  ok("CREATE TABLE c (a int, CHECK (10 / a > 1))");
  // Dividing by zero surfaces as 22012 rather than as a check violation, 23514. With a NULL, the
  // condition is NULL rather than false, and a CHECK refuses only false.
  auto e = fails("INSERT INTO c VALUES (0)");
  EXPECT_EQ(e.code, "22012");
  EXPECT_EQ(ok("INSERT INTO c VALUES (NULL)"), "INSERT 0 1");
}

TEST_F(TableStatements, DefaultsFillOmittedColumnsOnly) {
  ok("CREATE TABLE d (id int primary key, n int default 7, s text default 'z')");
  // n is omitted and takes its default 7. s is given as NULL, and an explicit NULL is a value, so
  // the default 'z' does not replace it.
  EXPECT_EQ(returned("INSERT INTO d (id, s) VALUES (1, NULL) RETURNING id, n, s"),
            (std::vector<Fields>{{"1", "7", std::nullopt}}));
}

TEST_F(TableStatements, SequenceAdvances) {
  ok("CREATE TABLE q (id serial, v int)");
  // Since is_called is true, 10 counts as already used and the first value is 10 + 5 = 15,
  // followed by 20 and 25.
  set_sequence("q_id_seq",
               {{"last_value", int64_t{10}}, {"increment", int64_t{5}}, {"is_called", true}});
  EXPECT_EQ(returned("INSERT INTO q (v) VALUES (1), (2), (3) RETURNING id"),
            (std::vector<Fields>{{"15"}, {"20"}, {"25"}}));
  // The document holds the end of the block written ahead, never less
  // than a value handed out.
  const int64_t ahead = doc("__sql_sequences__", "q_id_seq")->get("last_value")->as_int64();
  EXPECT_GE(ahead, 25);
  // Writing ahead moves last_value by whole increments from 10, so whatever the block size, the
  // distance is a multiple of 5. The test leaves the size itself open.
  EXPECT_EQ((ahead - 10) % 5, 0);
  // An explicit value leaves the sequence where it was.
  ok("INSERT INTO q VALUES (100, 4)");
  EXPECT_EQ(doc("__sql_sequences__", "q_id_seq")->get("last_value")->as_int64(), ahead);
  // The next value follows the last one handed out, 25 + 5 = 30, even if the document already
  // stands further ahead.
  EXPECT_EQ(returned("INSERT INTO q (v) VALUES (5) RETURNING id"), (std::vector<Fields>{{"30"}}));

  // One value is left: is_called is still true from before, so the next is 2 + 1 = 3, which is
  // also the maximum.
  set_sequence("q_id_seq",
               {{"last_value", int64_t{2}}, {"increment", int64_t{1}}, {"max_value", int64_t{3}}});
  // The session may still hold values from the earlier block. Without this call it could go on
  // with 35 instead of reading the rewritten document.
  a_->note_sequence_written("q_id_seq");
  auto e = fails("INSERT INTO q (v) VALUES (1), (2)");
  EXPECT_EQ(e.code, "2200H");
  EXPECT_EQ(e.message, "nextval: reached maximum value of sequence \"q_id_seq\" (3)");
  // Two rows need 3 and 4, and 4 is past the maximum. The whole request is refused without moving
  // the document, so 3 is still there for the single-row insert that follows.
  EXPECT_EQ(doc("__sql_sequences__", "q_id_seq")->get("last_value")->as_int64(), 2);
  // The block written ahead stops at the maximum.
  EXPECT_EQ(returned("INSERT INTO q (v) VALUES (1) RETURNING id"), (std::vector<Fields>{{"3"}}));
  EXPECT_EQ(doc("__sql_sequences__", "q_id_seq")->get("last_value")->as_int64(), 3);
  EXPECT_EQ(fails("INSERT INTO q (v) VALUES (1)").code, "2200H");

  // A missing sequence fails even when every row gives the column.
  remove("__sql_sequences__", "q_id_seq");
  a_->note_sequence_written("q_id_seq");
  auto gone = fails("INSERT INTO q VALUES (1, 1)");
  EXPECT_EQ(gone.code, "42P01");
  EXPECT_EQ(gone.message, "relation \"q_id_seq\" does not exist");
}

TEST_F(TableStatements, CollidingSequenceNamesGetADigit) {
  ok("CREATE TABLE a_b (c serial, v int)");
  ok("CREATE TABLE a (b_c serial, v int)");
  // Table a_b with column c and table a with column b_c both lead to the name a_b_c_seq. The
  // second sequence gets a 1 appended, and the column records the actual name, which INSERT and
  // DROP must use instead of deriving it again.
  EXPECT_EQ(a_->lookup("a")->columns[0].sequence, "a_b_c_seq1");
  ok("INSERT INTO a_b (v) VALUES (0)");
  EXPECT_EQ(returned("INSERT INTO a (v) VALUES (0) RETURNING b_c"), (std::vector<Fields>{{"1"}}));
  ok("DROP TABLE a");
  // Dropping a has to remove a_b_c_seq1 and leave the sequence of a_b alone, which then continues
  // with 2.
  EXPECT_TRUE(doc("__sql_sequences__", "a_b_c_seq"));
  EXPECT_EQ(returned("INSERT INTO a_b (v) VALUES (0) RETURNING c"), (std::vector<Fields>{{"2"}}));
}

TEST_F(TableStatements, DropTableRemovesWhatCreateMade) {
  ok(kTable);
  ok("INSERT INTO t (a) VALUES (1), (2)");
  EXPECT_EQ(ok("DROP TABLE t"), "DROP TABLE");
  EXPECT_FALSE(doc("__sql_sequences__", "t_id_seq"));
  EXPECT_FALSE(doc("__sql_catalog__", "t"));
  EXPECT_FALSE(doc("__sql_composites__", "t"));
  EXPECT_FALSE(a_->lookup("t"));
  // The same name is created again in the same session, so values held for the old sequence must
  // be gone: numbering restarts at 1 instead of going on at 3.
  ok(kTable);
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (1) RETURNING id"), (std::vector<Fields>{{"1"}}));
  // OIDs are not reused.
  EXPECT_EQ(doc("__sql_composites__", "t")->get("oid")->as_int64(), 67001);

  EXPECT_EQ(ok("DROP TABLE IF EXISTS missing"), "DROP TABLE");
  ok("CREATE TABLE x (a int)");
  ok("CREATE TABLE y (a int)");
  // Names are handled from left to right outside an open transaction: x is dropped before missing
  // is reached and stays dropped, while y is not reached.
  auto e = fails("DROP TABLE x, missing, y");
  EXPECT_EQ(e.code, "42P01");
  EXPECT_EQ(e.message, "table \"missing\" does not exist");
  EXPECT_FALSE(a_->lookup("x"));
  EXPECT_TRUE(a_->lookup("y"));
  EXPECT_EQ(ok("DROP TABLE IF EXISTS y, missing"), "DROP TABLE");
  EXPECT_FALSE(a_->lookup("y"));
}

TEST_F(TableStatements, DropOfAReferencedTableIsRefused) {
  ok("CREATE TABLE p (id int primary key)");
  ok("CREATE TABLE t (id int primary key, pid int REFERENCES p)");
  auto e = fails("DROP TABLE p");
  EXPECT_EQ(e.code, "2BP01");
  EXPECT_EQ(e.message, "cannot drop table p because other objects depend on it");
  EXPECT_EQ(e.detail, "constraint t_pid_fkey on table t depends on table p");
  EXPECT_EQ(e.hint, "Use DROP ... CASCADE to drop the dependent objects too.");
  // The refusal has to come before anything is removed, so both the definition and the stored
  // collection of p are checked.
  EXPECT_TRUE(a_->lookup("p"));
  auto p = store_->collection_exists(testing::kCatalogDb, "p");
  ASSERT_TRUE(p);
  EXPECT_TRUE(*p);
  // Dropped together, nothing is left dangling.
  EXPECT_EQ(ok("DROP TABLE t, p"), "DROP TABLE");
  EXPECT_FALSE(a_->lookup("p"));
}

TEST_F(TableStatements, WideNumericKeysCollide) {
  ok("CREATE TABLE n (id numeric primary key)");
  // This number has 41 digits, more than the 34 a BSON decimal128 can hold, so equality of such
  // keys cannot rest on that type. Forms that differ only in trailing zeros after the point must
  // still count as the same key.
  const std::string wide = "1" + std::string(40, '0');
  auto e = fails("INSERT INTO n VALUES (" + wide + ".0), (" + wide + ".00)");
  EXPECT_EQ(e.code, "23505");
  EXPECT_EQ(e.message, "duplicate key value violates unique constraint \"n_pkey\"");
  // This insert succeeds only because the refused two-row statement stored neither row. The next
  // one then finds the duplicate against a stored row instead of within its own statement.
  ok("INSERT INTO n VALUES (" + wide + ")");
  EXPECT_EQ(fails("INSERT INTO n VALUES (" + wide + ".000)").code, "23505");
  EXPECT_EQ(fails("INSERT INTO n VALUES (1.5), (1.50)").code, "23505");
}

TEST_F(TableStatements, InsertFromAQuery) {
  ok("CREATE TABLE src (id int primary key, a int, b text)");
  ok("INSERT INTO src VALUES (1, 10, 'x'), (2, NULL, 'y')");
  ok("CREATE TABLE dst (id serial primary key, a int, b text default 'd')");
  // ORDER BY fixes which source row gets which serial value: a = 10 gets 1 and the NULL gets 2. b
  // is not among the target columns, so its default applies to both rows.
  EXPECT_EQ(returned("INSERT INTO dst (a) SELECT a FROM src ORDER BY id RETURNING id, a, b"),
            (std::vector<Fields>{{"1", "10", "d"}, {"2", std::nullopt, "d"}}));
  // NULL from the source is stored as a null field, not left out.
  auto stored = docs("dst", BsonDocument{{"_id", int32_t{2}}});
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].get("a"));
  EXPECT_TRUE(stored[0].get("a")->is_null());
  EXPECT_EQ(returned("INSERT INTO dst (a) SELECT a FROM src WHERE id > 5 RETURNING id"),
            std::vector<Fields>{});
  EXPECT_EQ(ok("INSERT INTO dst (a) SELECT a FROM src WHERE id > 5"), "INSERT 0 0");
  auto more = fails("INSERT INTO dst (a) SELECT a, b FROM src");
  EXPECT_EQ(more.code, "42601");
  EXPECT_EQ(more.message, "INSERT has more expressions than target columns");
  EXPECT_EQ(ok("INSERT INTO dst (a, b) VALUES (1, 'v'), (2, 'w')"), "INSERT 0 2");
}

TEST_F(TableStatements, UpdateRowsSetsRemovesAndMapsConflicts) {
  ok("CREATE TABLE r (id int primary key, a int unique, b text)");
  ok("INSERT INTO r VALUES (1, 1, 'x'), (2, 2, 'y'), (3, 3, 'z')");
  // The filter uses stored field names, so the key is _id. The fourth argument holds the fields to
  // set and the last one those to remove: rows 2 and 3 get b = 'w' and lose a. Both then lack a,
  // without conflicting under its unique constraint.
  auto n = update_rows(*a_, "r", BsonDocument{{"_id", BsonDocument{{"$gte", int32_t{2}}}}},
                       BsonDocument{{"b", "w"}}, {"a"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto two = docs("r", BsonDocument{{"_id", int32_t{2}}});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].get("b")->as_string(), "w");
  EXPECT_FALSE(two[0].contains("a"));
  // Row 1 still has a = 1, so giving row 2 the same value collides. The store's conflict has to
  // come back as the constraint name and key detail that an INSERT would report.
  auto dup = info_of(update_rows(*a_, "r", BsonDocument{{"_id", int32_t{2}}},
                                 BsonDocument{{"a", int32_t{1}}}, {}));
  EXPECT_EQ(dup.code, "23505");
  EXPECT_EQ(dup.message, "duplicate key value violates unique constraint \"r_a_key\"");
  EXPECT_EQ(dup.detail, "Key (a)=(1) already exists.");
  // A filter that matches nothing is a success with count 0, not an error.
  auto none =
      update_rows(*a_, "r", BsonDocument{{"_id", int32_t{9}}}, BsonDocument{{"b", "q"}}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// UPDATEs whose values come from the row, on a table with nothing to
// check row by row: the store computes each row as it finds it. Each case
// leaves the rows as listed (id n s u, sorted by id); a failing statement
// leaves them as they were, the rows it reached before the failing one
// included.
TEST_F(TableStatements, UpdatesComputedFromTheRow) {
  ok("CREATE TABLE c (id int primary key, n int, s varchar(3), u int unique)");
  ok("INSERT INTO c VALUES (1, 1, 'a', 10), (2, 2147483647, 'bb', 20), (3, NULL, 'ccc', 30)");
  auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& d : docs("c"))
      out.push_back(dbg(d.get("_id")) + " " + dbg(d.get("n")) + " " + dbg(d.get("s")) + " " +
                    dbg(d.get("u")));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The cases build on each other, each starting from the rows the previous one left. So 'a'
  // becomes 'ax', and adding 'yy' makes four characters, too long for varchar(3). coalesce(NULL,
  // 0) - 3 gives -3, and -2147483647 - 1 is the smallest int4, while subtracting 2 overflows.
  // Assigning u = u still counts the row as updated.
  struct Case {
    std::string_view sql;
    std::string_view tag_or_state;
    std::vector<std::string> after;
  } cases[] = {
      {"UPDATE c SET n = n + 1 WHERE id = 1",
       "UPDATE 1",
       {"1 2 \"a\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      {"UPDATE c SET n = n + 1 WHERE id = 9",
       "UPDATE 0",
       {"1 2 \"a\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      // Row 1 is reached before row 2 overflows.
      {"UPDATE c SET n = n + 1",
       "22003",
       {"1 2 \"a\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      {"UPDATE c SET s = s || 'x' WHERE id = 1",
       "UPDATE 1",
       {"1 2 \"ax\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      {"UPDATE c SET s = s || 'yy' WHERE id = 1",
       "22001",
       {"1 2 \"ax\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      {"UPDATE c SET u = u + 10 WHERE id = 1",
       "23505",
       {"1 2 \"ax\" 10", "2 2147483647 \"bb\" 20", "3 null \"ccc\" 30"}},
      // A constant NULL beside a computed value; a value equal to the old one.
      {"UPDATE c SET n = NULL, s = upper(s), u = u WHERE id IN (1, 3)",
       "UPDATE 2",
       {"1 null \"AX\" 10", "2 2147483647 \"bb\" 20", "3 null \"CCC\" 30"}},
      {"UPDATE c SET n = coalesce(n, 0) - id WHERE id <> 2",
       "UPDATE 2",
       {"1 -1 \"AX\" 10", "2 2147483647 \"bb\" 20", "3 -3 \"CCC\" 30"}},
      // Differences of int4 values, the key among them: the smallest int4
      // is reached, one past it overflows.
      {"UPDATE c SET n = n - 2147483647 WHERE id = 2",
       "UPDATE 1",
       {"1 -1 \"AX\" 10", "2 0 \"bb\" 20", "3 -3 \"CCC\" 30"}},
      {"UPDATE c SET n = -2147483647 - id WHERE id = 1",
       "UPDATE 1",
       {"1 -2147483648 \"AX\" 10", "2 0 \"bb\" 20", "3 -3 \"CCC\" 30"}},
      {"UPDATE c SET n = -2147483647 - id WHERE id = 2",
       "22003",
       {"1 -2147483648 \"AX\" 10", "2 0 \"bb\" 20", "3 -3 \"CCC\" 30"}},
  };
  for (const auto& c : cases) {
    // Each statement gets its own transaction, committed if it succeeded and rolled back
    // otherwise. The rollback is what undoes row 1 when row 2 overflows.
    auto open = begin(a_);
    auto r = run(a_, c.sql, &open);
    if (c.tag_or_state.starts_with("UPDATE")) {
      ASSERT_TRUE(r) << c.sql << ": " << r.error().text();
      auto* e = r->front().get<Execution>();
      ASSERT_NE(e, nullptr) << c.sql;
      EXPECT_EQ(e->tag.text(), c.tag_or_state) << c.sql;
    } else {
      EXPECT_EQ(info_of(r).code, c.tag_or_state) << c.sql;
    }
    end(open, static_cast<bool>(r));
    EXPECT_EQ(rows(), c.after) << c.sql;
  }
  // The same collision is repeated with no transaction open, to check its message: 10 + 10 = 20,
  // which row 2 holds.
  auto dup = info_of(run("UPDATE c SET u = u + 10 WHERE id = 1"));
  EXPECT_EQ(dup.message, "duplicate key value violates unique constraint \"c_u_key\"");
  EXPECT_EQ(dup.detail, "Key (u)=(20) already exists.");
}

TEST_F(TableStatements, InsertIntoMissingTable) {
  auto e = fails("INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(e.code, "42P01");
  EXPECT_EQ(e.message, "relation \"nowhere\" does not exist");
}

// A table made and filled inside one open transaction: its sequence is
// only visible inside it.
TEST_F(TableStatements, CreateAndInsertInOneTransaction) {
  auto open = begin(a_);
  ok(kTable, a_, &open);
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (1), (2) RETURNING id", a_, &open),
            (std::vector<Fields>{{"1"}, {"2"}}));
  end(open, true);
  // The id 3 shows that the two values drawn inside the transaction were kept by the commit and
  // that numbering continues across it.
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (3) RETURNING id"), (std::vector<Fields>{{"3"}}));
}

// Catalog changes of an open transaction: its own lookups follow them, and
// a rolled-back CREATE TABLE still used up its row-type OID.
TEST_F(TableStatements, TableLifecycleInsideTransactions) {
  auto open = begin(a_);
  ok("CREATE TABLE t (id serial primary key)", a_, &open);
  EXPECT_TRUE(a_->lookup("t"));
  // The new table is visible to the session that made it, while the other session does not see it
  // before a commit.
  EXPECT_FALSE(b_->lookup("t"));
  EXPECT_EQ(ok("DROP TABLE t", a_, &open), "DROP TABLE");
  EXPECT_FALSE(a_->lookup("t"));
  ok("CREATE TABLE u (a int)", a_, &open);
  end(open, false);
  EXPECT_FALSE(a_->lookup("u"));
  ok("CREATE TABLE w (a int)");
  // The OIDs of t and u stay used, although one table was dropped and both were rolled back. w is
  // the third table created and gets the first OID plus 2.
  EXPECT_EQ(doc("__sql_composites__", "w")->get("oid")->as_int64(), kFirstCompositeOid + 2);
}

// Sequences advance outside the user transaction: a rollback leaves a
// gap, and two open transactions never share or fight over a value.
TEST_F(TableStatements, SequencesAdvanceOutsideTransactions) {
  ok(kTable);
  auto first = begin(a_);
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (1) RETURNING id", a_, &first),
            (std::vector<Fields>{{"1"}}));
  end(first, false);

  auto x = begin(a_);
  auto y = begin(b_);
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (1) RETURNING id", a_, &x),
            (std::vector<Fields>{{"2"}}));
  EXPECT_EQ(returned("INSERT INTO t (a) VALUES (1) RETURNING id", b_, &y),
            (std::vector<Fields>{{"3"}}));
  // y commits first although x drew its value first, so neither session may hold the sequence
  // until its own commit.
  end(y, true);
  end(x, true);
  // Ids 2 and 3 are stored. Id 1 went with the rolled-back transaction and is not handed out
  // again.
  EXPECT_EQ(ids("t").size(), 2u);
}

TEST_F(TableStatements, ConcurrentAutocommitInsertsGetDistinctValues) {
  ok("CREATE TABLE c (id bigserial primary key, v int)");
  constexpr int kEach = 40;
  // The handler is taken by value so that each thread holds its own reference. ASSERT_TRUE ends
  // only the thread function it fails in; the row count after the joins then shows the shortfall.
  auto work = [&](std::shared_ptr<PgHandler> s) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(run(s, "INSERT INTO c (v) VALUES (1)"));
  };
  std::thread t1(work, a_), t2(work, b_);
  t1.join();
  t2.join();
  EXPECT_EQ(docs("c").size(), 2u * kEach);
  // One block serves both sessions: the values are 1 .. 2 * kEach.
  std::set<int64_t> got;
  for (const auto& d : docs("c")) got.insert(d.get("_id")->as_int64());
  // A set of 80 distinct values with smallest 1 and largest 80 has no gaps, so the three checks
  // together prove the range 1 to 80.
  ASSERT_EQ(got.size(), 2u * kEach);
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), 2 * kEach);
  EXPECT_GE(doc("__sql_sequences__", "c_id_seq")->get("last_value")->as_int64(), 2 * kEach);
}

// Every statement that rewrites a sequence's document drops the values
// the process holds ahead for it, so the next value is the document's.
TEST_F(TableStatements, SequenceRewritesDropTheBlockHeldAhead) {
  // Three inserts use up 1 to 3 before each case. RESTART IDENTITY and a recreated table begin
  // again at 1, while a plain TRUNCATE empties the table but keeps the sequence, giving 4. next is
  // text because RETURNING fields are compared as text.
  struct Case {
    std::vector<std::string_view> statements;
    std::string next;
  };
  const Case cases[] = {
      {{"TRUNCATE s RESTART IDENTITY"}, "1"},
      {{"TRUNCATE s"}, "4"},
      {{"DROP TABLE s", "CREATE TABLE s (id serial, v int)"}, "1"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.statements.back());
    ok("CREATE TABLE s (id serial, v int)");
    ok("INSERT INTO s (v) VALUES (1), (2), (3)");
    for (auto sql : c.statements) ok(sql);
    EXPECT_EQ(returned("INSERT INTO s (v) VALUES (0) RETURNING id"),
              (std::vector<Fields>{{c.next}}))
        << label;
    // The next case creates s again, so the table has to be gone by then.
    ok("DROP TABLE s");
  }
}

}  // namespace
}  // namespace morvalen_pgserver
