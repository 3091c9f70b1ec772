/*
 * Plans CREATE TYPE, CREATE FUNCTION and a few related statements and compares the outcome as
 * text. Most tests are tables of SQL and wanted text, which run feeds one by one to outcome; that
 * gives the printed plan, or the error behind a "! " mark, so plans and refusals can share a
 * table. Whole texts are compared, so a changed field order, quoting or default in the printed
 * plan fails here too. The last test checks the wording a refusal is displayed with.
 */
#include "morvalen_pgplan/type_ddl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_pgplan {
namespace {

// Reports each name as unknown, so the statements here have to plan without any table definition.
const TableLookup kNoTables = [](std::string_view) {
  return std::optional<morvalen_pgcatalog::TableDef>();
};

// The printed plan, or the error's debug form after "! ".
std::string outcome(std::string_view sql) {
  // The debug form names the error kind beside the message, as in Parse("no function body
  // specified"), so the right words under the wrong kind still fail.
  auto planned = plan_with_params(sql, kNoTables, {});
  return planned ? statement_print(*planned) : "! " + planned.error().debug();
}

struct Case {
  std::string sql;
  std::string want;
};

// A mismatch does not stop the loop; the SQL is printed with it to tell which case failed.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.want) << c.sql;
}

TEST(TypeDdlTest, EnumCompositeAndRangeTypes) {
  run({
      {"CREATE TYPE mood AS ENUM ('sad', 'ok')",
       "CreateEnum\n  name: \"mood\"\n  labels: [\"sad\", \"ok\"]\n  schema: none\n"},
      {"CREATE TYPE s.mood AS ENUM ()",
       "CreateEnum\n  name: \"mood\"\n  labels: []\n  schema: \"s\"\n"},
      {"CREATE TYPE public.mood AS ENUM ()",
       "CreateEnum\n  name: \"mood\"\n  labels: []\n  schema: none\n"},
      // Duplicates and empty labels are the executor's to refuse.
      {"CREATE TYPE \"Mood\" AS ENUM ('a', 'a', '')",
       "CreateEnum\n  name: \"Mood\"\n  labels: [\"a\", \"a\", \"\"]\n  schema: none\n"},
      {"CREATE TYPE db.s.mood AS ENUM ('x')",
       "CreateEnum\n  name: \"mood\"\n  labels: [\"x\"]\n  schema: \"s\"\n"},
      {"CREATE TYPE pair AS (a int, b text[], c numeric(10,2)[][], d varchar(3))",
       "CreateComposite\n  name: \"pair\"\n  fields: [(\"a\", \"int4\"), (\"b\", \"text[]\"), "
       "(\"c\", \"numeric[]\"), (\"d\", \"varchar\")]\n  schema: none\n"},
      {"CREATE TYPE s.empty AS ()",
       "CreateComposite\n  name: \"empty\"\n  fields: []\n  schema: \"s\"\n"},
      {"CREATE TYPE p AS (a public.mood)",
       "CreateComposite\n  name: \"p\"\n  fields: [(\"a\", \"mood\")]\n  schema: none\n"},
      {"CREATE TYPE r AS RANGE (SUBTYPE = float8, SUBTYPE_DIFF = float8mi)",
       "CreateRange\n  name: \"r\"\n  subtype: \"float8\"\n  schema: none\n"},
      {"CREATE TYPE s.r AS RANGE (subtype_diff = float8mi, \"SubType\" = int4)",
       "CreateRange\n  name: \"r\"\n  subtype: \"int4\"\n  schema: \"s\"\n"},
      {"CREATE TYPE r AS RANGE (subtype = int8, subtype = int4)",
       "CreateRange\n  name: \"r\"\n  subtype: \"int8\"\n  schema: none\n"},
      {"CREATE TYPE r AS RANGE (subtype_diff = float8mi)",
       "! Unsupported(\"a RANGE type without a subtype\")"},
      {"CREATE TYPE r AS RANGE (subtype = 5)", "! Unsupported(\"a RANGE type without a subtype\")"},
  });
}

