// The planned form of one SQL statement: one of 46 kinds, self-contained
// (names, folded constants, document filters, boxed sub-statements), made
// by the planner and consumed by the session or the executor. Three kinds
// (TransactionControl, DeclareCursor, DoBlock) are routed by the session
// and never reach the executor.
//
// Every record lists its fields once, in `fields`, which serves the debug
// printer; copies are deep (Statement::clone).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/const_select_types.h"
#include "morvalen_pgplan/series_types.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class Statement;

// An owned, heap-allocated sub-statement; copying copies the statement.
class StatementBox {
 public:
  explicit StatementBox(Statement s);
  StatementBox(const StatementBox& other);
  StatementBox(StatementBox&&) noexcept = default;
  StatementBox& operator=(const StatementBox& other);
  StatementBox& operator=(StatementBox&&) noexcept = default;
  ~StatementBox();

  const Statement& operator*() const { return *ptr_; }
  const Statement* operator->() const { return ptr_.get(); }
  friend bool operator==(const StatementBox& a, const StatementBox& b);

 private:
  std::unique_ptr<Statement> ptr_;
};

// An owned copy of one libpg_query expression node, independent of the
// parse tree it came from. Nothing writes a boxed node, so copies share
// the one tree by reference count: a plan copied for each execution (a
// kept plan, a statement run again after a write conflict) copies no
// nodes, and threads reading one tree read it safely.
class NodeBox {
 public:
  explicit NodeBox(const PgQuery__Node& node);
  // Takes over `owned`, a tree allocated with protobuf-c's default
  // allocator that nothing else refers to: a private copy made to be
  // rewritten is boxed without being copied again.
  static NodeBox adopt(PgQuery__Node* owned);

  const PgQuery__Node& operator*() const { return *node_; }
  const PgQuery__Node* get() const { return node_.get(); }
  // The packed (protobuf) bytes: equal bytes are equal nodes.
  std::string packed() const;
  friend bool operator==(const NodeBox& a, const NodeBox& b) {
    return a.node_ == b.node_ || a.packed() == b.packed();
  }

 private:
  explicit NodeBox(PgQuery__Node* owned);
  std::shared_ptr<const PgQuery__Node> node_;
};

// A per-row expression: the planner builds it for a computed output
// column, an UPDATE ... SET value or a CHECK constraint; the executor
// evaluates it once per row. Absent entries of argument lists stand for
// the input value, present ones are constants.
struct ColumnExpr {
  // The input value cast to each type in turn, innermost first.
  struct Cast {
    std::vector<std::string> casts;
    std::optional<std::string> source_type;  // the column's declared type
    // Each cast's type modifier (varchar(2)), -1 for none; empty when no
    // cast has one.
    std::vector<int32_t> typmods;
    template <typename F>
    void fields(F&& f) const {
      f("casts", casts);
      f("source_type", source_type);
      f("typmods", typmods);
    }
    friend bool operator==(const Cast&, const Cast&) = default;
  };
  // A scalar function over constants and the input value.
  struct ScalarCall {
    std::string function;
    std::vector<std::optional<BsonValue>> args;
    std::string result_type;
    template <typename F>
    void fields(F&& f) const {
      f("function", function);
      f("args", args);
      f("result_type", result_type);
    }
    friend bool operator==(const ScalarCall&, const ScalarCall&) = default;
  };
  // The first argument that is not NULL.
  struct Coalesce {
    std::vector<std::optional<BsonValue>> args;
    template <typename F>
    void fields(F&& f) const {
      f("args", args);
    }
    friend bool operator==(const Coalesce&, const Coalesce&) = default;
  };
  struct Const {
    std::string type;
    BsonValue value;
    template <typename F>
    void fields(F&& f) const {
      f("type", type);
      f("value", value);
    }
    friend bool operator==(const Const&, const Const&) = default;
  };
  // One column a row expression reads: its name, its document field and
  // its declared type.
  struct Binding {
    std::string column;
    std::string field;
    std::string type;
    template <typename F>
    void fields(F&& f) const {
      f("column", column);
      f("field", field);
      f("type", type);
    }
    friend bool operator==(const Binding&, const Binding&) = default;
  };
  // The general expression: `node` with the reference to binding i turned
  // into parameter $(params.size() + i + 1).
  struct Row {
    std::vector<Binding> bindings;
    std::vector<BsonValue> params;
    std::string result_type;
    NodeBox node;
    template <typename F>
    void fields(F&& f) const {
      f("bindings", bindings);
      f("params", params);
      f("result_type", result_type);
      f("node", node);
    }
    friend bool operator==(const Row&, const Row&) = default;
  };
  using Value = std::variant<Cast, ScalarCall, Coalesce, Const, Row>;

