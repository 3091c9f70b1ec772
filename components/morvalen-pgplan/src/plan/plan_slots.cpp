// Slot plans: the shapes of text that qualify, and finding and filling a
// plan's slots by a walk over every stored value the plan holds.
#include "morvalen_pgplan/plan_slots.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/row_build.h"
#include "parse/node_copy.h"
#include "parse/planner_walk.h"
#include "plan/field_walk.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kIntegerTypes[] = {"int2", "int4", "int8"};

// ---- Shapes -----------------------------------------------------------------

// Collects the column each parameter stands beside, refusing any
// parameter that appears twice.
class ShapeReader {
 public:
  bool param_beside(const PgQuery__Node* node, std::string_view column) {
    const int32_t number = node->param_ref->number;
    if (number <= 0 || number > kMaxSlotParams) return false;
    const auto at = static_cast<size_t>(number - 1);
    if (columns_.size() <= at) columns_.resize(at + 1);
    if (columns_[at]) return false;
    columns_[at] = std::string(column);
    return true;
  }

  // Every parameter from $1 to the highest one appeared, once each.
  std::optional<std::vector<std::string>> columns() && {
    std::vector<std::string> out;
    for (auto& c : columns_) {
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
    }
    return out;
  }

 private:
  static constexpr int32_t kMaxSlotParams = 64;
  std::vector<std::optional<std::string>> columns_;
};

bool is(const PgQuery__Node* node, PgQuery__Node__NodeCase kind) {
  return node != nullptr && node->node_case == kind;
}

// A column written by its bare name.
const char* plain_column(const PgQuery__Node* node) {
  if (!is(node, PG_QUERY__NODE__NODE_COLUMN_REF) || node->column_ref->n_fields != 1) return nullptr;
  return walk::string_of(node->column_ref->fields[0]);
}

bool integer_const(const PgQuery__Node* node) {
  return is(node, PG_QUERY__NODE__NODE_A_CONST) && !node->a_const->isnull &&
         node->a_const->val_case == PG_QUERY__A__CONST__VAL_IVAL && node->a_const->ival != nullptr;
}

// The one operator name of an operator expression.
std::string_view operator_of(const PgQuery__AExpr& e) {
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || e.n_name != 1) return {};
  const char* name = walk::string_of(e.name[0]);
  return name != nullptr ? name : "";
}

// An unqualified table of the search path, read as itself.
const char* plain_table(const PgQuery__RangeVar* r) {
  if (r == nullptr || r->relname == nullptr || r->alias != nullptr || !r->inh) return nullptr;
  if (r->catalogname != nullptr && *r->catalogname != '\0') return nullptr;
  if (r->schemaname != nullptr && *r->schemaname != '\0') return nullptr;
  if (r->relpersistence != nullptr && std::strcmp(r->relpersistence, "p") != 0) return nullptr;
  return r->relname;
}

// A WHERE of `column = $n` or `column = integer` terms joined by AND.
bool read_where(const PgQuery__Node* node, ShapeReader& reader) {
  if (node == nullptr) return true;
  if (is(node, PG_QUERY__NODE__NODE_BOOL_EXPR)) {
    const PgQuery__BoolExpr& b = *node->bool_expr;
    if (b.boolop != PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR) return false;
    for (size_t i = 0; i < b.n_args; ++i)
      if (!read_where(b.args[i], reader)) return false;
    return true;
  }
  if (!is(node, PG_QUERY__NODE__NODE_A_EXPR) || operator_of(*node->a_expr) != "=") return false;
  const PgQuery__Node* left = node->a_expr->lexpr;
  const PgQuery__Node* right = node->a_expr->rexpr;
  if (plain_column(left) == nullptr) std::swap(left, right);
  const char* column = plain_column(left);
  if (column == nullptr) return false;
  if (integer_const(right)) return true;
  return is(right, PG_QUERY__NODE__NODE_PARAM_REF) && reader.param_beside(right, column);
}

// A SET value: a parameter, a column or an integer, or a sum or
// difference of them. A parameter stands beside the column assigned.
bool read_set_value(const PgQuery__Node* node, std::string_view target, ShapeReader& reader,
                    int depth = 0) {
  if (depth > 4) return false;
  if (is(node, PG_QUERY__NODE__NODE_PARAM_REF)) return reader.param_beside(node, target);
  if (plain_column(node) != nullptr || integer_const(node)) return true;
  if (!is(node, PG_QUERY__NODE__NODE_A_EXPR)) return false;
  const std::string_view op = operator_of(*node->a_expr);
  if (op != "+" && op != "-") return false;
  return node->a_expr->lexpr != nullptr &&
         read_set_value(node->a_expr->lexpr, target, reader, depth + 1) &&
         read_set_value(node->a_expr->rexpr, target, reader, depth + 1);
}

