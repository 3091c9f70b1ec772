/*
 * Runs parsed role statements, transaction statements and assigned values through their readers
 * and checks the fields or errors that come back. Two helpers parse one statement and pass its
 * option list, as a pointer and a count, to role_options or parse_transaction_modes. An option
 * that the statement leaves out stays nullopt, so the tests can tell "not given" from "given as
 * false". The assignment tests parse a SELECT of one expression and check its node against a
 * column built in place; the last of them also sets the shared PLAN_PARAM_TYPES and puts it back.
 */
#include "morvalen_pgplan/role_options.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>

#include "morvalen_pgplan/assign.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/statement.h"

namespace morvalen_pgplan {
namespace {

// Any statement other than CREATE ROLE is read as ALTER ROLE, so sql must be one of these two.
Result<RoleOptions> options_of(const std::string& sql) {
  auto s = parse_one(sql);
  EXPECT_TRUE(s.has_value()) << sql;
  // EXPECT_TRUE records the failure but does not leave the function, so the parse error has to be
  // returned before s is dereferenced.
  if (!s) return std::unexpected(s.error());
  const PgQuery__Node& n = **s;
  if (n.node_case == PG_QUERY__NODE__NODE_CREATE_ROLE_STMT)
    return role_options({n.create_role_stmt->options, n.create_role_stmt->n_options});
  return role_options({n.alter_role_stmt->options, n.alter_role_stmt->n_options});
}

// The modes sit in different parse nodes: BEGIN keeps them among the options of a transaction
// statement, SET TRANSACTION among the arguments of a variable-set statement. Anything that is not
// a transaction statement is read as the second form.
TransactionModes modes_of(const std::string& sql) {
  auto s = parse_one(sql);
  EXPECT_TRUE(s.has_value()) << sql;
  const PgQuery__Node& n = **s;
  if (n.node_case == PG_QUERY__NODE__NODE_TRANSACTION_STMT)
    return parse_transaction_modes({n.transaction_stmt->options, n.transaction_stmt->n_options});
  const PgQuery__VariableSetStmt& set = *n.variable_set_stmt;
  return parse_transaction_modes({set.args, set.n_args});
}

// SUPERUSER NOSUPERUSER sets the field to true and then to false, so false is what remains. It is
// not an error to give both.
TEST(RoleOptionsTest, OptionsReadInOrderTheLaterWinning) {
  auto o = options_of("CREATE ROLE r SUPERUSER NOSUPERUSER LOGIN CONNECTION LIMIT 5");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->superuser, false);
  EXPECT_EQ(o->login, true);
  EXPECT_EQ(o->connection_limit, 5);
  EXPECT_EQ(o->createdb, std::nullopt);
  // The password has a kind instead of being a plain optional because three cases must stay apart:
  // no PASSWORD option, PASSWORD NULL, and a text.
  EXPECT_EQ(o->password.kind, RolePassword::Kind::NotGiven);

  auto all = options_of(
      "CREATE ROLE r CREATEDB NOCREATEROLE INHERIT REPLICATION BYPASSRLS VALID UNTIL '2030-01-01'");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->createdb, true);
  EXPECT_EQ(all->createrole, false);
  EXPECT_EQ(all->inherit, true);
  EXPECT_EQ(all->replication, true);
  EXPECT_EQ(all->bypassrls, true);
  // The time limit is kept as the text written in the statement; it is not turned into a timestamp
  // here.
  EXPECT_EQ(all->valid_until, "2030-01-01");
  EXPECT_EQ(all->connection_limit, std::nullopt);

  auto none = options_of("ALTER ROLE r PASSWORD NULL");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->password.kind, RolePassword::Kind::Null);
}

// The options must still carry the password text, while statement_print shows only that one was
// given. The search is for a fragment of the password, so printing just part of it would fail as
// well.
TEST(RoleOptionsTest, PasswordStaysOutOfErrorsAndPrintedPlans) {
  auto o = options_of("CREATE ROLE r PASSWORD 'hunter2-secret'");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->password.kind, RolePassword::Kind::Text);
  EXPECT_EQ(o->password.text, "hunter2-secret");
  const std::string printed = statement_print(Statement(Statement::CreateRole{*o, "r"}));
  EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
  EXPECT_NE(printed.find("password: given"), std::string::npos) << printed;

  // A refused option after the password names the option only.
  auto refused = options_of("CREATE ROLE r PASSWORD 'hunter2-secret' SYSID 5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "the sysid role option is not supported yet");
  EXPECT_EQ(refused.error().display().find("hunter2"), std::string::npos);
}