  // The empty cast chain: the input value unchanged.
  ColumnExpr() = default;
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, ColumnExpr> && std::is_constructible_v<Value, T>)
      ColumnExpr(T v)  // NOLINT
      : value(std::move(v)) {}
  ColumnExpr clone() const { return *this; }
  std::string_view kind_name() const;
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename F>
  void fields(F&& f) const {
    std::visit([&](const auto& v) { f(kind_name(), v); }, value);
  }
  friend bool operator==(const ColumnExpr&, const ColumnExpr&) = default;

  Value value;
};

// One ORDER BY key: a document field and its direction.
struct OrderKey {
  std::string field;
  bool ascending = true;
  bool nulls_last = true;  // NULLS LAST; by default as `ascending`
  template <typename F>
  void fields(F&& f) const {
    f("field", field);
    f("ascending", ascending);
    f("nulls_last", nulls_last);
  }
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

// The DISTINCT of a plan: none, over whole output rows, or DISTINCT ON
// the listed document fields.
struct DistinctSpec {
  enum class Kind : uint8_t { None, All, On };
  Kind kind = Kind::None;
  std::vector<std::string> on;  // the fields of DISTINCT ON, in written order
  std::string_view kind_name() const {
    return kind == Kind::None ? "None" : kind == Kind::All ? "All" : "On";
  }
  template <typename F>
  void fields(F&& f) const {
    f("kind", std::string(kind_name()));
    f("on", on);
  }
  friend bool operator==(const DistinctSpec&, const DistinctSpec&) = default;
};

// One WHERE predicate of a join, on the rows of the source whose alias is
// `qualifier`: the column compared with a folded constant, negated, or
// tested for NULL.
enum class JoinPredOp : uint8_t { Eq = 0, Gt = 1, Gte = 2, Lt = 3, Lte = 4, Not = 5, IsNull = 6 };
std::string_view join_pred_op_name(JoinPredOp op);
struct JoinPred {
  std::string qualifier;
  std::string column;
  BsonValue value;  // null for Not and IsNull
  JoinPredOp op = JoinPredOp::Eq;
  template <typename F>
  void fields(F&& f) const {
    f("qualifier", qualifier);
    f("column", column);
    f("value", value);
    f("op", std::string(join_pred_op_name(op)));
  }
  friend bool operator==(const JoinPred&, const JoinPred&) = default;
};

// The equality of a join's ON clause, its operands in written order.
struct JoinOn {
  std::string left_qualifier;
  std::string left_column;
  std::string right_qualifier;
  std::string right_column;
  template <typename F>
  void fields(F&& f) const {
    f("left_qualifier", left_qualifier);
    f("left_column", left_column);
    f("right_qualifier", right_qualifier);
    f("right_column", right_column);
  }
  friend bool operator==(const JoinOn&, const JoinOn&) = default;
};

// One output column of a join: the name the client sees, the source
// qualifier (empty when none was written) and the source column (empty
// for a computed constant).
struct JoinOutput {
  std::string name;
  std::string qualifier;
  std::string column;
  template <typename F>
  void fields(F&& f) const {
    f("name", name);
    f("qualifier", qualifier);
    f("column", column);
  }
  friend bool operator==(const JoinOutput&, const JoinOutput&) = default;
};

// The single ORDER BY key of a join, with the direction's default NULLS
// placement (last when ascending).
struct JoinOrderKey {
  std::string qualifier;
  std::string column;
  bool ascending = true;
  template <typename F>
  void fields(F&& f) const {
    f("qualifier", qualifier);
    f("column", column);
    f("ascending", ascending);
  }
  friend bool operator==(const JoinOrderKey&, const JoinOrderKey&) = default;
};

// A join of two sources, each a table or a planned subquery. The executor
// reads both sources, filters each with the `filters` naming its alias,
// pairs rows on `on` (every pair without it), keeps unmatched left rows
// null-extended for a LEFT JOIN, then keeps only the joined rows that pass
// every entry of `after_join_filters`, sorts by `order_key` and projects
// `outputs`.
//
// `after_join_filters` holds a LEFT JOIN's predicates on its right source:
// they test the joined row, where a null-extended row has NULL in every
// right column (comparisons and Not are false there, IsNull true).
// Filtering the right source with them before pairing would keep the
// null-extended rows they drop, and drop the rows IsNull keeps.
struct JoinSelect {
  std::string left_table;  // empty for a subquery source
  std::string left_alias;
  std::string right_table;
  std::string right_alias;
  std::optional<JoinOn> on;
  std::vector<JoinOutput> outputs;
  std::vector<std::optional<ColumnExpr>> output_exprs;  // aligned with `outputs`
  std::vector<JoinPred> filters;
  std::vector<JoinPred> after_join_filters;
  std::optional<JoinOrderKey> order_key;
  std::optional<StatementBox> left_query;
  std::optional<StatementBox> right_query;
  bool left_join = false;
  JoinSelect clone() const { return *this; }
  template <typename F>
  void fields(F&& f) const {
    f("left_table", left_table);
    f("left_alias", left_alias);
    f("right_table", right_table);
    f("right_alias", right_alias);
    f("on", on);
    f("outputs", outputs);
    f("output_exprs", output_exprs);
    f("filters", filters);
    f("after_join_filters", after_join_filters);
    f("order_key", order_key);
    f("left_query", left_query);
    f("right_query", right_query);
    f("left_join", left_join);
  }
  friend bool operator==(const JoinSelect&, const JoinSelect&) = default;
};

// A SELECT over one table, over a series when `series` is set, or over a
// join when `join` is set (then `table` is empty). Its output columns (a
// computed column's source field is a placeholder, its value comes from its
// expression; over a series each value is a row with one field named after
// the series; over a join each source field is its output key), filter,
// order, DISTINCT, LIMIT and OFFSET.
struct Select {
  std::string table;
  std::optional<Series> series;
  std::optional<JoinSelect> join;
  std::vector<std::pair<std::string, std::string>> columns;  // (output name, source field)
  std::vector<std::optional<ColumnExpr>> column_exprs;       // aligned with `columns`
  BsonDocument filter;
  // The WHERE conjuncts the store's order cannot answer, for each row it
  // returns (a row expression; a row passes when it gives true).
  std::optional<ColumnExpr> row_filter;
  std::vector<OrderKey> order;
  DistinctSpec distinct;
  std::optional<int64_t> limit;
  int64_t offset = 0;
  template <typename F>
  void fields(F&& f) const {
    f("table", table);
    // Printed only when set, so table plans read as before.
    if (series) f("series", *series);
    if (join) f("join", *join);
    f("columns", columns);
    f("column_exprs", column_exprs);
    f("filter", filter);
    if (row_filter) f("row_filter", row_filter);
    f("order", order);
    f("distinct", distinct);
    f("limit", limit);
    f("offset", offset);
  }
  friend bool operator==(const Select&, const Select&) = default;
};

// The operator of a set operation, in the parser's order.
enum class SetOpKind : uint8_t { Union, Intersect, Except };
std::string_view set_op_kind_name(SetOpKind k);

// One ORDER BY key of a set operation: a 0-based output column.
struct SetOpOrder {
  size_t column = 0;
  bool ascending = true;
  bool nulls_last = true;  // NULLS LAST; by default as `ascending`
  template <typename F>
  void fields(F&& f) const {
    f("column", static_cast<uint64_t>(column));
    f("ascending", ascending);
    f("nulls_last", nulls_last);
  }
  friend bool operator==(const SetOpOrder&, const SetOpOrder&) = default;
};

// The type of a set-operation arm's column that is a string literal
// written without a type: the combined column takes the other arm's type.
inline constexpr std::string_view kUntypedLiteralType = "unknown";

// UNION, INTERSECT or EXCEPT [ALL] of two complete plans (either may be a
// set operation itself), with the ORDER BY, LIMIT and OFFSET written after
// the last arm. The combined rows take the leftmost arm's column names.
struct SetOpSelect {
  StatementBox left;
  StatementBox right;
  std::vector<SetOpOrder> order;
  SetOpKind op = SetOpKind::Union;
  bool all = false;
  std::optional<int64_t> limit;
  int64_t offset = 0;