std::optional<SlotShape> select_shape(const PgQuery__SelectStmt& s) {
  if (s.op != PG_QUERY__SET_OPERATION__SETOP_NONE || s.n_distinct_clause != 0 ||
      s.into_clause != nullptr || s.n_group_clause != 0 || s.having_clause != nullptr ||
      s.n_window_clause != 0 || s.n_values_lists != 0 || s.n_sort_clause != 0 ||
      s.limit_offset != nullptr || s.limit_count != nullptr || s.n_locking_clause != 0 ||
      s.with_clause != nullptr || s.n_from_clause != 1 || s.n_target_list == 0)
    return std::nullopt;
  if (!is(s.from_clause[0], PG_QUERY__NODE__NODE_RANGE_VAR)) return std::nullopt;
  const char* table = plain_table(s.from_clause[0]->range_var);
  if (table == nullptr) return std::nullopt;
  for (size_t i = 0; i < s.n_target_list; ++i) {
    const PgQuery__Node* t = s.target_list[i];
    if (!is(t, PG_QUERY__NODE__NODE_RES_TARGET) || t->res_target->n_indirection != 0 ||
        plain_column(t->res_target->val) == nullptr)
      return std::nullopt;
  }
  ShapeReader reader;
  if (!read_where(s.where_clause, reader)) return std::nullopt;
  auto columns = std::move(reader).columns();
  if (!columns) return std::nullopt;
  return SlotShape{table, std::move(*columns)};
}

std::optional<SlotShape> update_shape(const PgQuery__UpdateStmt& u) {
  if (u.n_from_clause != 0 || u.n_returning_list != 0 || u.with_clause != nullptr ||
      u.n_target_list == 0)
    return std::nullopt;
  const char* table = plain_table(u.relation);
  if (table == nullptr) return std::nullopt;
  ShapeReader reader;
  for (size_t i = 0; i < u.n_target_list; ++i) {
    const PgQuery__Node* t = u.target_list[i];
    if (!is(t, PG_QUERY__NODE__NODE_RES_TARGET) || t->res_target->name == nullptr ||
        t->res_target->n_indirection != 0 ||
        !read_set_value(t->res_target->val, t->res_target->name, reader))
      return std::nullopt;
  }
  if (!read_where(u.where_clause, reader)) return std::nullopt;
  auto columns = std::move(reader).columns();
  if (!columns) return std::nullopt;
  return SlotShape{table, std::move(*columns)};
}

bool is_clock(const PgQuery__Node* node) {
  return is(node, PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION) &&
         node->sqlvalue_function->op == PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP &&
         node->sqlvalue_function->typmod < 0;
}

// One row of parameters, integers and CURRENT_TIMESTAMP into named columns.
std::optional<SlotShape> insert_shape(const PgQuery__InsertStmt& ins) {
  if (ins.on_conflict_clause != nullptr || ins.n_returning_list != 0 ||
      ins.with_clause != nullptr || ins.n_cols == 0 ||
      ins.override != PG_QUERY__OVERRIDING_KIND__OVERRIDING_NOT_SET ||
      !is(ins.select_stmt, PG_QUERY__NODE__NODE_SELECT_STMT))
    return std::nullopt;
  const char* table = plain_table(ins.relation);
  if (table == nullptr) return std::nullopt;
  const PgQuery__SelectStmt& values = *ins.select_stmt->select_stmt;
  if (values.n_values_lists != 1 || values.n_target_list != 0 || values.n_from_clause != 0 ||
      values.with_clause != nullptr || !is(values.values_lists[0], PG_QUERY__NODE__NODE_LIST))
    return std::nullopt;
  const PgQuery__List& row = *values.values_lists[0]->list;
  if (row.n_items != ins.n_cols) return std::nullopt;
  ShapeReader reader;
  std::vector<SlotItem> items;
  for (size_t i = 0; i < ins.n_cols; ++i) {
    const PgQuery__Node* col = ins.cols[i];
    if (!is(col, PG_QUERY__NODE__NODE_RES_TARGET) || col->res_target->name == nullptr ||
        col->res_target->n_indirection != 0)
      return std::nullopt;
    const PgQuery__Node* item = row.items[i];
    if (integer_const(item)) {
      items.push_back({.kind = SlotItem::Kind::Integer, .integer = item->a_const->ival->ival});
    } else if (is_clock(item)) {
      items.push_back({.kind = SlotItem::Kind::Clock});
    } else if (is(item, PG_QUERY__NODE__NODE_PARAM_REF) &&
               reader.param_beside(item, col->res_target->name)) {
      items.push_back({.kind = SlotItem::Kind::Param,
                       .param = static_cast<size_t>(item->param_ref->number - 1)});
    } else {
      return std::nullopt;
    }
  }
  auto columns = std::move(reader).columns();
  if (!columns) return std::nullopt;
  return SlotShape{table, std::move(*columns), std::move(items)};
}

