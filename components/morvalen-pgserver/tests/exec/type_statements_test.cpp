// CREATE TYPE, DROP TYPE, CREATE/DROP FUNCTION and CREATE/DROP EXTENSION
// carried out on sessions over a store in a temporary folder, with the
// catalog documents and emulated relations they leave behind.
#include <gtest/gtest.h>

#include "catalog/function_catalog.h"
#include "../catalog/catalog_test_support.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/type_records.h"
#include "../wire/wire_format_support.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::Execution;
using halvern::api::results::QueryResponse;
using halvern::api::results::Response;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::info_of;
using Responses = std::vector<Response>;
using Row = std::vector<std::string>;

struct Notice {
  std::string code, message, detail;
};

// Tests drive whole SQL statements through a session and then check three things: the command tag
// or error, the catalog documents left in the store, and the rows of the emulated pg_ relations.
// The helpers below report a failed expectation and still return a value, so a test goes on to its
// later checks.
class TypeStatements : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // The tests create base types, internal-language functions and postgis, which SuperuserChecks
    // shows being refused to the user "nobody".
    a_->set_session_user("postgres");
  }

  // Plans and executes on the same session, so planning errors and execution errors reach the
  // caller as one kind of result and fails() can read either.
  halvern::Result<Responses> run(std::string_view sql, const std::shared_ptr<PgHandler>& s) {
    // Comes before planning because the planner resolves type names through this session's lookup,
    // and a statement may name a type that an earlier statement created.
    s->install_user_types();
    auto plan = morvalen_pgplan::plan_with_session_types(
        sql, [&](std::string_view t) { return s->lookup(t); }, {}, {}, s->session_timezone());
    if (!plan) return std::unexpected(PgHandler::err(plan.error()));
    return s->execute(std::move(*plan), 0);
  }
  halvern::Result<Responses> run(std::string_view sql) { return run(sql, a_); }

  // The statement must succeed; its command tag.
  std::string ok(std::string_view sql) {
    auto r = run(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    // A failed statement, or one with several responses, gives "", and a single response that is
    // not an Execution gives "?". Neither equals a real tag, so a caller comparing tags fails as
    // well.
    if (!r || r->size() != 1) return "";
    if (auto* e = r->front().get<Execution>()) return e->tag.text();
    return "?";
  }

  // The statement must fail; its SQLSTATE, message, detail and hint.
  halvern::error::ErrorInfo fails(std::string_view sql,
                                  const std::shared_ptr<PgHandler>& s = nullptr) {
    // A null session means the statement runs on a_.
    auto r = run(sql, s ? s : a_);
    EXPECT_FALSE(r) << sql;
    // An unexpected success yields an empty ErrorInfo, so the caller's checks of code and message
    // fail too instead of reading an error that is not there.
    return r ? halvern::error::ErrorInfo{} : info_of(r);
  }

  // A SELECT's rows, NULL shown as "NULL".
  std::vector<Row> rows(std::string_view sql) {
    auto r = run(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    std::vector<Row> out;
    if (!r) return out;
    // Only the first response is read, so the SQL passed in should be a single SELECT.
    auto* q = r->front().get<QueryResponse>();
    EXPECT_NE(q, nullptr);
    if (q == nullptr) return out;
    // The outer optional ends the loop when the rows run out; the inner result carries a row
    // error, which fails the test and stops reading with the rows gathered so far.
    while (auto row = q->rows->next()) {
      EXPECT_TRUE(*row);
      if (!*row) break;
      Row cells;
      // A NULL cell and a cell holding the text NULL look the same in the result.
      for (auto& f : testing::split_fields((*row)->values)) cells.push_back(f ? *f : "NULL");
      out.push_back(std::move(cells));
    }
    return out;
  }

  // Taking the notices also removes them from the session, so tests call this once and ignore the
  // result to discard earlier notices before counting the ones of the next statement.
  std::vector<Notice> notices() {
    std::vector<Notice> out;
    for (const auto& m : a_->take_notices()) {
      // Other kinds of queued message are passed over.
      const auto* n = std::get_if<halvern::messages::response::NoticeResponse>(&m.kind);
      if (n == nullptr) continue;
      Notice notice;
      // Fields carry the one-letter codes of the PostgreSQL protocol: C is the SQLSTATE, M the
      // message and D the detail. A field that was not sent stays an empty string.
      for (const auto& [type, text] : n->fields) {
        if (type == 'C') notice.code = text;
        if (type == 'M') notice.message = text;
        if (type == 'D') notice.detail = text;
      }
      out.push_back(std::move(notice));
    }
    return out;
  }

  // Reads the store directly, not through SQL, so tests see the documents as stored. The default
  // empty filter returns the whole collection.
  std::vector<BsonDocument> docs(std::string_view coll, BsonDocument filter = {}) {
    auto raw = store_->find_matching(testing::kCatalogDb, coll, filter);
    EXPECT_TRUE(raw);
    std::vector<BsonDocument> out;
    if (!raw) return out;
    for (const auto& bytes : *raw) out.push_back(*morvalen_core::decode_document(bytes));
    return out;
  }
  BsonDocument doc(std::string_view coll, std::string_view id) {
    // _id is the bare name for a type in public, such as "mood", and carries the schema otherwise,
    // as in "s.int4".
    auto found = docs(coll, BsonDocument{{"_id", id}});
    EXPECT_EQ(found.size(), 1u) << coll << " " << id;
    return found.empty() ? BsonDocument{} : found.front();
  }
  // A field of one document; Null when absent.
  BsonValue field(std::string_view coll, std::string_view id, std::string_view name) {
    BsonDocument d = doc(coll, id);
    const BsonValue* v = d.get(name);
    return v != nullptr ? *v : BsonValue();
  }
  // Gives -1 when the document or field is missing, and also when the number is not stored as a
  // 64-bit integer, so the stored width is checked along with the value.
  int64_t oid_of(std::string_view coll, std::string_view id) {
    BsonValue v = field(coll, id, "oid");
    return v.is_int64() ? v.as_int64() : -1;
  }
  // Reads the "next" field, which holds the OID to hand out next and not the last one used. It
  // gives -1 when there is no counter.
  int64_t counter(std::string_view id) {
    BsonValue v = field(kEnumMetaCollection, id, "next");
    return v.is_int64() ? v.as_int64() : -1;
  }
};

// Enum OIDs start at 65000. After the first enum the counter stands at 65001, and the second enum
// takes exactly that value.
TEST_F(TypeStatements, EnumOidsComeFromTheCounterOrTheEnumsInUse) {
  EXPECT_EQ(ok("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')"), "CREATE TYPE");
  EXPECT_EQ(oid_of(kEnumsCollection, "mood"), 65000);
  EXPECT_EQ(counter("oid_counter"), 65001);
  EXPECT_EQ(field(kEnumsCollection, "mood", "labels"),
            BsonValue(BsonArray{BsonValue("sad"), BsonValue("ok"), BsonValue("happy")}));
  ok("CREATE TYPE e2 AS ENUM ('x')");
  EXPECT_EQ(oid_of(kEnumsCollection, "e2"), 65001);

  // Without a counter the next OID is above the enums in use.
  remove(kEnumMetaCollection, "oid_counter");
  // Puts p2, p3 and p4 in place with OIDs 65002 to 65004, bypassing the counter. The highest OID
  // in use is then 65004, so e5 must get 65005 and the counter must come back as 65006.
  for (int64_t i = 2; i < 5; ++i)
    put(kEnumsCollection, {{"_id", "p" + std::to_string(i)},
                           {"enum", "p" + std::to_string(i)},
                           {"schema", "public"},
                           {"labels", BsonArray{}},
                           {"oid", 65000 + i}});
  ok("CREATE TYPE e5 AS ENUM ('y')");
  EXPECT_EQ(oid_of(kEnumsCollection, "e5"), 65005);
  EXPECT_EQ(counter("oid_counter"), 65006);
}

// Enums, composites, ranges, table row types, built-in types and shell types share one set of
// names, so each kind of CREATE TYPE has to look beyond its own collection.
TEST_F(TypeStatements, TakenNamesAreRefused) {
  ok("CREATE TYPE e AS ENUM ('a')");
  ok("CREATE TYPE c AS (a int, b text)");
  ok("CREATE TYPE r AS RANGE (subtype = float8)");
  ok("CREATE TABLE t (a int)");
  // The list crosses the kinds on purpose: an enum against a composite, a range and a table, and a
  // range against an enum. "integer" is there because an alias of a built-in counts as taken too.
  for (std::string_view sql :
       {"CREATE TYPE e AS ENUM ('b')", "CREATE TYPE int4 AS ENUM ('b')",
        "CREATE TYPE integer AS ENUM ('b')", "CREATE TYPE c AS ENUM ('b')",
        "CREATE TYPE r AS ENUM ('b')", "CREATE TYPE t AS ENUM ('b')", "CREATE TYPE c AS (x int)",
        "CREATE TYPE e AS (x int)", "CREATE TYPE r AS RANGE (subtype = int4)",
        "CREATE TYPE e AS RANGE (subtype = int4)", "CREATE TYPE e", "CREATE TYPE int4"}) {
    auto e = fails(sql);
    EXPECT_EQ(e.code, "42710") << sql;
    // Only the frame of the message is compared here, since the quoted name varies with the
    // statement; the check after the loop pins one full text.
    EXPECT_TRUE(e.message.starts_with("type \"") && e.message.ends_with("\" already exists"))
        << sql << ": " << e.message;
  }
  EXPECT_EQ(fails("CREATE TYPE e AS ENUM ('b')").message, "type \"e\" already exists");
}

// int4 is refused as an unqualified name but allowed in schema s. The schema and the bare name are
// stored as separate fields, and a second s.int4 still conflicts.
TEST_F(TypeStatements, SchemaQualifiedEnumConflictsOnlyInItsSchema) {
  EXPECT_EQ(ok("CREATE TYPE s.int4 AS ENUM ('a')"), "CREATE TYPE");
  BsonDocument d = doc(kEnumsCollection, "s.int4");
  EXPECT_EQ(*d.get("schema"), BsonValue("s"));
  EXPECT_EQ(*d.get("enum"), BsonValue("int4"));
  EXPECT_EQ(fails("CREATE TYPE s.int4 AS ENUM ('b')").code, "42710");
}

// Composites count up from 67000 and ranges from 69000, each kind with its own counter. A
// composite field is stored as a three-element array that begins with its name and type, and the
// spelling int is stored as int4.
TEST_F(TypeStatements, CompositeAndRangeDocuments) {
  ok("CREATE TYPE c AS (a int, b text)");
  BsonDocument c = doc(kCompositesCollection, "c");
  EXPECT_EQ(*c.get("oid"), BsonValue(int64_t{67000}));
  EXPECT_EQ(
      *c.get("fields"),
      BsonValue(BsonArray{BsonValue(BsonArray{BsonValue("a"), BsonValue("int4"), BsonValue()}),
                          BsonValue(BsonArray{BsonValue("b"), BsonValue("text"), BsonValue()})}));
  // Table row types share the composite counter.
  ok("CREATE TABLE t (x int)");
  // The table's row type takes 67001, directly after c at 67000.
  EXPECT_EQ(oid_of(kCompositesCollection, "t"), 67001);

  ok("CREATE TYPE floatrange AS RANGE (subtype = float8)");
  BsonDocument r = doc(kRangesCollection, "floatrange");
  EXPECT_EQ(*r.get("oid"), BsonValue(int64_t{69000}));
  EXPECT_EQ(*r.get("subtype"), BsonValue("float8"));
  ok("CREATE TYPE span AS RANGE (subtype = int4)");
  EXPECT_EQ(oid_of(kRangesCollection, "span"), 69001);
}

// Rolling back removes the type documents but not the advance of the counters. The first e used
// 65000 inside the transaction, so the second gets 65001, and rr likewise moves from 69000 to
// 69001. An OID is therefore not handed out twice.
TEST_F(TypeStatements, RolledBackCreationSkipsItsOid) {
  Open open = begin(a_);
  in(open, [&] { ok("CREATE TYPE e AS ENUM ('a')"); });
  in(open, [&] { ok("CREATE TYPE rr AS RANGE (subtype = int4)"); });
  // Passing false ends the transaction without committing.
  end(open, false);
  EXPECT_TRUE(docs(kEnumsCollection).empty());
  ok("CREATE TYPE e AS ENUM ('a')");
  EXPECT_EQ(oid_of(kEnumsCollection, "e"), 65001);
  ok("CREATE TYPE rr AS RANGE (subtype = int4)");
  EXPECT_EQ(oid_of(kRangesCollection, "rr"), 69001);
}

TEST_F(TypeStatements, PgTypeOfAFreshDatabase) {
  auto all = rows("SELECT typname, typdelim, typrelid FROM pg_type");
  ASSERT_EQ(all.size(), 40u);
  for (const auto& r : all) {
    // box is the one type whose array elements are separated by a semicolon, because the text form
    // of a box itself contains commas.
    EXPECT_EQ(r[1], r[0] == "box" ? ";" : ",") << r[0];
    EXPECT_EQ(r[2], "0");
  }
  EXPECT_EQ(rows("SELECT typname, oid FROM pg_type WHERE typname = 'int4'"),
            (std::vector<Row>{{"int4", "23"}}));
  // plpgsql is listed although no CREATE EXTENSION has run.
  EXPECT_EQ(rows("SELECT extname, oid, extversion, extrelocatable FROM pg_extension"),
            (std::vector<Row>{{"plpgsql", "13826", "1.0", "f"}}));
}

// Derived OIDs are fixed offsets from the type's own. An array type adds 100000, so mood at 65000
// has 165000. A multirange adds 200000, so floatrange at 69000 has 269000, and the array of that
// multirange is 369000.
TEST_F(TypeStatements, UserTypesInTheTypeRelations) {
  ok("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
  ok("CREATE TYPE floatrange AS RANGE (subtype = float8)");
  ok("CREATE TYPE er AS RANGE (subtype = mood)");
  ok("CREATE TYPE c AS (a int4, m mood, z nosuchtype, d date)");
  // The multirange name replaces "range" inside the type name, giving floatmultirange, and appends
  // _multirange when the name has no such part, giving er_multirange. Rows come out by kind and
  // not by OID: er at 69001 stands before floatrange at 69000.
  EXPECT_EQ(rows("SELECT typname, oid, typarray FROM pg_type WHERE oid >= 65000"),
            (std::vector<Row>{{"mood", "65000", "165000"},
                              {"c", "67000", "167000"},
                              {"er", "69001", "169001"},
                              {"er_multirange", "269001", "369001"},
                              {"floatrange", "69000", "169000"},
                              {"floatmultirange", "269000", "369000"}}));
  EXPECT_EQ(
      rows("SELECT enumtypid, enumsortorder, enumlabel FROM pg_enum"),
      (std::vector<Row>{{"65000", "1", "sad"}, {"65000", "2", "ok"}, {"65000", "3", "happy"}}));
  // er is a range over the enum mood and gets no row here, while floatrange has its subtype float8
  // as OID 701.
  EXPECT_EQ(
      rows("SELECT rngtypid, rngsubtype, rngmultitypid FROM pg_range WHERE rngtypid >= 69000"),
      (std::vector<Row>{{"69000", "701", "269000"}}));
  // Six built-in ranges plus floatrange.
  EXPECT_EQ(rows("SELECT rngtypid FROM pg_range").size(), 7u);
  // Field z has an unknown type and so yields no row, yet it keeps its position: d is numbered 4,
  // not 3.
  EXPECT_EQ(rows("SELECT attname, atttypid, attnum FROM pg_attribute WHERE attrelid = 67000"),
            (std::vector<Row>{{"a", "23", "1"}, {"m", "65000", "2"}, {"d", "1082", "4"}}));
}

TEST_F(TypeStatements, CatalogFiltersKeepEveryMatchingRow) {
  // Calls the row source directly with a store-style filter. Both conditions must hold, leaving
  // six types with an OID below 22 and a comma delimiter.
  auto some = a_->virtual_rows("pg_type",
                               BsonDocument{{"oid", BsonDocument{{"$lt", 22}}}, {"typdelim", ","}});
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->size(), 6u);
  // Never fewer rows than match: what the matcher cannot decide fails.
  auto odd = a_->virtual_rows("pg_type", BsonDocument{{"typname", BsonDocument{{"$bogus", 1}}}});
  EXPECT_EQ(info_of(odd).code, "0A000");
  // Relation names are matched by exact case. A name that is not emulated is a success with
  // nothing inside, which callers must tell apart from an error.
  auto absent = a_->virtual_rows("PG_TYPE", BsonDocument{});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// An unqualified type lives in public, so DROP TYPE public.mood removes the one created as plain
// mood and leaves s.mood alone.
TEST_F(TypeStatements, DropTypeRemovesAndReports) {
  ok("CREATE TYPE mood AS ENUM ('a')");
  ok("CREATE TYPE s.mood AS ENUM ('a')");
  EXPECT_EQ(ok("DROP TYPE public.mood"), "DROP TYPE");
  EXPECT_EQ(docs(kEnumsCollection).size(), 1u);
  ok("DROP TYPE s.mood");
  EXPECT_TRUE(docs(kEnumsCollection).empty());

  // IF EXISTS turns the missing type into a notice with the success code 00000, and the command
  // tag stays the same.
  EXPECT_EQ(ok("DROP TYPE IF EXISTS nosuch"), "DROP TYPE");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].code, "00000");
  EXPECT_EQ(n[0].message, "type \"nosuch\" does not exist, skipping");

  ok("CREATE TYPE a AS ENUM ('x')");
  // One missing name makes the whole list fail, even though a exists.
  auto e = fails("DROP TYPE a, b");
  EXPECT_EQ(e.code, "42704");
  EXPECT_EQ(e.message, "type \"b\" does not exist");

  // A name that is both an enum and a range goes from both.
  put(kEnumsCollection, {{"_id", "dual"}, {"enum", "dual"}, {"oid", int64_t{65100}}});
  put(kRangesCollection, {{"_id", "dual"}, {"range", "dual"}, {"oid", int64_t{69100}}});
  ok("DROP TYPE dual");
  // Filtered by _id because the enum a from the failed drop was not successfully dropped; no other
  // range exists, so the range collection can be checked whole.
  EXPECT_TRUE(docs(kEnumsCollection, {{"_id", "dual"}}).empty());
  EXPECT_TRUE(docs(kRangesCollection).empty());
}