  // The output names of the leftmost arm that is not a set operation: a
  // Select's, ConstSelect's or ConstRows' column names; none for any other
  // kind.
  std::vector<std::string> output_names() const;

  template <typename F>
  void fields(F&& f) const {
    f("op", std::string(set_op_kind_name(op)));
    f("all", all);
    f("left", left);
    f("right", right);
    f("order", order);
    f("limit", limit);
    f("offset", offset);
  }
  friend bool operator==(const SetOpSelect&, const SetOpSelect&) = default;
};
// SELECT without FROM: output columns, row source, constant WHERE outcome.
struct ConstSelect {
  std::vector<ConstColumn> columns;
  std::optional<ConstCol> source;  // the row source of a function used in FROM
  bool where_holds = true;         // false: the statement yields no row
  // LIMIT and OFFSET as folded. The planner has already cut the row they
  // drop; execution refuses negative counts, as for every other SELECT.
  std::optional<int64_t> limit;
  int64_t offset = 0;
  template <typename F>
  void fields(F&& f) const {
    f("columns", columns);
    f("source", source);
    f("where_holds", where_holds);
    f("limit", limit);
    f("offset", offset);
  }
  friend bool operator==(const ConstSelect&, const ConstSelect&) = default;
};
enum class AggFunc : uint8_t {
  CountStar,
  Count,
  Sum,
  Min,
  Max,
  ArrayAgg,
  BoolAnd,
  BoolOr,
  Avg,
  StringAgg,
};

// The SQL name ("count" for both counts).
std::string_view agg_func_name(AggFunc f);

// One aggregate an aggregate plan computes per group.
struct AggItem {
  AggFunc func = AggFunc::CountStar;
  // The document field read from each source row; none for count(*).
  std::optional<std::string> arg;
  // A direct item's output name; "__having" and the index for a call
  // planned inside an expression or HAVING.
  std::string name;
  std::optional<std::string> arg_type;
  // An expression argument, computed per row and stored under `arg`.
  std::optional<ColumnExpr> expr;
  bool distinct = false;
  // FILTER (WHERE ...) as a document filter: only matching rows feed it;
  // with the conjuncts the store's order cannot answer, judged per row.
  std::optional<BsonDocument> filter;
  std::optional<ColumnExpr> row_filter;
  // string_agg's separator, folded.
  std::optional<BsonValue> separator;
  // ORDER BY inside the call: the order in which rows feed the item.
  std::vector<OrderKey> order;
  // The argument column's type modifier; -1 when it is not a column.
  int32_t arg_typmod = -1;