// ---- The walk over a plan's stored values -------------------------------------

using field_walk::IsOptional;
using field_walk::IsPair;
using field_walk::IsVector;
using field_walk::Record;

// An integer constant inside a boxed expression node: the box and the
// constant's place among the node's integer constants, breadth first.
struct NodeConstant {
  const NodeBox* box = nullptr;
  size_t index = 0;
};

// The integer constants of a node's operators, casts, calls and lists, in
// the order a depth-first walk meets them, as `visit(constant)`. Every
// node is walked at each fill, so the walk only goes where a text's
// constant may stand in a computed value; one anywhere else is no slot.
template <typename F>
void node_integer_constants(const PgQuery__Node& node, F&& visit, int depth = 0) {
  if (depth > 16) return;
  auto below = [&](const PgQuery__Node* child) {
    if (child != nullptr) node_integer_constants(*child, visit, depth + 1);
  };
  switch (node.node_case) {
    case PG_QUERY__NODE__NODE_A_CONST:
      if (integer_const(&node)) visit(*node.a_const);
      return;
    case PG_QUERY__NODE__NODE_A_EXPR:
      below(node.a_expr->lexpr);
      below(node.a_expr->rexpr);
      return;
    case PG_QUERY__NODE__NODE_TYPE_CAST:
      below(node.type_cast->arg);
      return;
    case PG_QUERY__NODE__NODE_FUNC_CALL:
      for (size_t i = 0; i < node.func_call->n_args; ++i) below(node.func_call->args[i]);
      return;
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
      for (size_t i = 0; i < node.bool_expr->n_args; ++i) below(node.bool_expr->args[i]);
      return;
    case PG_QUERY__NODE__NODE_LIST:
      for (size_t i = 0; i < node.list->n_items; ++i) below(node.list->items[i]);
      return;
    default:
      return;
  }
}

// Calls `visit(number, value, where)` for every stored value of a plan,
// numbered in walk order, each before the values inside it; a call that
// answers true takes the value whole, and what is inside it is not
// walked. The integer constants of the expression nodes the plan boxes
// (a row expression's, as a text's constants leave them) come as values of
// their own, `where` saying which; `where` is null for every other value.
template <typename Visit>
class ValueWalk {
 public:
  explicit ValueWalk(Visit& visit) : visit_(visit) {}

  void statement(const Statement& s) {
    std::visit(
        [&](const auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (Record<P>) any(payload);
        },
        s.value);
  }

 private:
  void value(const BsonValue& v) {
    if (visit_(next_++, v, nullptr)) return;
    if (const auto* d = v.get_if<BsonDocument>()) {
      document(*d);
    } else if (const auto* a = v.get_if<BsonArray>()) {
      for (const auto& x : *a) value(x);
    }
  }
  void document(const BsonDocument& d) {
    for (const auto& field : d) value(field.second);
  }

  template <typename T>
  void any(const T& v) {
    if constexpr (std::is_same_v<T, BsonValue>) {
      value(v);
    } else if constexpr (std::is_same_v<T, BsonDocument>) {
      document(v);
    } else if constexpr (std::is_same_v<T, StatementBox>) {
      statement(*v);
    } else if constexpr (std::is_same_v<T, NodeBox>) {
      if (v.get() == nullptr) return;
      size_t index = 0;
      node_integer_constants(*v, [&](const PgQuery__AConst& c) {
        const NodeConstant where{&v, index++};
        visit_(next_++, BsonValue(c.ival->ival), &where);
      });
    } else if constexpr (IsOptional<T>::value) {
      if (v) any(*v);
    } else if constexpr (IsVector<T>::value) {
      for (const auto& x : v) any(x);
    } else if constexpr (IsPair<T>::value) {
      any(v.first);
      any(v.second);
    } else if constexpr (Record<T>) {
      v.fields([&](std::string_view, const auto& x) { any(x); });
    }
    // Names, numbers, flags and parse nodes hold no stored value a slot
    // could be; a parameter that went into one leaves its slot unfound.
  }