TEST_F(TypeStatements, DropTypeRefusesTypesInUse) {
  ok("CREATE TABLE t (a int)");
  // A table's row type belongs to its table, so even CASCADE is refused and the hint points at the
  // table.
  auto row = fails("DROP TYPE t CASCADE");
  EXPECT_EQ(row.code, "2BP01");
  EXPECT_EQ(row.message, "cannot drop type t because table t requires it");
  EXPECT_EQ(row.hint, "You can drop table t instead.");

  ok("CREATE TYPE mood AS ENUM ('a', 'b')");
  ok("CREATE TABLE u (id int, m mood, ms mood[])");
  // The detail has one line for each column that uses the type, and the array column ms counts as
  // a use of mood just as the plain column m does.
  auto used = fails("DROP TYPE mood");
  EXPECT_EQ(used.code, "2BP01");
  EXPECT_EQ(used.message, "cannot drop type mood because other objects depend on it");
  EXPECT_EQ(used.detail,
            "column m of table u depends on type mood\ncolumn ms of table u depends on type mood");
  EXPECT_EQ(used.hint, "Use DROP ... CASCADE to drop the dependent objects too.");
  // CASCADE would have to drop columns, which is answered with "feature not supported" (0A000).
  // The enum must still be stored afterwards, and it can be dropped once table u is gone.
  EXPECT_EQ(fails("DROP TYPE mood CASCADE").code, "0A000");
  EXPECT_EQ(docs(kEnumsCollection).size(), 1u);
  ok("DROP TABLE u");
  ok("DROP TYPE mood");
}

