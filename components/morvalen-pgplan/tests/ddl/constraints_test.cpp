// The constraint helpers on their own: CHECK texts planned from stored
// text, referenced columns, foreign keys built from hand-made constraint
// nodes (actions the parser never gives) and resolved against definitions.
#include "morvalen_pgplan/constraints.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include "ddl_tables.h"
#include "morvalen_pgplan/create_table.h"
#include "morvalen_pgplan/parse_cache.h"

namespace morvalen_pgplan {
namespace {

using morvalen_pgcatalog::ForeignKey;
using morvalen_pgcatalog::TableDef;

// Exercises the constraint helpers directly, without running a whole DDL statement. Table
// definitions come from the ddl_tables fixtures or are built by hand, and foreign key nodes are
// filled in field by field so that they can hold values a parsed statement would not. Failures are
// checked by error kind, or by the whole error where its text matters. The copy returned here lets
// each call work on its own definition.
TableDef t_table() { return *ddl_tables::table("t"); }

TEST(ConstraintsTest, CheckExpressionPlansTheFirstExpressionOnly) {
  // The unknown column zz after the comma raises no error, which shows that only the first
  // expression is planned.
  auto planned = plan_check_expression("a > 0, zz", t_table());
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_TRUE(planned->is<ColumnExpr::Row>());
  EXPECT_EQ(std::get<ColumnExpr::Row>(planned->value).result_type, "bool");

  struct Bad {
    std::string_view text;
    ErrorKind kind;
  };
  // The last text shows that a semicolon inside a stored expression is reported as a second
  // command, not silently dropped.
  for (const Bad& b :
       {Bad{"zz > 0", ErrorKind::UndefinedColumn}, Bad{"a >", ErrorKind::Parse},
        Bad{"", ErrorKind::Parse}, Bad{"1; SELECT 2", ErrorKind::MultipleCommands}}) {
    auto r = plan_check_expression(b.text, t_table());
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind(), b.kind) << b.text << ": " << r.error().debug();
  }
}

TEST(ConstraintsTest, ColumnsReferencedInTableOrder) {
  struct Case {
    std::string_view expr;
    std::vector<std::string> columns;
  };
  // Expected names follow the table's column order, not the order of mention: "b > a" gives a,
  // then b. An expression without columns gives an empty list.
  for (const Case& c : {Case{"b > a", {"a", "b"}}, Case{"id = 1", {"id"}}, Case{"true", {}},
                        Case{"upper(s) = 'X' AND c IS NULL", {"c", "s"}}}) {
    // A bare expression is not a statement, so it is parsed as the only target of a SELECT and
    // taken back out of that target.
    auto parsed = parse_one("SELECT " + std::string(c.expr));
    ASSERT_TRUE(parsed);
    const PgQuery__Node& value = *(*parsed)->select_stmt->target_list[0]->res_target->val;
    EXPECT_EQ(columns_referenced(t_table(), value), c.columns) << c.expr;
  }
}

TEST(ConstraintsTest, UnknownReferentialActionIsQuoted) {
  // The nodes live on the stack and point at string literals, so they must not be handed to the
  // protobuf free functions.
  PgQuery__RangeVar table = PG_QUERY__RANGE_VAR__INIT;
  table.relname = const_cast<char*>("p");
  PgQuery__Constraint c = PG_QUERY__CONSTRAINT__INIT;
  c.contype = PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN;
  c.pktable = &table;
  // The embedded quote checks that the action is escaped in the message as well as quoted.
  c.fk_del_action = const_cast<char*>("x\"");
  auto r = foreign_key_of(c, "t", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::parse("unknown referential action \"x\\\"\""));
  // A bad delete action is reported before a bad update action.
  c.fk_del_action = const_cast<char*>("d");
  c.fk_upd_action = const_cast<char*>("q");
  EXPECT_EQ(foreign_key_of(c, "t", {"a"}).error().kind(), ErrorKind::Unsupported);
  // Both actions are still set from above, so this also shows that a missing table is reported
  // ahead of them.
  c.pktable = nullptr;
  EXPECT_EQ(foreign_key_of(c, "t", {"a"}).error(), Error::parse("REFERENCES without a table"));
}

TEST(ConstraintsTest, ResolveAgainstDefinitions) {
  ForeignKey key;
  key.ref_table = "e";
  // A column named explicitly must exist in the referenced definition, which has none here.
  key.ref_columns = {"id"};
  TableDef empty;
  empty.table = "e";
  EXPECT_EQ(resolve_fk_target(key, empty).error(), Error::undefined_column("id"));
  // With no columns named, the target has to come from the referenced table itself, and an empty
  // definition offers nothing to use.
  key.ref_columns = {};
  EXPECT_EQ(resolve_fk_target(key, empty).error().kind(), ErrorKind::InvalidForeignKey);
  // Success writes the chosen column into the key, so the same key object is carried through the
  // following checks.
  ASSERT_TRUE(resolve_fk_target(key, *ddl_tables::table("p")));
  EXPECT_EQ(key.ref_columns, std::vector<std::string>{"id"});
  // Resolving again keeps what the first resolution settled.
  EXPECT_TRUE(resolve_fk_target(key, *ddl_tables::table("p")));
}

TEST(ConstraintsTest, NameRules) {
  // These sit just outside the reserved forms: one leading underscore before sql_, system without
  // its dot, and a dot elsewhere in the name.
  for (std::string_view ok : {"t", "sql_x", "_sql_x", "systemx", "a.b"})
    EXPECT_TRUE(check_table_name(ok)) << ok;
  // The list type is spelled out because literals and a string_view do not deduce to one type. The
  // explicit length 3 keeps the bytes after the embedded NUL in the name.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "__sql_catalog__", "__sql_enums__", "__sql_", "system.x", "oplog.rs", "a$",
           std::string_view("a\0b", 3)})
    EXPECT_EQ(check_table_name(bad).error().kind(), ErrorKind::InvalidName) << bad;
  // A dollar sign is refused only at the front, and "__u" passes although "__us_x" below does not.
  for (std::string_view ok : {"a", "us_", "_agg", "x$", "__u"})
    EXPECT_TRUE(check_column_name(ok, false)) << ok;
  // The same name is refused in the list below, where the flag is false, so the flag alone decides
  // whether _id is allowed.
  EXPECT_TRUE(check_column_name("_id", true));
  for (std::string_view bad : {"a.b", "$x", "_id", "__us_x", "__agg", "__aggval1", "__having2"})
    EXPECT_EQ(check_column_name(bad, false).error().kind(), ErrorKind::InvalidName) << bad;
}

}  // namespace
}  // namespace morvalen_pgplan
