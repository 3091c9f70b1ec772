// Foreign keys and CHECK constraints: building and resolving foreign keys,
// and the stored text, name and per-row plan of CHECK expressions.
#include "morvalen_pgplan/constraints.h"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <optional>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/targets.h"

namespace morvalen_pgplan {
namespace {

using morvalen_pgcatalog::CheckConstraint;
using morvalen_pgcatalog::ForeignKey;
using morvalen_pgcatalog::TableDef;

// Turns parsed foreign keys and CHECK expressions into the records the catalog stores. A foreign
// key is built in two steps: foreign_key_of reads the constraint node alone, and resolve_fk_target
// later settles the referenced columns once that table's definition is at hand. A CHECK expression
// is deparsed to text, and that text is parsed again and planned against the table, so what is
// stored is known to plan. The TableDef passed to plan_check_constraints must already have its
// columns, primary key and foreign keys, since bindings and generated names are read from it.
constexpr std::string_view kReferencesWithoutTable = "REFERENCES without a table";
constexpr std::string_view kColumnCountsDisagree =
    "number of referencing and referenced columns for foreign key disagree";
constexpr std::string_view kMultiColumnKey = "a multi-column FOREIGN KEY";
constexpr std::string_view kSetDefault = "a FOREIGN KEY with SET DEFAULT";
constexpr std::string_view kUnknownAction = "unknown referential action ";
constexpr std::string_view kNoPrimaryKey = "there is no primary key for referenced table ";
constexpr std::string_view kNonKeyTarget =
    "a FOREIGN KEY that references a column other than the primary key";
constexpr std::string_view kNotAnExpression = "CHECK expression is not an expression";
constexpr std::string_view kSelectPrefix = "SELECT ";

std::string quoted_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The code in double quotes with quotes, backslashes and control bytes escaped.
std::string escaped(std::string_view code) {
  std::string out = "\"";
  // Unsigned bytes matter here: as signed chars, the bytes of a multi-byte UTF-8 character would
  // be negative and fall under the control-byte test.
  for (unsigned char c : code) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Maps the parser's one-letter action codes. A null, empty or "a" code (NO ACTION) is a success
// holding an empty optional, so callers must tell "no action" from an error by the outer Result.
Result<std::optional<std::string>> referential_action(const char* code) {
  const std::string_view c = code != nullptr ? code : "";
  if (c.empty() || c == "a") return std::optional<std::string>();
  if (c == "r") return std::optional<std::string>("RESTRICT");
  if (c == "c") return std::optional<std::string>("CASCADE");
  if (c == "n") return std::optional<std::string>("SET NULL");
  if (c == "d") return std::unexpected(Error::unsupported(std::string(kSetDefault)));
  return std::unexpected(Error::parse(std::string(kUnknownAction) + escaped(c)));
}

// The pointer leads into table.columns and is good only while that vector is unchanged; null means
// the table has no primary key.
const morvalen_pgcatalog::Column* primary_key_column(const TableDef& table) {
  for (const auto& c : table.columns)
    if (c.pk) return &c;
  return nullptr;
}

// The expression kinds whose stored text is wrapped in parentheses.
bool wrapped_in_text(const PgQuery__Node& node) {
  switch (node.node_case) {
    case PG_QUERY__NODE__NODE_BOOL_EXPR:
    case PG_QUERY__NODE__NODE_NULL_TEST:
    case PG_QUERY__NODE__NODE_BOOLEAN_TEST:
    case PG_QUERY__NODE__NODE_A_EXPR:
      return true;
    default:
      return false;
  }
}

// The deparsed text of SELECT <expression>.
Result<std::string> deparse_select_of(const PgQuery__Node& expression) {
  // The tree is built from locals that point at one another and at the caller's expression.
  // Nothing is copied or owned, so there is nothing to free, but the locals must all live until
  // the packing below is done.
  PgQuery__ResTarget target = PG_QUERY__RES_TARGET__INIT;
  // Packing only reads the node.
  target.val = const_cast<PgQuery__Node*>(&expression);
  PgQuery__Node target_node = PG_QUERY__NODE__INIT;
  target_node.node_case = PG_QUERY__NODE__NODE_RES_TARGET;
  target_node.res_target = &target;
  PgQuery__Node* targets[] = {&target_node};
  PgQuery__SelectStmt select = PG_QUERY__SELECT_STMT__INIT;
  select.n_target_list = 1;
  select.target_list = targets;
  // The enum fields are set by hand because the protobuf initialisers leave them undefined.
  select.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  select.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  PgQuery__Node select_node = PG_QUERY__NODE__INIT;
  select_node.node_case = PG_QUERY__NODE__NODE_SELECT_STMT;
  select_node.select_stmt = &select;
  PgQuery__RawStmt raw = PG_QUERY__RAW_STMT__INIT;
  raw.stmt = &select_node;
  PgQuery__RawStmt* stmts[] = {&raw};
  PgQuery__ParseResult result = PG_QUERY__PARSE_RESULT__INIT;
  result.version = PG_VERSION_NUM;
  result.n_stmts = 1;
  result.stmts = stmts;

  // Packing writes without a bounds check, so the buffer is given the exact packed size first.
  std::string packed(pg_query__parse_result__get_packed_size(&result), '\0');
  pg_query__parse_result__pack(&result, reinterpret_cast<uint8_t*>(packed.data()));
  PgQueryProtobuf pbuf{packed.size(), packed.data()};
  PgQueryDeparseResult deparsed = pg_query_deparse_protobuf(pbuf);
  // The result is built before the free below, because the error and the query text belong to
  // deparsed.
  Result<std::string> out;
  if (deparsed.error != nullptr) {
    out = std::unexpected(parse_error(*deparsed.error));
  } else {
    out = std::string(deparsed.query != nullptr ? deparsed.query : "");
  }
  pg_query_free_deparse_result(deparsed);
  return out;
}

// The first target's value of SELECT <text>, with the tree that owns it.
Result<std::pair<StatementNode, const PgQuery__Node*>> check_target(std::string_view text) {
  // The parser reads statements, not bare expressions, so "qty > 0" is parsed as "SELECT qty > 0"
  // and the first target is taken out again.
  auto parsed = parse_one(std::string(kSelectPrefix) + std::string(text));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const PgQuery__Node& node = **parsed;
  const PgQuery__Node* value = nullptr;
  if (node.node_case == PG_QUERY__NODE__NODE_SELECT_STMT && node.select_stmt->n_target_list > 0) {
    const PgQuery__Node* first = node.select_stmt->target_list[0];
    if (first != nullptr && first->node_case == PG_QUERY__NODE__NODE_RES_TARGET)
      value = first->res_target->val;
  }
  if (value == nullptr) return std::unexpected(Error::parse(std::string(kNotAnExpression)));
  // The pointer leads into the parsed tree, so both are returned together; the caller must keep
  // the first while it uses the second.
  return std::pair{std::move(*parsed), value};
}

}  // namespace

Result<ForeignKey> foreign_key_of(const PgQuery__Constraint& constraint, std::string_view table,
                                  std::vector<std::string> columns) {
  if (constraint.pktable == nullptr)
    return std::unexpected(Error::parse(std::string(kReferencesWithoutTable)));
  ForeignKey key;
  key.ref_table = constraint.pktable->relname != nullptr ? constraint.pktable->relname : "";
  key.ref_columns = string_list({constraint.pk_attrs, constraint.n_pk_attrs});
  // An empty list means REFERENCES named no columns, which resolve_fk_target fills in. Counts are
  // compared before the multi-column refusal, so (a, b) REFERENCES t (x) reports the mismatch
  // instead of an unsupported feature.
  if (!key.ref_columns.empty() && key.ref_columns.size() != columns.size())
    return std::unexpected(Error::invalid_foreign_key(std::string(kColumnCountsDisagree)));
  if (columns.size() != 1) return std::unexpected(Error::unsupported(std::string(kMultiColumnKey)));
  auto on_delete = referential_action(constraint.fk_del_action);
  if (!on_delete) return std::unexpected(std::move(on_delete.error()));
  auto on_update = referential_action(constraint.fk_upd_action);
  if (!on_update) return std::unexpected(std::move(on_update.error()));
  key.on_delete = std::move(*on_delete);
  key.on_update = std::move(*on_update);
  // Without a written name, column user_id of table orders gives orders_user_id_fkey. The name
  // must be made before columns is moved into the key; the size check above ensures that front()
  // exists.
  const std::string_view written = constraint.conname != nullptr ? constraint.conname : "";
  key.name = !written.empty() ? std::string(written)
                              : std::string(table) + "_" + columns.front() + "_fkey";
  key.columns = std::move(columns);
  key.deferrable = constraint.deferrable;
  key.initially_deferred = constraint.initdeferred;
  return key;
}

// Changes the key only when its referenced columns were left out, giving it the primary key's
// name; otherwise it just validates them.
Result<void> resolve_fk_target(ForeignKey& key, const TableDef& referenced) {
  const morvalen_pgcatalog::Column* pk = primary_key_column(referenced);
  if (key.ref_columns.empty()) {
    if (pk == nullptr)
      return std::unexpected(
          Error::invalid_foreign_key(std::string(kNoPrimaryKey) + quoted_name(key.ref_table)));
    key.ref_columns = {pk->name};
    return {};
  }
  // Existence is checked first, so a misspelt column is reported as undefined and not as an
  // unsupported target.
  for (const std::string& name : key.ref_columns) {
    if (!referenced.field_of(name)) return std::unexpected(Error::undefined_column(name));
  }
  if (pk != nullptr && key.ref_columns.size() == 1 && key.ref_columns.front() == pk->name)
    return {};
  // The integrity checks look referenced rows up by primary key, so a key
  // onto any other column is refused, UNIQUE or not: telling a user that a
  // UNIQUE column has no unique constraint would be false.
  return std::unexpected(Error::unsupported(std::string(kNonKeyTarget)));
}

Result<std::string> check_text(const PgQuery__Node& expression) {
  auto text = deparse_select_of(expression);
  if (!text) return text;
  // Cuts off the SELECT that deparse_select_of put in front: "SELECT qty > 0" gives "qty > 0",
  // stored as "(qty > 0)" because a comparison is one of the wrapped kinds.
  std::string body = text->starts_with(kSelectPrefix) ? text->substr(kSelectPrefix.size()) : *text;
  if (wrapped_in_text(expression)) return "(" + body + ")";
  return body;
}

// Starts from the text, not the original node, so the plan matches what is stored. The parsed tree
// stays in target until the planner returns.
Result<ColumnExpr> plan_check_expression(std::string_view text, const TableDef& table) {
  auto target = check_target(text);
  if (!target) return std::unexpected(std::move(target.error()));
  return row_column_expr(*target->second, table_bindings(table), {}, sample_row(table));
}

// Finds the columns by elimination: each one in turn is left out of the bindings, and if rewriting
// then fails with exactly that name undefined, the expression uses it. For a > 0 over columns a
// and b, only the trial without a fails, so the result is a. Names come back in table order,
// without duplicates from repeated use.
std::vector<std::string> columns_referenced(const TableDef& table,
                                            const PgQuery__Node& expression) {
  const std::vector<ColumnExpr::Binding> all = table_bindings(table);
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    std::vector<ColumnExpr::Binding> others;
    others.reserve(all.size() - 1);
    for (size_t j = 0; j < all.size(); ++j)
      if (j != i) others.push_back(all[j]);
    // Each trial rewrites its own copy, so the caller's expression and the later trials see the
    // tree unchanged.
    NodeCopy copy(expression);
    auto r = rewrite_column_refs(*copy, others, 0);
    if (!r && r.error().kind() == ErrorKind::UndefinedColumn &&
        r.error().message() == all[i].column)
      out.push_back(all[i].column);
  }
  return out;
}

Result<std::vector<CheckConstraint>> plan_check_constraints(std::span<const CheckEntry> entries,
                                                            const TableDef& table) {
  // Names a generated CHECK name must not take; UNIQUE names never count.
  std::vector<std::string> taken;
  for (const ForeignKey& key : table.foreign_keys) taken.push_back(key.name);
  if (primary_key_column(table) != nullptr) taken.push_back(table.table + "_pkey");

  std::vector<CheckConstraint> out;
  for (const CheckEntry& entry : entries) {
    auto text = check_text(*entry.expression);
    if (!text) return std::unexpected(std::move(text.error()));
    // The plan itself is dropped; this only proves that the stored text can be planned. It also
    // runs before naming, so columns_referenced gets an expression whose columns resolve.
    if (auto planned = plan_check_expression(*text, table); !planned)
      return std::unexpected(std::move(planned.error()));
    std::string name = entry.name;
    if (name.empty()) {
      const std::vector<std::string> columns = columns_referenced(table, *entry.expression);
      // One column gives items_qty_check; none or several give items_check. If the name is taken,
      // 1, 2 and so on are added to the base until one is free.
      const std::string base = columns.size() == 1 ? table.table + "_" + columns.front() + "_check"
                                                   : table.table + "_check";
      name = base;
      for (int counter = 1; std::find(taken.begin(), taken.end(), name) != taken.end(); ++counter)
        name = base + std::to_string(counter);
    }
    taken.push_back(name);
    out.push_back({std::move(name), std::move(*text)});
  }
  // Sorting comes after naming, so number suffixes follow the order of declaration. Equal names
  // keep that order too.
  std::stable_sort(out.begin(), out.end(), [](const CheckConstraint& a, const CheckConstraint& b) {
    return a.name < b.name;
  });
  return out;
}

}  // namespace morvalen_pgplan