// A base type is built in steps: a shell, then an input function returning it, then an output
// function taking it, then the full CREATE TYPE. The test attempts the full form too early at each
// stage to pin which check answers first.
TEST_F(TypeStatements, ShellAndBaseTypes) {
  EXPECT_EQ(ok("CREATE TYPE t"), "CREATE TYPE");
  BsonDocument shell = doc(kBaseTypesCollection, "t");
  EXPECT_EQ(*shell.get("oid"), BsonValue(int64_t{71000}));
  EXPECT_EQ(*shell.get("defined"), BsonValue(false));
  EXPECT_EQ(fails("CREATE TYPE t").message, "type \"t\" already exists");
  EXPECT_EQ(fails("CREATE TYPE public.t").code, "42710");
  ok("CREATE TYPE s.t");
  EXPECT_EQ(oid_of(kBaseTypesCollection, "s.t"), 71001);

  // Without a shell the full form fails with 42710, the duplicate-object code, although the
  // message says that the type does not exist.
  auto no_shell = fails("CREATE TYPE u (INPUT = u_in, OUTPUT = u_out)");
  EXPECT_EQ(no_shell.code, "42710");
  EXPECT_EQ(no_shell.message, "type \"u\" does not exist");
  EXPECT_EQ(no_shell.hint,
            "Create the type as a shell type, then create its I/O functions, then do a full "
            "CREATE TYPE.");
  // The missing INPUT option is reported before any function is looked up.
  EXPECT_EQ(fails("CREATE TYPE t (OUTPUT = t_out)").message,
            "type input function must be specified");
  // Neither function exists yet, and the input function is the one reported, so it is looked up
  // first.
  EXPECT_EQ(fails("CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)").message,
            "function t_in(cstring) does not exist");

  ok("CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal");
  EXPECT_EQ(fails("CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)").message,
            "function t_out(t) does not exist");
  // Discards the notice that creating t_in gave about its shell return type, so that the count
  // below covers t_out alone.
  notices();
  ok("CREATE FUNCTION t_out(t) RETURNS cstring AS 'int4out' LANGUAGE internal");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].code, "42809");
  EXPECT_EQ(n[0].message, "argument type t is only a shell");
  // Completing the shell updates its document in place. The OID stays 71000, so t_in and t_out,
  // created against the shell, still refer to the same type.
  EXPECT_EQ(ok("CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)"), "CREATE TYPE");
  BsonDocument defined = doc(kBaseTypesCollection, "t");
  EXPECT_EQ(*defined.get("oid"), BsonValue(int64_t{71000}));
  EXPECT_EQ(*defined.get("defined"), BsonValue(true));
  EXPECT_EQ(*defined.get("input"), BsonValue("t_in"));
  // With defined now true, the same statement counts as a duplicate.
  EXPECT_EQ(fails("CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)").message,
            "type \"t\" already exists");
  // Both rows are named t because typname leaves out the schema. The defined type has the array
  // OID 71000 + 100000 = 171000, while the shell s.t has no array type and shows 0.
  EXPECT_EQ(rows("SELECT typname, typarray FROM pg_type WHERE oid >= 71000"),
            (std::vector<Row>{{"t", "171000"}, {"t", "0"}}));

  // Names that need quoting are quoted in messages.
  ok(R"(CREATE TYPE "MyT")");
  ok(R"(CREATE FUNCTION myt_in(cstring) RETURNS "MyT" AS 'int4in' LANGUAGE internal)");
  EXPECT_EQ(fails(R"(CREATE TYPE "MyT" (INPUT = myt_in, OUTPUT = myt_out))").message,
            R"(function myt_out("MyT") does not exist)");

  // The input routine must return the type.
  ok("CREATE TYPE w");
  ok("CREATE FUNCTION w_in(cstring) RETURNS int4 AS 'int4in' LANGUAGE internal");
  // w_out does not exist either, so this message also shows that the input function's return type
  // is checked before the output function is looked up.
  EXPECT_EQ(fails("CREATE TYPE w (INPUT = w_in, OUTPUT = w_out)").message,
            "type input function w_in must return type w");
}