  Visit& visit_;
  size_t next_ = 0;
};

template <typename Visit>
void walk_values(const Statement& s, Visit visit) {
  ValueWalk<Visit>(visit).statement(s);
}

bool slot_kind(const Statement& s) {
  return s.is<Statement::Select>() || s.is<Statement::Update>() || s.is<Statement::Insert>();
}

// The integer constants of the places a slot shape reads (WHERE terms,
// SET values, an INSERT's rows) as (where it starts, its value). Any other
// constant stays in the lifted text as written, which keeps texts that
// differ in it apart.
void constants_below(const PgQuery__Node* node, std::vector<std::pair<int32_t, int32_t>>& out,
                     int depth = 0) {
  if (node == nullptr || depth > 16) return;
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_A_CONST:
      if (integer_const(node)) out.emplace_back(node->a_const->location, node->a_const->ival->ival);
      return;
    case PG_QUERY__NODE__NODE_A_EXPR:
      constants_below(node->a_expr->lexpr, out, depth + 1);
      constants_below(node->a_expr->rexpr, out, depth + 1);
      return;
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
      for (size_t i = 0; i < node->bool_expr->n_args; ++i)
        constants_below(node->bool_expr->args[i], out, depth + 1);
      return;
    case PG_QUERY__NODE__NODE_LIST:
      for (size_t i = 0; i < node->list->n_items; ++i)
        constants_below(node->list->items[i], out, depth + 1);
      return;
    case PG_QUERY__NODE__NODE_RES_TARGET:
      constants_below(node->res_target->val, out, depth + 1);
      return;
    default:
      return;
  }
}

