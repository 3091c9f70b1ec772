/*
 * Checks planned statements as plain values: how they print, how they compare and what a copy
 * shares with its source. Small builders make sample statements, which are printed against exact
 * texts, cloned and, in one test, changed after cloning to show that the source stays put. One
 * test walks the whole Statement variant by index, so a newly added kind is covered or stops the
 * build. The expression tests follow a parser node into a NodeBox, which has to outlive the parse
 * result it came from. The last test covers PLAN_PARAM_TYPES, shared state that RowFieldsScope
 * changes and puts back.
 */
#include "morvalen_pgplan/statement.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <set>
#include <string>
#include <utility>

#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/row_fields.h"
#include "morvalen_pgplan/targets.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;

// Gives the kind check a CreateTable with a real column, so its clone has nested data to compare.
// The trailing true is what prints as if_not_exists.
Statement create_table() {
  morvalen_pgcatalog::TableDef t;
  t.table = "t";
  morvalen_pgcatalog::Column id;
  id.name = "id";
  id.type = "int4";
  id.pk = true;
  t.columns = {id};
  return Statement::CreateTable{std::move(t), true};
}

// Builds an Insert that takes its rows from a nested statement and leaves its own rows empty, so
// printing and cloning have to go through the StatementBox.
Statement insert_select() {
  Insert ins;
  ins.table = "t";
  ins.columns = {"a", "b"};
  ins.explicit_columns = true;
  ins.source = StatementBox(Statement::ConstRows{{"a", "b"}, {"int4", "text"}, {{1, "x"}}});
  ReturningList ret;
  // The pair is the output name and the stored field it is read from. The exprs list runs parallel
  // to columns, and nullopt marks a column with no expression of its own.
  ret.columns = {{"a", "_id"}};
  ret.exprs = {std::nullopt};
  ins.returning = std::move(ret);
  return ins;
}