// A return type that does not exist is created as a shell, with a notice. Functions are stored
// under the name and the number of parameters, so t_in with one parameter is "t_in/1".
TEST_F(TypeStatements, CreateFunctionRecordsAndChecks) {
  ok("CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].code, "42704");
  EXPECT_EQ(n[0].message, "type \"t\" is not yet defined");
  EXPECT_EQ(n[0].detail, "Creating a shell type definition.");
  BsonDocument f = doc(kFunctionsCollection, "t_in/1");
  // The single null entry stands for a parameter that was declared without a name.
  EXPECT_EQ(*f.get("params"), BsonValue(BsonArray{BsonValue()}));
  EXPECT_EQ(*f.get("param_types"), BsonValue(BsonArray{BsonValue("cstring")}));
  EXPECT_EQ(*f.get("return_tag"), BsonValue("t"));
  EXPECT_EQ(field(kBaseTypesCollection, "t", "defined"), BsonValue(false));

  EXPECT_EQ(fails("CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal").code,
            "42723");
  // The refused duplicate still leaves its shell notice behind, because the return type is handled
  // before the duplicate is found.
  n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].message, "return type t is only a shell");
  ok("CREATE OR REPLACE FUNCTION t_in(cstring) RETURNS t AS 'boolin' LANGUAGE internal");
  EXPECT_EQ(field(kFunctionsCollection, "t_in/1", "body"), BsonValue("boolin"));

  // These names are accepted although g takes a cstring and returns int4, which does not fit a
  // routine such as array_out. The body is checked as a known built-in name, not against the
  // signature.
  for (std::string_view body : {"int4rangein", "array_in", "array_out", "boolout"})
    EXPECT_EQ(ok("CREATE OR REPLACE FUNCTION g(cstring) RETURNS int4 AS '" + std::string(body) +
                 "' LANGUAGE internal"),
              "CREATE FUNCTION");
  for (std::string_view body : {"json_in", "foo"}) {
    auto e =
        fails("CREATE FUNCTION h() RETURNS int4 AS '" + std::string(body) + "' LANGUAGE internal");
    EXPECT_EQ(e.code, "42883");
    EXPECT_EQ(e.message, "there is no built-in function named \"" + std::string(body) + "\"");
  }

  ok("CREATE FUNCTION f() RETURNS int4 AS 'int4in' LANGUAGE internal");
  ok("CREATE FUNCTION f(int4) RETURNS int4 AS 'int4in' LANGUAGE internal");
  // f(text) would share the key "f/1" with f(int4), so overloads that differ only in parameter
  // types are refused, while f() and f(int4) live side by side as "f/0" and "f/1".
  EXPECT_EQ(fails("CREATE FUNCTION f(text) RETURNS int4 AS 'int4in' LANGUAGE internal").code,
            "0A000");
  auto missing = fails("CREATE FUNCTION k(nosuch) RETURNS newt AS 'int4in' LANGUAGE internal");
  EXPECT_EQ(missing.code, "42704");
  EXPECT_EQ(missing.message, "type nosuch does not exist");
  // The statement failed on its parameter type, but the shell for the return type newt had already
  // been created and remains.
  EXPECT_EQ(docs(kBaseTypesCollection, {{"_id", "newt"}}).size(), 1u);
}