void lifted_constants(const PgQuery__Node* statement,
                      std::vector<std::pair<int32_t, int32_t>>& out) {
  switch (statement->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT:
      constants_below(statement->select_stmt->where_clause, out);
      return;
    case PG_QUERY__NODE__NODE_UPDATE_STMT: {
      const PgQuery__UpdateStmt& u = *statement->update_stmt;
      for (size_t i = 0; i < u.n_target_list; ++i) constants_below(u.target_list[i], out);
      constants_below(u.where_clause, out);
      return;
    }
    case PG_QUERY__NODE__NODE_INSERT_STMT:
      if (is(statement->insert_stmt->select_stmt, PG_QUERY__NODE__NODE_SELECT_STMT)) {
        const PgQuery__SelectStmt& values = *statement->insert_stmt->select_stmt->select_stmt;
        for (size_t i = 0; i < values.n_values_lists; ++i)
          constants_below(values.values_lists[i], out);
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::optional<SlotShape> slot_shape(std::string_view text) {
  auto parsed = parse_one(text);
  if (!parsed) return std::nullopt;
  const PgQuery__Node* node = parsed->node;
  if (node == nullptr) return std::nullopt;
  switch (node->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT:
      return select_shape(*node->select_stmt);
    case PG_QUERY__NODE__NODE_UPDATE_STMT:
      return update_shape(*node->update_stmt);
    case PG_QUERY__NODE__NODE_INSERT_STMT:
      return insert_shape(*node->insert_stmt);
    default:
      return std::nullopt;
  }
}

std::optional<LiftedText> lift_integer_constants(std::string_view text) {
  if (text.find('$') != std::string_view::npos) return std::nullopt;
  auto parsed = parse_one(text);
  if (!parsed || parsed->node == nullptr) return std::nullopt;
  switch (parsed->node->node_case) {
    case PG_QUERY__NODE__NODE_SELECT_STMT:
    case PG_QUERY__NODE__NODE_UPDATE_STMT:
    case PG_QUERY__NODE__NODE_INSERT_STMT:
      break;
    default:
      return std::nullopt;
  }
  // (where the constant starts, its value), in text order.
  std::vector<std::pair<int32_t, int32_t>> consts;
  lifted_constants(parsed->node, consts);
  std::sort(consts.begin(), consts.end());
  LiftedText out;
  size_t from = 0;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  for (const auto& [location, value] : consts) {
    // A constant the grammar made of a keyword, or of no text, stays as
    // written; one at the place of another, or before the end of the
    // last, reads its text ambiguously.
    if (location < 0 || static_cast<size_t>(location) >= text.size()) continue;
    const auto start = static_cast<size_t>(location);
    if (start < from) return std::nullopt;
    size_t at = start;
    const bool negative = text[at] == '-';
    if (negative) {
      ++at;
      while (at < text.size() &&
             (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    }
    if (at >= text.size() || !digit(text[at])) {
      if (negative) return std::nullopt;
      continue;
    }
    int64_t read = 0;
    const size_t digits = at;
    while (at < text.size() && digit(text[at]) && read <= (int64_t{1} << 40))
      read = read * 10 + (text[at++] - '0');
    if (at < text.size() && (digit(text[at]) || text[at] == '.' || text[at] == '_' ||
                             std::isalpha(static_cast<unsigned char>(text[at])) != 0))
      return std::nullopt;
    if (at - digits > 1 && text[digits] == '0') return std::nullopt;  // kept as written
    if ((negative ? -read : read) != value) return std::nullopt;
    out.text.append(text.substr(from, start - from));
    out.text += '$';
    out.text += std::to_string(out.values.size() + 1);
    out.values.emplace_back(value);
    out.layout += std::to_string(at - start);
    out.layout += ',';
    from = at;
  }
  if (out.values.empty()) return std::nullopt;
  out.text.append(text.substr(from));
  return out;
}

bool slot_columns_are_integers(const SlotShape& shape, const morvalen_pgcatalog::TableDef& table) {
  for (const std::string& name : shape.param_columns) {
    auto it = std::find_if(table.columns.begin(), table.columns.end(),
                           [&](const auto& c) { return c.name == name; });
    if (it == table.columns.end()) return false;
    if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), it->type) ==
        std::end(kIntegerTypes))
      return false;
  }
  return true;
}

std::optional<uint8_t> slot_value_class(const BsonValue& value) {
  int64_t n = 0;
  uint8_t type = 0;
  if (value.is_int32()) {
    n = value.as_int32();
  } else if (value.is_int64()) {
    n = value.as_int64();
    type = 1;
  } else {
    return std::nullopt;
  }
  const uint8_t sign = n < 0 ? 0 : n == 0 ? 1 : 2;
  uint8_t width = 2;
  if (n >= std::numeric_limits<int16_t>::min() && n <= std::numeric_limits<int16_t>::max()) {
    width = 0;
  } else if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    width = 1;
  }
  return static_cast<uint8_t>(type * 9 + sign * 3 + width);
}

// The builder looks each column up in `table` by the names of `columns`,
// both of which it points into: the three sit together, never moved.
struct SlotPlan::InsertRow {
  InsertRow(const morvalen_pgcatalog::TableDef& t, const Insert& insert)
      : table(t),
        columns(insert.columns),
        explicit_columns(insert.explicit_columns),
        builder(table, columns, explicit_columns) {}
  InsertRow(const InsertRow&) = delete;
  InsertRow& operator=(const InsertRow&) = delete;

  morvalen_pgcatalog::TableDef table;
  std::vector<std::string> columns;
  bool explicit_columns;
  InsertRowBuilder builder;
};

bool SlotPlan::reads_clock() const {
  return std::any_of(row_.begin(), row_.end(),
                     [](const SlotItem& i) { return i.kind == SlotItem::Kind::Clock; });
}

std::optional<SlotPlan> SlotPlan::make(const Statement& planned,
                                       std::span<const BsonValue> params, const SlotShape& shape,
                                       const morvalen_pgcatalog::TableDef& table,
                                       std::optional<int64_t> clock) {
  if (!slot_kind(planned) || params.empty()) return std::nullopt;
  for (const auto& p : params)
    if (!slot_value_class(p)) return std::nullopt;
  if (planned.is<Statement::Insert>()) {
    const Insert& insert = planned.as<Statement::Insert>();
    if (shape.row.empty() || insert.rows.size() != 1 || insert.source || insert.returning)
      return std::nullopt;
    SlotPlan out(planned.clone(), {}, {params.begin(), params.end()});
    out.insert_ = std::make_shared<const InsertRow>(table, insert);
    out.row_ = shape.row;
    if (out.reads_clock() && !clock) return std::nullopt;
    // The row its items build must be the one planning gave.
    auto built = out.fill(params, clock);
    if (!built || *built != planned) return std::nullopt;
    return out;
  }
  std::vector<std::pair<size_t, size_t>> slots;
  std::vector<size_t> found(params.size(), 0);
  bool ambiguous = false;
  walk_values(planned, [&](size_t number, const BsonValue& v, const NodeConstant* where) {
    size_t matches = 0;
    for (size_t i = 0; i < params.size(); ++i) {
      // A node's constant is an int32, and only such a value is written
      // back into one.
      if (where != nullptr && !params[i].is_int32()) continue;
      if (v == params[i]) {
        ++matches;
        ++found[i];
        slots.emplace_back(number, i);
      }
    }
    if (matches > 1) ambiguous = true;
    return matches > 0;
  });
  if (ambiguous) return std::nullopt;
  // A value may go to several places (a row expression keeps every
  // parameter beside the filter that takes one); each is its slot.
  for (size_t count : found)
    if (count == 0) return std::nullopt;
  return SlotPlan(planned.clone(), std::move(slots), {params.begin(), params.end()});
}

Result<Statement> SlotPlan::fill(std::span<const BsonValue> params,
                                 std::optional<int64_t> clock) const {
  if (insert_) {
    // The values as folding the row's items gives them, cast to their
    // columns as planning casts them.
    std::vector<BsonValue> values;
    values.reserve(row_.size());
    for (const SlotItem& item : row_) {
      switch (item.kind) {
        case SlotItem::Kind::Param:
          values.push_back(params[item.param]);
          break;
        case SlotItem::Kind::Integer:
          values.emplace_back(item.integer);
          break;
        case SlotItem::Kind::Clock:
          if (!clock) return std::unexpected(Error::unsupported("a slot plan without its clock"));
          values.push_back(timestamptz_value_from_micros(*clock < 0 ? 0 : *clock));
          break;
      }
    }
    auto row = insert_->builder.row(std::span<BsonValue>(values));
    if (!row) return std::unexpected(std::move(row.error()));
    const Insert& insert = plan_.as<Statement::Insert>();
    Insert out;
    out.table = insert.table;
    out.rows.push_back(std::move(*row));
    out.columns = insert_->columns;
    out.explicit_columns = insert_->explicit_columns;
    return Statement(std::move(out));
  }
  Statement out = plan_.clone();
  auto slot = slots_.begin();
  // The copy is this function's own: its values are written in place. Its
  // boxed nodes are shared with the kept plan, so a node with a slot is
  // copied and the copy written, after the walk.
  std::vector<std::pair<NodeConstant, int32_t>> node_writes;
  bool misfit = false;
  walk_values(out, [&](size_t number, const BsonValue& v, const NodeConstant* where) {
    if (slot == slots_.end() || slot->first != number) return false;
    const BsonValue& param = params[slot->second];
    ++slot;
    if (where == nullptr) {
      const_cast<BsonValue&>(v) = param;
    } else if (param.is_int32()) {
      node_writes.emplace_back(*where, param.as_int32());
    } else {
      // A node's slot was made of an int32, and values of its class fill
      // it: another type means a caller out of step with the plan.
      misfit = true;
    }
    return true;
  });
  if (misfit) return std::unexpected(Error::unsupported("a slot plan filled with another type"));
  for (size_t i = 0; i < node_writes.size();) {
    const NodeBox* box = node_writes[i].first.box;
    PgQuery__Node* copy = copy_node(**box);
    size_t index = 0;
    size_t next = i;
    node_integer_constants(*copy, [&](const PgQuery__AConst& c) {
      if (next < node_writes.size() && node_writes[next].first.box == box &&
          node_writes[next].first.index == index) {
        // The copy is this function's own.
        c.ival->ival = node_writes[next].second;
        ++next;
      }
      ++index;
    });
    const_cast<NodeBox&>(*box) = NodeBox::adopt(copy);
    i = next;
  }
  return out;
}

std::optional<bool> SlotPlan::fits(const Statement& planned, std::span<const BsonValue> params,
                                   std::optional<int64_t> clock) const {
  if (params.size() != values_.size()) return std::nullopt;
  bool differs = false;
  for (size_t i = 0; i < params.size(); ++i) {
    if (slot_value_class(params[i]) != slot_value_class(values_[i])) return std::nullopt;
    differs = differs || params[i] != values_[i];
  }
  if (!differs) return std::nullopt;
  auto filled = fill(params, clock);
  return filled && *filled == planned;
}

}  // namespace morvalen_pgplan