// A bare CREATE TYPE gives a shell type, and one with an option list a base type. LIKE is accepted
// without showing in the plan, while other options are refused under their lower-case name. Note
// that the later of two equal options wins here, unlike the subtype of a range. CREATE AGGREGATE
// and CREATE OPERATOR arrive in the same DefineStmt parse node as these types, so they have to be
// told apart and refused.
TEST(TypeDdlTest, ShellAndBaseTypes) {
  run({
      {"CREATE TYPE t", "CreateShellType\n  name: \"t\"\n  schema: none\n"},
      {"CREATE TYPE s.t", "CreateShellType\n  name: \"t\"\n  schema: \"s\"\n"},
      {"CREATE TYPE t (INPUT = t_in, OUTPUT = t_out, LIKE = int4)",
       "CreateBaseType\n  name: \"t\"\n  schema: none\n  input: \"t_in\"\n  output: "
       "\"t_out\"\n"},
      // A later option overwrites an earlier one; option names ignore case.
      {"CREATE TYPE t (\"Input\" = a, input = b)",
       "CreateBaseType\n  name: \"t\"\n  schema: none\n  input: \"b\"\n  output: none\n"},
      {"CREATE TYPE t (INTERNALLENGTH = 4)",
       "! Unsupported(\"the CREATE TYPE option \\\"internallength\\\"\")"},
      {"CREATE TYPE t (INPUT = t_in, \"Alignment\" = int4)",
       "! Unsupported(\"the CREATE TYPE option \\\"alignment\\\"\")"},
      {"CREATE AGGREGATE a (sfunc = f, stype = int)", "! Unsupported(\"DefineStmt\")"},
      {"CREATE OPERATOR === (procedure = f, leftarg = int, rightarg = int)",
       "! Unsupported(\"DefineStmt\")"},
  });
}

// Only the language internal is planned, in any case: the quoted 'Internal' keeps its capital
// through the parser and still matches. A missing LANGUAGE is refused as an empty name. The
// language is judged before the body, so LANGUAGE sql RETURN 1, which has no AS clause, gets the
// language error. Volatility is "volatile" unless stated, and STRICT, COST and SETOF leave no
// trace in the printed plan.
TEST(TypeDdlTest, CreateFunction) {
  run({
      {"CREATE FUNCTION f(int) RETURNS int LANGUAGE sql AS 'SELECT 1'",
       "! Unsupported(\"CREATE FUNCTION in language \\\"sql\\\"\")"},
      {"CREATE FUNCTION f(int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$",
       "! Unsupported(\"CREATE FUNCTION in language \\\"plpgsql\\\"\")"},
      {"CREATE FUNCTION f(int) RETURNS int LANGUAGE INTERNAL AS 'int4abs'",
       "CreateFunction\n  name: \"f\"\n  arg_types: [\"int4\"]\n  return_type: \"int4\"\n  body: "
       "\"int4abs\"\n  volatility: \"volatile\"\n  or_replace: false\n"},
      {"CREATE FUNCTION f(int) RETURNS int IMMUTABLE STRICT LANGUAGE internal AS 'int4abs'",
       "CreateFunction\n  name: \"f\"\n  arg_types: [\"int4\"]\n  return_type: \"int4\"\n  body: "
       "\"int4abs\"\n  volatility: \"immutable\"\n  or_replace: false\n"},
      // Parameter names and modes are not read; the schema is dropped; the
      // last of AS 'file', 'symbol' is the body; a later volatility wins.
      {"CREATE OR REPLACE FUNCTION s.g(a int[], OUT b text, VARIADIC c int8[]) RETURNS SETOF "
       "text STABLE VOLATILE COST 5 LANGUAGE 'Internal' AS 'lib', 'sym'",
       "CreateFunction\n  name: \"g\"\n  arg_types: [\"int4[]\", \"text\", \"int8[]\"]\n  "
       "return_type: \"text\"\n  body: \"sym\"\n  volatility: \"volatile\"\n  or_replace: "
       "true\n"},
      {"CREATE FUNCTION f() RETURNS int AS 'int4abs'",
       "! Unsupported(\"CREATE FUNCTION in language \\\"\\\"\")"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE internal",
       "! Parse(\"no function body specified\")"},
      {"CREATE FUNCTION f(OUT a int) LANGUAGE internal AS 'x'",
       "! Unsupported(\"CREATE FUNCTION without RETURNS\")"},
      {"CREATE PROCEDURE p() LANGUAGE internal AS 'x'", "! Unsupported(\"CREATE PROCEDURE\")"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql RETURN 1",
       "! Unsupported(\"CREATE FUNCTION in language \\\"sql\\\"\")"},
  });
}

// The debug form used by the tables above shows only the bare message; display adds "is not
// supported yet" to it.
TEST(TypeDdlTest, RefusalsDisplayAsNotSupported) {
  auto planned =
      plan_with_params("CREATE FUNCTION f() RETURNS int LANGUAGE c AS 'x'", kNoTables, {});
  // Stops the test if a plan came back, since there would be no error to read below.
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().display(), "CREATE FUNCTION in language \"c\" is not supported yet");
}

}  // namespace
}  // namespace morvalen_pgplan