TEST_F(TypeStatements, DropFunctionSelectsItsTarget) {
  ok("CREATE FUNCTION f() RETURNS int4 AS 'int4in' LANGUAGE internal");
  ok("CREATE FUNCTION f(int4, text) RETURNS int4 AS 'int4in' LANGUAGE internal");
  // With two overloads stored, the bare name is ambiguous and must be refused rather than pick
  // one.
  auto e = fails("DROP FUNCTION f");
  EXPECT_EQ(e.code, "42725");
  EXPECT_EQ(e.message, "function name \"f\" is not unique");
  EXPECT_EQ(e.hint, "Specify the argument list to select the function unambiguously.");
  // Messages print types under their SQL names, so int4 appears as integer.
  auto sig = fails("DROP FUNCTION f(int4)");
  EXPECT_EQ(sig.code, "42883");
  EXPECT_EQ(sig.message, "function f(integer) does not exist");
  EXPECT_EQ(ok("DROP FUNCTION f()"), "DROP FUNCTION");
  EXPECT_TRUE(docs(kFunctionsCollection, {{"_id", "f/0"}}).empty());
  // f(int4, text) still exists and has the same number of parameters, so this failure shows that
  // the types are compared and not just the count.
  auto two = fails("DROP FUNCTION f(int4, int4)");
  EXPECT_EQ(two.message, "function f(integer, integer) does not exist");
  ok("DROP FUNCTION f(int4, text)");

  EXPECT_EQ(fails("DROP FUNCTION f(int4[], int8)").message,
            "function f(integer[], bigint) does not exist");

  EXPECT_EQ(ok("DROP FUNCTION IF EXISTS nosuch"), "DROP FUNCTION");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  // Without an argument list the skipping notice prints empty parentheses, whereas the error below
  // for the same name uses a different wording.
  EXPECT_EQ(n[0].message, "function nosuch() does not exist, skipping");
  EXPECT_EQ(fails("DROP FUNCTION nosuch").message, "could not find a function named \"nosuch\"");
  // No function g exists, yet the unknown argument type is what gets reported: argument types are
  // resolved before the function is searched for.
  EXPECT_EQ(fails("DROP FUNCTION g(nosuchtype)").message, "type \"nosuchtype\" does not exist");
  ok("DROP FUNCTION IF EXISTS g(nosuchtype)");
  EXPECT_EQ(notices().front().message, "type \"nosuchtype\" does not exist, skipping");
}