// The messages use the parser's own option names, not the words of the statement: IN ROLE arrives
// as addroleto, ROLE as rolemembers and ADMIN as adminmembers. PASSWORD $1 is different:
// options_of expects the statement to parse, so that syntax error has to come from role_options.
TEST(RoleOptionsTest, RefusedOptions) {
  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {"CREATE ROLE r SYSID 5", ErrorKind::Unsupported,
       "the sysid role option is not supported yet"},
      {"CREATE ROLE r IN ROLE x", ErrorKind::Unsupported,
       "the addroleto role option is not supported yet"},
      {"CREATE ROLE r ROLE x", ErrorKind::Unsupported,
       "the rolemembers role option is not supported yet"},
      {"CREATE ROLE r ADMIN x", ErrorKind::Unsupported,
       "the adminmembers role option is not supported yet"},
      {"CREATE ROLE r PASSWORD $1", ErrorKind::Parse, "syntax error at or near \"$1\""},
  };
  for (const Case& c : cases) {
    auto o = options_of(c.sql);
    if (!o.has_value()) {
      EXPECT_EQ(o.error().kind(), c.kind) << c.sql;
      EXPECT_EQ(o.error().display(), c.display) << c.sql;
    } else {
      ADD_FAILURE() << c.sql << " was accepted";
    }
  }
}

// READ ONLY, READ WRITE sets read_only to true and then to false, so the last one counts. A mode
// that is not named stays nullopt, as deferrable does in the first statement and isolation in the
// second.
TEST(TransactionModesTest, ModesReadInOrder) {
  TransactionModes m = modes_of("BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY, READ WRITE");
  EXPECT_EQ(m.isolation, "serializable");
  EXPECT_EQ(m.read_only, false);
  EXPECT_EQ(m.deferrable, std::nullopt);
  TransactionModes d = modes_of("SET TRANSACTION READ ONLY, DEFERRABLE");
  EXPECT_EQ(d.read_only, true);
  EXPECT_EQ(d.deferrable, true);
  EXPECT_EQ(d.isolation, std::nullopt);
}

// Columns hold internal type names while the errors spell them the SQL way, so int4 appears as
// integer and int8 as bigint. Being accepted does not mean that the types are equal: int8 goes
// into int4, boolean into text, and 1 + 1 even into bool.
TEST(AssignmentTest, ValueTypesAgainstColumnTypes) {
  auto column = [](std::string name, std::string type) {
    morvalen_pgcatalog::Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
  };
  struct Case {
    std::string value;
    std::string type;
    std::string error;  // empty: the value is accepted
  };
  const Case cases[] = {
      {"'1'::text", "int4", "column \"c\" is of type integer but expression is of type text"},
      {"'1'::text", "varchar", ""},
      {"true", "int4", "column \"c\" is of type integer but expression is of type boolean"},
      {"true", "text", ""},
      {"1::int8", "bool", "column \"c\" is of type boolean but expression is of type bigint"},
      {"1::int8", "int4", ""},
      {"1::int4", "numeric", ""},
      {"'x'::varchar", "bool",
       "column \"c\" is of type boolean but expression is of type character varying"},
      {"'x'", "int4", ""},  // plain literals are converted when the row is built
      {"1 + 1", "bool", ""},
      {"'{1}'::int4[]", "int4[]", ""},
  };
  for (const Case& c : cases) {
    auto expr = parse_select_expr("SELECT " + c.value);
    ASSERT_TRUE(expr.has_value()) << c.value;
    auto r = check_assignment_type(column("c", c.type), expr->node);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value << " into " << c.type;
    } else if (r.has_value()) {
      ADD_FAILURE() << c.value << " into " << c.type << " was accepted";
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::DatatypeMismatch);
      EXPECT_EQ(r.error().display(), c.error);
      // The hint does not depend on the types, so one text serves for each refused case.
      EXPECT_EQ(r.error().hint(), "You will need to rewrite or cast the expression.");
    }
  }
}

// check_assignment_type gets no parameter types as an argument; it takes them from
// PLAN_PARAM_TYPES, where $1 is the first entry. The same parsed node is checked three times, so
// only the declared type can change the answer.
TEST(AssignmentTest, ParametersByTheirDeclaredTypes) {
  morvalen_pgcatalog::Column c;
  c.name = "c";
  c.type = "int4";
  auto expr = parse_select_expr("SELECT $1");
  ASSERT_TRUE(expr.has_value());
  // Other tests share this state, so it is saved here and restored at the end. The checks in
  // between are EXPECTs because a failing ASSERT would return before the restore.
  const ParamTypes saved = PLAN_PARAM_TYPES;
  PLAN_PARAM_TYPES = {std::string("int8")};
  EXPECT_TRUE(check_assignment_type(c, expr->node).has_value());
  PLAN_PARAM_TYPES = {std::string("text")};
  EXPECT_FALSE(check_assignment_type(c, expr->node).has_value());
  // A parameter without a declared type is accepted, as a plain literal is.
  PLAN_PARAM_TYPES = {std::nullopt};
  EXPECT_TRUE(check_assignment_type(c, expr->node).has_value());
  PLAN_PARAM_TYPES = saved;
}

}  // namespace
}  // namespace morvalen_pgplan