  template <typename F>
  void fields(F&& f) const {
    f("func", std::string(agg_func_name(func)));
    f("arg", arg);
    f("name", name);
    f("arg_type", arg_type);
    f("expr", expr);
    f("distinct", distinct);
    f("filter", filter);
    if (row_filter) f("row_filter", row_filter);
    f("separator", separator);
    f("order", order);
    f("arg_typmod", arg_typmod);
  }
  friend bool operator==(const AggItem&, const AggItem&) = default;
};

// One GROUP BY key: a column key reads `field` of a source row, an
// expression key computes `expr` over it.
struct GroupKey {
  std::string name;
  std::string field;
  std::optional<ColumnExpr> expr;
  std::string type_name;
  template <typename F>
  void fields(F&& f) const {
    f("name", name);
    f("field", field);
    f("expr", expr);
    f("type_name", type_name);
  }
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// What one output column of an aggregate plan shows, by index: a group
// key, an aggregate result, or a computed expression over the group row.
struct OutputCol {
  enum class Kind : uint8_t { Key, AggResult, Computed };
  Kind kind = Kind::Key;
  size_t index = 0;
  std::string_view kind_name() const {
    return kind == Kind::Key ? "Key" : kind == Kind::AggResult ? "AggResult" : "Computed";
  }
  template <typename F>
  void fields(F&& f) const {
    f("kind", std::string(kind_name()));
    f("index", static_cast<uint64_t>(index));
  }
  friend bool operator==(const OutputCol&, const OutputCol&) = default;
};

// ORDER BY of an aggregate plan: output rows sort by group key values.
struct AggOrderKey {
  size_t key = 0;
  bool ascending = true;
  bool nulls_last = true;
  template <typename F>
  void fields(F&& f) const {
    f("key", static_cast<uint64_t>(key));
    f("ascending", ascending);
    f("nulls_last", nulls_last);
  }
  friend bool operator==(const AggOrderKey&, const AggOrderKey&) = default;
};

// One node of a HAVING predicate. A leaf tests one group value (a column
// key or an aggregate result) against a constant folded at plan time.
struct Having {
  enum class Kind : uint8_t { Compare, IsNull, And, Or, Not };
  struct Subject {
    bool agg_result = false;  // false: group key `index`
    size_t index = 0;
    template <typename F>
    void fields(F&& f) const {
      f("kind", std::string(agg_result ? "AggResult" : "Key"));
      f("index", static_cast<uint64_t>(index));
    }
    friend bool operator==(const Subject&, const Subject&) = default;
  };
  Kind kind = Kind::And;
  Subject subject;                 // Compare, IsNull
  std::string op;                  // Compare: = < > <= >= <>
  std::optional<BsonValue> value;  // Compare
  bool not_null = false;           // IsNull
  std::vector<Having> args;        // And, Or; Not holds exactly one
  std::string_view kind_name() const {
    switch (kind) {
      case Kind::Compare:
        return "Compare";
      case Kind::IsNull:
        return "IsNull";
      case Kind::And:
        return "And";
      case Kind::Or:
        return "Or";
      case Kind::Not:
        return "Not";
    }
    return "";
  }
  Having clone() const { return *this; }
  template <typename F>
  void fields(F&& f) const {
    f("kind", std::string(kind_name()));
    if (kind == Kind::Compare || kind == Kind::IsNull) f("subject", subject);
    if (kind == Kind::Compare) {
      f("op", op);
      f("value", value);
    }
    if (kind == Kind::IsNull) f("not_null", not_null);
    if (kind != Kind::Compare && kind != Kind::IsNull) f("args", args);
  }
  friend bool operator==(const Having&, const Having&) = default;
};

// A grouping or aggregating SELECT: source rows (one table's documents,
// or the rows of `join` under its output keys, matching `filter`),
// grouping keys, the aggregates per group, the output
// columns, and HAVING, DISTINCT, ORDER BY, OFFSET and LIMIT over groups.
struct Aggregate {
  std::string table;
  std::optional<JoinSelect> join;  // rows of a planned join as the source
  std::optional<Series> series;    // generate_series values as the source
  std::vector<GroupKey> group_keys;
  std::vector<AggItem> items;
  std::vector<std::pair<std::string, OutputCol>> outputs;
  BsonDocument filter;
  std::optional<ColumnExpr> row_filter;  // as Select's
  std::vector<AggOrderKey> order;
  std::optional<Having> having;
  std::vector<ColumnExpr> exprs;
  bool distinct = false;
  std::optional<int64_t> limit;
  int64_t offset = 0;
  Aggregate clone() const { return *this; }
  template <typename F>
  void fields(F&& f) const {
    f("table", table);
    if (join) f("join", *join);
    if (series) f("series", *series);
    f("group_keys", group_keys);
    f("items", items);
    f("outputs", outputs);
    f("filter", filter);
    if (row_filter) f("row_filter", row_filter);
    f("order", order);
    f("having", having);
    f("exprs", exprs);
    f("distinct", distinct);
    f("limit", limit);
    f("offset", offset);
  }
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

// A RETURNING list: (output name, source field) pairs and, aligned with
// them, the per-row expression of each item (none for a plain column).
struct ReturningList {
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::optional<ColumnExpr>> exprs;
  template <typename F>
  void fields(F&& f) const {
    f("columns", columns);
    f("exprs", exprs);
  }
  friend bool operator==(const ReturningList&, const ReturningList&) = default;
};

struct Insert {
  std::string table;
  std::vector<BsonDocument> rows;  // stored form; empty when `source` feeds the rows
  std::vector<std::string> columns;
  std::optional<ReturningList> returning;
  std::optional<StatementBox> source;  // INSERT ... SELECT
  bool explicit_columns = false;
  template <typename F>
  void fields(F&& f) const {
    f("table", table);
    f("rows", rows);
    f("columns", columns);
    f("returning", returning);
    f("source", source);
    f("explicit_columns", explicit_columns);
  }
  friend bool operator==(const Insert&, const Insert&) = default;
};

// One SET item whose value depends on the row.
struct RowSet {
  std::string column;
  std::string type;
  ColumnExpr expr;
  template <typename F>
  void fields(F&& f) const {
    f("column", column);
    f("type", type);
    f("expr", expr);
  }
  friend bool operator==(const RowSet&, const RowSet&) = default;
};

struct Update {
  std::string table;
  BsonDocument set;  // constant assignments in stored form
  std::vector<std::string> unset;
  std::vector<RowSet> row_sets;
  BsonDocument filter;
  std::optional<ColumnExpr> row_filter;  // as Select's
  std::optional<ReturningList> returning;
  template <typename F>
  void fields(F&& f) const {
    f("table", table);
    f("set", set);
    f("unset", unset);
    f("row_sets", row_sets);
    f("filter", filter);
    if (row_filter) f("row_filter", row_filter);
    f("returning", returning);
  }
  friend bool operator==(const Update&, const Update&) = default;
};

// A statement's transaction modes; none where it set nothing.
struct TransactionModes {
  std::optional<std::string> isolation;  // lower case
  std::optional<bool> read_only;
  std::optional<bool> deferrable;
  template <typename F>
  void fields(F&& f) const {
    f("isolation", isolation);
    f("read_only", read_only);
    f("deferrable", deferrable);
  }
  friend bool operator==(const TransactionModes&, const TransactionModes&) = default;
};

// PASSWORD NULL is told apart from no PASSWORD clause.
struct RolePassword {
  enum class Kind : uint8_t { NotGiven, Null, Text };
  Kind kind = Kind::NotGiven;
  std::string text;
  friend bool operator==(const RolePassword&, const RolePassword&) = default;
};

struct RoleOptions {
  std::optional<int64_t> connection_limit;
  std::optional<std::string> valid_until;
  RolePassword password;
  std::optional<bool> login;
  std::optional<bool> superuser;
  std::optional<bool> createdb;
  std::optional<bool> createrole;
  std::optional<bool> inherit;
  std::optional<bool> replication;
  std::optional<bool> bypassrls;
  template <typename F>
  void fields(F&& f) const {
    f("connection_limit", connection_limit);
    f("valid_until", valid_until);
    f("password", password);
    f("login", login);
    f("superuser", superuser);
    f("createdb", createdb);
    f("createrole", createrole);
    f("inherit", inherit);
    f("replication", replication);
    f("bypassrls", bypassrls);
  }
  friend bool operator==(const RoleOptions&, const RoleOptions&) = default;
};

enum class CopyFormat : uint8_t { Text, Csv, Binary };
// In the parser's order of FETCH directions 1 to 4.
enum class FetchDirection : uint8_t { Forward, Backward, Absolute, Relative };

std::string_view copy_format_name(CopyFormat f);
std::string_view fetch_direction_name(FetchDirection d);

// The ten transaction statements.
class TransactionControl {
 public:
  struct Begin {
    TransactionModes modes;
    template <typename F>
    void fields(F&& f) const {
      f("modes", modes);
    }
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Start {
    TransactionModes modes;
    template <typename F>
    void fields(F&& f) const {
      f("modes", modes);
    }
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Commit {
    bool chain = false;
    template <typename F>
    void fields(F&& f) const {
      f("chain", chain);
    }
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Rollback {
    bool chain = false;
    template <typename F>
    void fields(F&& f) const {
      f("chain", chain);
    }
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  // The named variants carry a gid or a savepoint name.
  template <int Tag>
  struct Named {
    std::string name;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
    }
    friend bool operator==(const Named&, const Named&) = default;
  };
  using PrepareTransaction = Named<4>;
  using CommitPrepared = Named<5>;
  using RollbackPrepared = Named<6>;
  using Savepoint = Named<7>;
  using Release = Named<8>;
  using RollbackTo = Named<9>;

  using Value = std::variant<Begin, Start, Commit, Rollback, PrepareTransaction, CommitPrepared,
                             RollbackPrepared, Savepoint, Release, RollbackTo>;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, TransactionControl>) TransactionControl(T v)
      : value(std::move(v)) {}  // NOLINT
  TransactionControl clone() const { return *this; }
  std::string_view kind_name() const;
  friend bool operator==(const TransactionControl&, const TransactionControl&) = default;

  Value value;
};

class Statement {
 public:
  struct CreateTable {
    morvalen_pgcatalog::TableDef table;
    bool if_not_exists = false;
    template <typename F>
    void fields(F&& f) const {
      f("table", table);
      f("if_not_exists", if_not_exists);
    }
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  using Insert = morvalen_pgplan::Insert;
  using Select = morvalen_pgplan::Select;
  using SetOpSelect = morvalen_pgplan::SetOpSelect;
  using ConstSelect = morvalen_pgplan::ConstSelect;
  struct ConstRows {
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<std::vector<BsonValue>> rows;
    // LIMIT and OFFSET of a one-row VALUES, already applied to `rows`;
    // kept so that execution refuses negative counts.
    std::optional<int64_t> limit;
    int64_t offset = 0;
    template <typename F>
    void fields(F&& f) const {
      f("names", names);
      f("types", types);
      f("rows", rows);
      f("limit", limit);
      f("offset", offset);
    }
    friend bool operator==(const ConstRows&, const ConstRows&) = default;
  };
  using TransactionControl = morvalen_pgplan::TransactionControl;
  // DROP TABLE, DROP ROLE: names and IF EXISTS.
  template <int Tag>
  struct NamesIfExists {
    std::vector<std::string> names;
    bool if_exists = false;
    template <typename F>
    void fields(F&& f) const {
      f("names", names);
      f("if_exists", if_exists);
    }
    friend bool operator==(const NamesIfExists&, const NamesIfExists&) = default;
  };
  // DROP TYPE, SCHEMA, EXTENSION: names, IF EXISTS and CASCADE.
  template <int Tag>
  struct NamesIfExistsCascade {
    std::vector<std::string> names;
    bool if_exists = false;
    bool cascade = false;
    template <typename F>
    void fields(F&& f) const {
      f("names", names);
      f("if_exists", if_exists);
      f("cascade", cascade);
    }
    friend bool operator==(const NamesIfExistsCascade&, const NamesIfExistsCascade&) = default;
  };
  using DropTable = NamesIfExists<7>;
  struct CreateEnum {
    std::string name;
    std::vector<std::string> labels;
    std::optional<std::string> schema;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("labels", labels);
      f("schema", schema);
    }
    friend bool operator==(const CreateEnum&, const CreateEnum&) = default;
  };
  using DropType = NamesIfExistsCascade<9>;
  struct CreateShellType {
    std::string name;
    std::optional<std::string> schema;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("schema", schema);
    }
    friend bool operator==(const CreateShellType&, const CreateShellType&) = default;
  };
  struct CreateBaseType {
    std::string name;
    std::optional<std::string> schema;
    std::optional<std::string> input;
    std::optional<std::string> output;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("schema", schema);
      f("input", input);
      f("output", output);
    }
    friend bool operator==(const CreateBaseType&, const CreateBaseType&) = default;
  };
  struct CreateFunction {
    std::string name;
    std::vector<std::string> arg_types;
    std::string return_type;
    std::string body;
    std::string volatility;
    bool or_replace = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("arg_types", arg_types);
      f("return_type", return_type);
      f("body", body);
      f("volatility", volatility);
      f("or_replace", or_replace);
    }
    friend bool operator==(const CreateFunction&, const CreateFunction&) = default;
  };
  struct DropFunction {
    std::string name;
    std::optional<std::vector<std::string>> arg_types;  // none: no list written
    bool if_exists = false;
    bool cascade = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("arg_types", arg_types);
      f("if_exists", if_exists);
      f("cascade", cascade);
    }
    friend bool operator==(const DropFunction&, const DropFunction&) = default;
  };
  // CREATE SCHEMA and CREATE EXTENSION: a name and IF NOT EXISTS.
  template <int Tag>
  struct NameIfNotExists {
    std::string name;
    bool if_not_exists = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("if_not_exists", if_not_exists);
    }
    friend bool operator==(const NameIfNotExists&, const NameIfNotExists&) = default;
  };
  using CreateSchema = NameIfNotExists<14>;
  struct CreateComposite {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields_;  // (field, type)
    std::optional<std::string> schema;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("fields", fields_);
      f("schema", schema);
    }
    friend bool operator==(const CreateComposite&, const CreateComposite&) = default;
  };
  struct CreateRange {
    std::string name;
    std::string subtype;
    std::optional<std::string> schema;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("subtype", subtype);
      f("schema", schema);
    }
    friend bool operator==(const CreateRange&, const CreateRange&) = default;
  };
  using DropSchema = NamesIfExistsCascade<17>;
  // Kinds whose whole payload is one name.
  template <int Tag>
  struct Named {
    std::string name;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
    }
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct CreateDatabase {
    std::string name;
    std::optional<std::string> owner;  // OWNER; none for the creating role
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      // Printed only when given, so plans without it read as before.
      if (owner) f("owner", *owner);
    }
    friend bool operator==(const CreateDatabase&, const CreateDatabase&) = default;
  };
  struct DropDatabase {
    std::string name;
    bool if_exists = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("if_exists", if_exists);
    }
    friend bool operator==(const DropDatabase&, const DropDatabase&) = default;
  };
  using Show = Named<20>;
  template <int Tag>
  struct RoleStatement {
    RoleOptions options;
    std::string name;
    template <typename F>
    void fields(F&& f) const {
      f("options", options);
      f("name", name);
    }
    friend bool operator==(const RoleStatement&, const RoleStatement&) = default;
  };
  using CreateRole = RoleStatement<21>;
  using AlterRole = RoleStatement<22>;
  using DropRole = NamesIfExists<23>;
  using CreateExtension = NameIfNotExists<24>;
  using DropExtension = NamesIfExistsCascade<25>;
  struct Set {
    std::string name;
    std::string value;  // empty for TO DEFAULT
    // SET LOCAL: the session undoes it when the transaction ends.
    bool local = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("value", value);
      f("local", local);
    }
    friend bool operator==(const Set&, const Set&) = default;
  };
  using Reset = Named<27>;  // empty name for RESET ALL
  template <int Tag>
  struct ModesStatement {
    TransactionModes modes;
    template <typename F>
    void fields(F&& f) const {
      f("modes", modes);
    }
    friend bool operator==(const ModesStatement&, const ModesStatement&) = default;
  };
  using SetTransaction = ModesStatement<28>;
  using SetSessionCharacteristics = ModesStatement<29>;
  struct DeclareCursor {
    std::string name;
    std::string query_text;
    StatementBox query;
    bool scroll = false;
    bool hold = false;
    bool binary = false;
    template <typename F>
    void fields(F&& f) const {
      f("name", name);
      f("query_text", query_text);
      f("query", query);
      f("scroll", scroll);
      f("hold", hold);
      f("binary", binary);
    }
    friend bool operator==(const DeclareCursor&, const DeclareCursor&) = default;
  };
  struct Fetch {
    std::string cursor;
    int64_t count = 0;
    bool is_move = false;
    FetchDirection direction = FetchDirection::Forward;
    template <typename F>
    void fields(F&& f) const {
      f("cursor", cursor);
      f("count", count);
      f("is_move", is_move);
      f("direction", direction);
    }
    friend bool operator==(const Fetch&, const Fetch&) = default;
  };
  using CloseCursor = Named<32>;  // empty name for CLOSE ALL
  struct DeallocateAll {
    template <typename F>
    void fields(F&&) const {}
    friend bool operator==(const DeallocateAll&, const DeallocateAll&) = default;
  };
  using Deallocate = Named<34>;
  struct Notify {
    std::string channel;
    std::string payload;  // empty when none was given
    template <typename F>
    void fields(F&& f) const {
      f("channel", channel);
      f("payload", payload);
    }
    friend bool operator==(const Notify&, const Notify&) = default;
  };
  struct Listen {
    std::string channel;
    template <typename F>
    void fields(F&& f) const {
      f("channel", channel);
    }
    friend bool operator==(const Listen&, const Listen&) = default;
  };
  struct Unlisten {
    std::optional<std::string> channel;  // none: every channel
    template <typename F>
    void fields(F&& f) const {
      f("channel", channel);
    }
    friend bool operator==(const Unlisten&, const Unlisten&) = default;
  };
  struct DoBlock {
    std::string language;
    std::string code;
    template <typename F>
    void fields(F&& f) const {
      f("language", language);
      f("code", code);
    }
    friend bool operator==(const DoBlock&, const DoBlock&) = default;
  };
  template <int Tag>
  struct Copy {
    std::string table;  // empty for a query source
    std::vector<std::string> columns;
    std::optional<StatementBox> query;
    CopyFormat format = CopyFormat::Text;
    template <typename F>
    void fields(F&& f) const {
      f("table", table);
      f("columns", columns);
      f("query", query);
      f("format", format);
    }
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  using CopyFrom = Copy<39>;
  using CopyTo = Copy<40>;
  using Aggregate = morvalen_pgplan::Aggregate;
  using Update = morvalen_pgplan::Update;
  struct Delete {
    std::string table;
    BsonDocument filter;
    std::optional<ColumnExpr> row_filter;  // as Select's
    std::optional<ReturningList> returning;
    template <typename F>
    void fields(F&& f) const {
      f("table", table);
      f("filter", filter);
      if (row_filter) f("row_filter", row_filter);
      f("returning", returning);
    }
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  struct Truncate {
    std::vector<std::string> names;  // without duplicates
    bool restart_identity = false;
    bool cascade = false;
    template <typename F>
    void fields(F&& f) const {
      f("names", names);
      f("restart_identity", restart_identity);
      f("cascade", cascade);
    }
    friend bool operator==(const Truncate&, const Truncate&) = default;
  };
  struct CreateTableAs {
    std::string table;
    std::vector<std::string> column_names;
    StatementBox query;
    bool if_not_exists = false;
    bool temporary = false;
    bool with_data = true;
    template <typename F>
    void fields(F&& f) const {
      f("table", table);
      f("column_names", column_names);
      f("query", query);
      f("if_not_exists", if_not_exists);
      f("temporary", temporary);
      f("with_data", with_data);
    }
    friend bool operator==(const CreateTableAs&, const CreateTableAs&) = default;
  };

  // The 46 kinds in declaration order; the index is the kind's number.
  using Value =
      std::variant<CreateTable, Insert, Select, SetOpSelect, ConstSelect, ConstRows,
                   TransactionControl, DropTable, CreateEnum, DropType, CreateShellType,
                   CreateBaseType, CreateFunction, DropFunction, CreateSchema, CreateComposite,
                   CreateRange, DropSchema, CreateDatabase, DropDatabase, Show, CreateRole,
                   AlterRole, DropRole, CreateExtension, DropExtension, Set, Reset, SetTransaction,
                   SetSessionCharacteristics, DeclareCursor, Fetch, CloseCursor, DeallocateAll,
                   Deallocate, Notify, Listen, Unlisten, DoBlock, CopyFrom, CopyTo, Aggregate,
                   Update, Delete, Truncate, CreateTableAs>;
  static constexpr size_t kKindCount = 46;
  static_assert(std::variant_size_v<Value> == kKindCount);

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Statement>) Statement(T v)
      : value(std::move(v)) {}  // NOLINT

  size_t kind() const { return value.index(); }
  std::string_view kind_name() const;
  // A deep copy: it shares nothing with this statement.
  Statement clone() const { return *this; }
  // Whether the session routes this kind itself instead of executing it.
  bool routed_by_session() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(value);
  }

  friend bool operator==(const Statement&, const Statement&) = default;

  Value value;
};

// The name of kind number `kind` ("CreateTable"); "?" beyond the last.
std::string_view statement_kind_name(size_t kind);

// The debug form: the kind's name, then one line per field, nested
// records and sub-statements indented by two spaces more.
std::string statement_print(const Statement& statement);

inline StatementBox::StatementBox(Statement s) : ptr_(std::make_unique<Statement>(std::move(s))) {}
inline StatementBox::StatementBox(const StatementBox& other)
    : ptr_(std::make_unique<Statement>(*other.ptr_)) {}
inline StatementBox& StatementBox::operator=(const StatementBox& other) {
  if (this != &other) ptr_ = std::make_unique<Statement>(*other.ptr_);
  return *this;
}
inline StatementBox::~StatementBox() = default;
inline bool operator==(const StatementBox& a, const StatementBox& b) { return *a.ptr_ == *b.ptr_; }

}  // namespace morvalen_pgplan