// A defined base type and its routines depend on each other: t needs t_in and t_out, and both of
// them name t in their signatures. Dropping either side has to walk that circle without listing
// the starting object.
TEST_F(TypeStatements, DependenciesBetweenBaseTypesAndFunctions) {
  ok("CREATE TYPE t");
  ok("CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal");
  ok("CREATE FUNCTION t_out(t) RETURNS cstring AS 'int4out' LANGUAGE internal");
  ok("CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)");
  notices();
  auto e = fails("DROP FUNCTION t_in(cstring)");
  EXPECT_EQ(e.code, "2BP01");
  EXPECT_EQ(e.message, "cannot drop function t_in(cstring) because other objects depend on it");
  // The second line is an indirect dependency: t goes with t_in, and t_out goes with t.
  EXPECT_EQ(e.detail,
            "type t depends on function t_in(cstring)\nfunction t_out(t) depends on type t");
  auto dt = fails("DROP TYPE t");
  EXPECT_EQ(dt.code, "2BP01");
  EXPECT_EQ(dt.message, "cannot drop type t because other objects depend on it");
  EXPECT_EQ(dt.detail,
            "function t_in(cstring) depends on type t\nfunction t_out(t) depends on type t");

  // A column of the type keeps it from going with its routines.
  ok("CREATE TABLE uses_t (v t)");
  // The refusal must come before anything is removed, since the same DROP FUNCTION has to work
  // once the table is gone and still find both dependents.
  EXPECT_EQ(fails("DROP FUNCTION t_in(cstring) CASCADE").code, "0A000");
  EXPECT_EQ(fails("DROP TYPE t CASCADE").code, "0A000");
  ok("DROP TABLE uses_t");
  notices();
  ok("DROP FUNCTION t_in(cstring) CASCADE");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  // The count leaves out t_in, the object named in the statement. With several dependents the
  // message gives the number and the detail names them.
  EXPECT_EQ(n[0].message, "drop cascades to 2 other objects");
  EXPECT_EQ(n[0].detail, "drop cascades to type t\ndrop cascades to function t_out(t)");
  EXPECT_TRUE(docs(kFunctionsCollection).empty());
  EXPECT_TRUE(docs(kBaseTypesCollection).empty());

  // DROP TYPE ... CASCADE takes the functions that use the type.
  ok("CREATE TYPE b");
  ok("CREATE FUNCTION b_out(b) RETURNS cstring AS 'int4out' LANGUAGE internal");
  notices();
  ok("DROP TYPE b CASCADE");
  n = notices();
  ASSERT_EQ(n.size(), 1u);
  // A single dependent is named in the message itself instead of being counted.
  EXPECT_EQ(n[0].message, "drop cascades to function b_out(b)");
  EXPECT_TRUE(docs(kFunctionsCollection).empty());
}