TEST(StatementTest, GoldenPrints) {
  struct Case {
    Statement statement;
    std::string want;
  };
  Statement::CreateRole role;
  role.name = "r";
  // The text is distinctive so that the printed role can be searched for it below.
  role.options.password = {RolePassword::Kind::Text, "s3cret"};
  role.options.login = true;
  Statement::CopyTo copy;
  copy.query = StatementBox(Statement::ConstRows{{"?column?"}, {"int4"}, {{1}}});
  copy.format = CopyFormat::Csv;
  Update update;
  update.table = "t";
  update.set = BsonDocument{{"a", 1}};
  update.unset = {"__us_a"};
  // A default ColumnExpr holds an empty Cast, which is why the expected text shows a Cast block
  // with empty lists.
  update.row_sets = {RowSet{"b", "text", ColumnExpr{}}};
  // The texts are compared whole, so indentation and field order count. An empty string and an
  // absent value print differently: Reset shows "" where Unlisten shows none.
  const std::vector<Case> cases = {
      {Statement::Set{"search_path", "public", true},
       "Set\n  name: \"search_path\"\n  value: \"public\"\n  local: true\n"},
      {Statement::Set{"x", "", false}, "Set\n  name: \"x\"\n  value: \"\"\n  local: false\n"},
      {Statement::Reset{""}, "Reset\n  name: \"\"\n"},
      {Statement::Unlisten{}, "Unlisten\n  channel: none\n"},
      {Statement::DeallocateAll{}, "DeallocateAll\n"},
      {Statement::Fetch{"c", 5, true, FetchDirection::Absolute},
       "Fetch\n  cursor: \"c\"\n  count: 5\n  is_move: true\n  direction: absolute\n"},
      {TransactionControl(TransactionControl::Begin{{"serializable", true, std::nullopt}}),
       "TransactionControl\n  Begin\n    modes:\n      isolation: \"serializable\"\n      "
       "read_only: true\n      deferrable: none\n"},
      {TransactionControl(TransactionControl::Savepoint{"sp"}),
       "TransactionControl\n  Savepoint\n    name: \"sp\"\n"},
      {Statement::DropType{{"public.mood"}, true, false},
       "DropType\n  names: [\"public.mood\"]\n  if_exists: true\n  cascade: false\n"},
      {role,
       "CreateRole\n  options:\n    connection_limit: none\n    valid_until: none\n    "
       "password: given\n    login: true\n    superuser: none\n    createdb: none\n    "
       "createrole: none\n    inherit: none\n    replication: none\n    bypassrls: none\n  "
       "name: \"r\"\n"},
      {copy,
       "CopyTo\n  table: \"\"\n  columns: []\n  query:\n    ConstRows\n      names: "
       "[\"?column?\"]\n      types: [\"int4\"]\n      rows: [[1]]\n      limit: none\n      offset: 0\n  format: csv\n"},
      {insert_select(),
       "Insert\n  table: \"t\"\n  rows: []\n  columns: [\"a\", \"b\"]\n  returning:\n    columns: "
       "[(\"a\", \"_id\")]\n    exprs: 1 items\n      -: none\n  source:\n    ConstRows\n      "
       "names: [\"a\", "
       "\"b\"]\n      types: [\"int4\", \"text\"]\n      rows: [[1, \"x\"]]\n      limit: none\n      "
       "offset: 0\n  "
       "explicit_columns: true\n"},
      {update,
       "Update\n  table: \"t\"\n  set: {\"a\": 1}\n  unset: [\"__us_a\"]\n  row_sets: 1 items\n    "
       "-:\n      column: \"b\"\n      type: \"text\"\n      expr:\n        Cast:\n          "
       "casts: []\n          source_type: none\n          typmods: []\n  filter: {}\n  "
       "returning: none\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_print(c.statement), c.want);
  // A printed role says only that a password was given; its text must not appear anywhere in the
  // output.
  EXPECT_EQ(statement_print(role).find("s3cret"), std::string::npos);
  // Only the start and the end are pinned, which leaves the table definition between them free to
  // change its form.
  const std::string table = statement_print(create_table());
  EXPECT_TRUE(table.starts_with("CreateTable\n  table: {")) << table;
  EXPECT_TRUE(table.ends_with("  if_not_exists: true\n")) << table;
}

// Every kind has its own name and number, and clones equal their source.
template <size_t... I>
void check_all_kinds(std::index_sequence<I...>) {
  // A set drops duplicates, so two kinds with the same name would leave it smaller than
  // kKindCount.
  std::set<std::string_view> names;
  auto one = [&]<size_t K>() {
    using T = std::variant_alternative_t<K, Statement::Value>;
    // Kinds that cannot be built empty need a branch here. The last branch fits kinds made of a
    // name, a column list and a nested statement; a new kind with another layout does not compile
    // until it gets its own.
    Statement s = [] {
      if constexpr (std::is_same_v<T, Statement::CreateTable>) {
        return create_table();
      } else if constexpr (std::is_default_constructible_v<T>) {
        return Statement(T{});
      } else if constexpr (std::is_same_v<T, Statement::DeclareCursor>) {
        // DeallocateAll has no fields, which makes it a handy filler wherever a nested statement
        // is required.
        return Statement(T{"c", "SELECT 1", StatementBox(Statement::DeallocateAll{})});
      } else if constexpr (std::is_same_v<T, Statement::SetOpSelect>) {
        return Statement(
            T{StatementBox(Statement::DeallocateAll{}), StatementBox(Statement::DeallocateAll{})});
      } else if constexpr (std::is_same_v<T, TransactionControl>) {
        return Statement(TransactionControl(TransactionControl::Commit{true}));
      } else {
        return Statement(T{"t", {"a"}, StatementBox(Statement::DeallocateAll{})});
      }
    }();
    // The kind number is the variant index, so reordering the alternatives changes it.
    EXPECT_EQ(s.kind(), K);
    names.insert(s.kind_name());
    const Statement copy = s.clone();
    EXPECT_EQ(copy, s) << s.kind_name();
    EXPECT_EQ(statement_print(copy), statement_print(s));
    // Comparing the two booleans checks both directions: these three kinds are routed by the
    // session, and no other kind is.
    EXPECT_EQ(s.routed_by_session(), s.kind_name() == "TransactionControl" ||
                                         s.kind_name() == "DeclareCursor" ||
                                         s.kind_name() == "DoBlock");
  };
  (one.template operator()<I>(), ...);
  EXPECT_EQ(names.size(), Statement::kKindCount);
  // Fixed numbers catch a reordering that the loop above would accept, since that loop only
  // compares each kind with its own index. A number past the last kind gives "?".
  EXPECT_EQ(statement_kind_name(0), "CreateTable");
  EXPECT_EQ(statement_kind_name(26), "Set");
  EXPECT_EQ(statement_kind_name(45), "CreateTableAs");
  EXPECT_EQ(statement_kind_name(46), "?");
}

TEST(StatementTest, EveryKindClonesAndPrints) {
  check_all_kinds(std::make_index_sequence<Statement::kKindCount>());
}

TEST(StatementTest, ACloneSharesNothing) {
  const Statement original = insert_select();
  Statement copy = original.clone();
  ASSERT_EQ(copy, original);
  const Insert& a = original.as<Insert>();
  const Insert& b = copy.as<Insert>();
  // The first star opens the optional, the second the box, so this compares the addresses of the
  // nested statements. Equal addresses would mean the clone shares its source with the original.
  EXPECT_NE(&**a.source, &**b.source);
  // Changing the copy leaves the source as it was.
  std::get<Insert>(copy.value).source = StatementBox(Statement::DeallocateAll{});
  EXPECT_NE(copy, original);
  EXPECT_TRUE((*original.as<Insert>().source)->is<Statement::ConstRows>());

  // TransactionControl has its own clone and kind_name, and the name is that of the inner command.
  // A Statement holding it reports "TransactionControl" instead.
  const TransactionControl tc(TransactionControl::Release{"sp"});
  EXPECT_EQ(tc.clone(), tc);
  EXPECT_EQ(tc.kind_name(), "Release");
}

// A row expression owns its node: it outlives the parse tree, copies share
// that one tree, and equal nodes compare equal.
TEST(StatementTest, RowExpressionOwnsItsNode) {
  // Declared outside the block so that it is still alive when the parse result is destroyed at the
  // closing brace.
  std::optional<ColumnExpr> expr;
  {
    auto parsed = parse_select_expr("SELECT $1 + 2");
    ASSERT_TRUE(parsed.has_value());
    expr = ColumnExpr(ColumnExpr::Row{{{"a", "a", "int4"}}, {}, "int4", NodeBox(*parsed->node)});
  }
  ColumnExpr copy = expr->clone();
  ASSERT_EQ(copy, *expr);
  const auto& a = std::get<ColumnExpr::Row>(expr->value);
  const auto& b = std::get<ColumnExpr::Row>(copy.value);
  // Unlike nested statements, expression nodes are shared between clones, so the pointers must be
  // the same.
  EXPECT_EQ(a.node.get(), b.node.get());
  ASSERT_EQ(b.node.get()->node_case, PG_QUERY__NODE__NODE_A_EXPR);
  // Reads down to the literal 2 after the parse result is gone, which works only because the box
  // owns its tree.
  EXPECT_EQ(b.node.get()->a_expr->rexpr->a_const->ival->ival, 2);
  EXPECT_EQ(copy.kind_name(), "Row");

  auto other = parse_select_expr("SELECT $1 + 3");
  ASSERT_TRUE(other.has_value());
  // Only the literal differs, 3 against 2, so the comparison has to look inside the node to tell
  // them apart.
  ColumnExpr different(ColumnExpr::Row{{{"a", "a", "int4"}}, {}, "int4", NodeBox(*other->node)});
  EXPECT_NE(different, *expr);
  EXPECT_EQ(ColumnExpr(), ColumnExpr(ColumnExpr::Cast{}));
}

// A tree taken over as it is compares, copies and packs as a box made
// from the same node; the copy it came from holds nothing after.
TEST(StatementTest, AnAdoptedNodeIsBoxedAsACopyWouldBe) {
  auto parsed = parse_select_expr("SELECT $1 + 2");
  ASSERT_TRUE(parsed.has_value());
  const NodeBox boxed(*parsed->node);
  NodeCopy copy(*parsed->node);
  // The release hands the tree to the box, which becomes its one owner. The emptied copy must not
  // free it a second time.
  const NodeBox adopted = NodeBox::adopt(copy.release());
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_EQ(adopted, boxed);
  EXPECT_EQ(adopted.packed(), boxed.packed());
  const NodeBox copied = adopted;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copied.get(), adopted.get());
  EXPECT_EQ(copied, boxed);
  ASSERT_EQ(copied.get()->node_case, PG_QUERY__NODE__NODE_A_EXPR);
  EXPECT_EQ(copied.get()->a_expr->rexpr->a_const->ival->ival, 2);

  auto other = parse_select_expr("SELECT $1 + 3");
  ASSERT_TRUE(other.has_value());
  NodeCopy other_copy(*other->node);
  EXPECT_NE(NodeBox::adopt(other_copy.release()), boxed);
}

TEST(StatementTest, RowFieldsFollowTheStatementParameters) {
  // The second parameter has no declared type, which has to survive as nullopt.
  PLAN_PARAM_TYPES = {"int4", std::nullopt, "text"};
  const std::vector<ColumnExpr::Binding> row = {{"a", "_id", "int8"}, {"b", "b", "text"}};
  {
    // Keeps the first 2 types and appends those of the row: int4 and nullopt stay, text is
    // dropped, then int8 and text follow.
    RowFieldsScope scope(2, row);
    EXPECT_EQ(PLAN_PARAM_TYPES, (ParamTypes{"int4", std::nullopt, "int8", "text"}));
    // A scope that keeps all 4 types and adds no row fields changes nothing.
    RowFieldsScope nested(4, {});
    EXPECT_EQ(PLAN_PARAM_TYPES, (ParamTypes{"int4", std::nullopt, "int8", "text"}));
  }
  EXPECT_EQ(PLAN_PARAM_TYPES, (ParamTypes{"int4", std::nullopt, "text"}));
  {
    // With 5 statement parameters but only 3 known types, the list is padded with nullopt to 5.
    // The two row fields then follow at indexes 5 and 6, which makes 7 in all.
    RowFieldsScope padded(5, row);
    EXPECT_EQ(PLAN_PARAM_TYPES.size(), 7u);
    EXPECT_EQ(PLAN_PARAM_TYPES[4], std::nullopt);
    EXPECT_EQ(PLAN_PARAM_TYPES[5], "int8");
  }
  // The types outlive the test, so they are cleared to keep later tests from seeing them.
  PLAN_PARAM_TYPES.clear();
}

}  // namespace
}  // namespace morvalen_pgplan