// An extension brings its type along as a base type document, numbered by the same counter as
// CREATE TYPE: hstore gets 71000 and geometry 71001. In pg_extension the OIDs run on from plpgsql
// at 13826.
TEST_F(TypeStatements, Extensions) {
  EXPECT_EQ(ok("CREATE EXTENSION hstore"), "CREATE EXTENSION");
  BsonDocument type = doc(kBaseTypesCollection, "hstore");
  EXPECT_EQ(*type.get("oid"), BsonValue(int64_t{71000}));
  EXPECT_EQ(*type.get("extension"), BsonValue("hstore"));
  BsonDocument ext = doc(kExtensionsCollection, "hstore");
  EXPECT_EQ(*ext.get("version"), BsonValue("1.8"));
  EXPECT_EQ(*ext.get("relocatable"), BsonValue(true));
  ok("CREATE EXTENSION postgis");
  EXPECT_EQ(oid_of(kBaseTypesCollection, "geometry"), 71001);
  EXPECT_EQ(
      rows("SELECT extname, oid, extversion FROM pg_extension"),
      (std::vector<Row>{
          {"plpgsql", "13826", "1.0"}, {"hstore", "13827", "1.8"}, {"postgis", "13828", "3.4.6"}}));
  EXPECT_EQ(rows("SELECT typname, typdelim FROM pg_type WHERE oid >= 71000"),
            (std::vector<Row>{{"geometry", ":"}, {"hstore", ","}}));

  ok("CREATE EXTENSION IF NOT EXISTS hstore");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].code, "42710");
  EXPECT_EQ(n[0].message, "extension \"hstore\" already exists, skipping");
  EXPECT_EQ(fails("CREATE EXTENSION hstore").message, "extension \"hstore\" already exists");
  // plpgsql is listed in pg_extension, yet creating it is answered as unavailable, and IF NOT
  // EXISTS does not turn that into a notice.
  for (std::string_view sql :
       {"CREATE EXTENSION plpgsql", "CREATE EXTENSION IF NOT EXISTS plpgsql"}) {
    auto e = fails(sql);
    EXPECT_EQ(e.code, "0A000");
    EXPECT_EQ(e.message, "extension \"plpgsql\" is not available");
    EXPECT_EQ(e.detail,
              "Could not open extension control file "
              "\"/usr/share/postgresql/16/extension/plpgsql.control\": No such file or directory.");
  }
  EXPECT_EQ(fails("DROP EXTENSION plpgsql").message, "cannot drop extension plpgsql");
  EXPECT_EQ(fails("DROP EXTENSION IF EXISTS plpgsql").code, "0A000");
  // A type that belongs to an extension can go only with the extension, whatever CASCADE says.
  EXPECT_EQ(fails("DROP TYPE hstore CASCADE").message,
            "cannot drop type hstore because extension hstore requires it");

  ok("CREATE TABLE t (id int, tags hstore[])");
  auto used = fails("DROP EXTENSION hstore");
  EXPECT_EQ(used.code, "2BP01");
  EXPECT_EQ(used.message, "cannot drop extension hstore because other objects depend on it");
  // The dependency is found through the extension's type, and an array column of that type is
  // enough.
  EXPECT_EQ(used.detail, "column tags of table t depends on type hstore");
  EXPECT_EQ(fails("DROP EXTENSION hstore CASCADE").code, "0A000");
  ok("DROP TABLE t");
  ok("DROP EXTENSION postgis");
  // postgis is already gone and hstore is not, so the list must skip the first name with a notice
  // and still drop the second.
  ok("DROP EXTENSION IF EXISTS postgis, hstore");
  n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].message, "extension \"postgis\" does not exist, skipping");
  // Empty even though pg_extension always has its plpgsql row in these tests: that row is not
  // backed by a document.
  EXPECT_TRUE(docs(kExtensionsCollection).empty());
  EXPECT_TRUE(docs(kBaseTypesCollection).empty());

  // The type an extension would add obeys the same rule on taken names, so an enum called hstore
  // blocks the extension.
  ok("CREATE TYPE hstore AS ENUM ('a')");
  EXPECT_EQ(fails("CREATE EXTENSION hstore").message, "type \"hstore\" already exists");
}

// PostgreSQL 15's hstore_send of the same values.
TEST_F(TypeStatements, HstoreBinaryRowsMatchPostgres) {
  ok("CREATE EXTENSION hstore");
  ok("CREATE TABLE h (id int primary key, tags hstore)");
  // Row 2 lists b before a, and includes a value with a space and an empty value, so that ordering
  // and lengths both show in the output.
  ok("INSERT INTO h VALUES (1, 'a=>1, b=>NULL'), (2, 'b=>2,a=>\"x y\", c=>\"\"')");
  // Set only around the SELECT, since it changes how the session encodes results.
  a_->binary_results = true;
  auto got = rows("SELECT tags FROM h ORDER BY id");
  a_->binary_results = false;
  // Builds the string byte by byte, because a plain string literal would be cut at its first zero
  // byte.
  auto bytes = [](std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out.push_back(static_cast<char>(c));
    return out;
  };
  // A value is a 4-byte big-endian pair count, then for each pair the key length, key, value
  // length and value. NULL is length -1, written as four 0xff bytes with nothing after it, while
  // the empty string is length 0. Keys come out as a, b, c although row 2 was written b, a, c.
  EXPECT_EQ(got, (std::vector<Row>{
                     {bytes({0, 0,   0, 2, 0, 0, 0,   1,    'a',  0,    0,   0,
                             1, '1', 0, 0, 0, 1, 'b', 0xff, 0xff, 0xff, 0xff})},
                     {bytes({0, 0, 0,   3, 0, 0, 0, 1,   'a', 0, 0, 0, 3,   'x', ' ', 'y', 0, 0,
                             0, 1, 'b', 0, 0, 0, 1, '2', 0,   0, 0, 1, 'c', 0,   0,   0,   0})}}));
}

// Uses a second session so that a_ keeps its superuser.
TEST_F(TypeStatements, SuperuserChecks) {
  auto plain = session();
  plain->set_session_user("nobody");
  // No shell t exists here, yet the full CREATE TYPE reports the missing privilege, so that check
  // comes before the one for the shell.
  for (auto [sql, message] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"CREATE FUNCTION f() RETURNS int4 AS 'int4in' LANGUAGE internal",
            "permission denied for language internal"},
           {"CREATE TYPE t (INPUT = t_in, OUTPUT = t_out)",
            "must be superuser to create a base type"},
           {"CREATE TYPE t", "must be superuser to create a base type"},
           {"CREATE EXTENSION postgis", "permission denied to create extension \"postgis\""}}) {
    auto e = fails(sql, plain);
    EXPECT_EQ(e.code, "42501") << sql;
    EXPECT_EQ(e.message, message);
  }
  // hstore can be created by an ordinary user, in contrast to postgis above.
  auto r = run("CREATE EXTENSION hstore", plain);
  EXPECT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace morvalen_pgserver
