// CREATE TABLE planning: columns with their types, serial sequences,
// nullability, primary key and constant defaults, then UNIQUE constraints,
// foreign keys and CHECK constraints.
#include "morvalen_pgplan/create_table.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/sample_values.h"

namespace morvalen_pgplan {
namespace {

using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::ForeignKey;
using morvalen_pgcatalog::TableDef;
using morvalen_pgcatalog::UniqueConstraint;

// Turns a parsed CREATE TABLE into a Statement::CreateTable plan. plan_create walks the table
// elements in written order and gathers results in one Planning value, which the column and
// constraint helpers fill. CHECK expressions and the table-level primary key list are only
// collected during the walk, because they may name columns that come later. Once all columns are
// known, the key is applied, names are checked, keys onto the table itself are resolved, CHECKs
// are planned and a UNIQUE that repeats the primary key is dropped. The first error ends planning.
constexpr std::string_view kWithoutRelation = "CREATE TABLE without a relation";
constexpr std::string_view kCompositePrimaryKey = "a composite PRIMARY KEY";
constexpr std::string_view kNonLiteralDefault = "a non-literal DEFAULT on column ";
constexpr std::string_view kInherits = "INHERITS";
constexpr std::string_view kPartitionBy = "PARTITION BY";
constexpr std::string_view kPartitionOf = "PARTITION OF";

// Reserved by the store and by the stored row format and plans.
constexpr std::string_view kSystemPrefix = "system.";
constexpr std::string_view kOplogCollection = "oplog.rs";
constexpr std::array<std::string_view, 3> kReservedColumnPrefixes = {"__us_", "__agg", "__having"};

// Calls whose value is the clock of the statement that runs, never a constant.
constexpr std::array<std::string_view, 4> kClockFunctions = {
    "now", "clock_timestamp", "statement_timestamp", "transaction_timestamp"};

struct SerialType {
  std::string_view written;
  std::string_view type;
};
// Matched against the lowercased type name. A hit replaces the type with the plain integer type
// and gives the column a sequence: bigserial becomes int8.
constexpr std::array<SerialType, 6> kSerialTypes = {{
    {"serial", "int4"},
    {"serial4", "int4"},
    {"smallserial", "int2"},
    {"serial2", "int2"},
    {"bigserial", "int8"},
    {"serial8", "int8"},
}};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
// Building a std::string from a null pointer is undefined, so an absent name becomes an empty one
// and callers need only test for empty.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

Error invalid_table_name(std::string_view table, std::string_view why) {
  return Error::invalid_name("table name " + quoted(table) + " " + std::string(why));
}
Error invalid_column_name(std::string_view column, std::string_view why) {
  return Error::invalid_name("column name " + quoted(column) + " " + std::string(why));
}

// Changes A to Z only, without a locale, so the bytes of multi-byte UTF-8 characters stay as they
// are.
void lowercase_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Where DEFERRABLE and its kin after a column constraint apply.
enum class AttributeTarget { None, ForeignKey, Unique };

// The working state of one plan_create call. The entries in checks point at expressions in the
// parse tree, so the tree must outlive this value.
struct Planning {
  TableDef def;
  std::vector<CheckEntry> checks;
  std::vector<std::string> primary_key;  // the table-level list
  // Set by a column-level UNIQUE or REFERENCES, and read when DEFERRABLE or INITIALLY DEFERRED
  // arrives as a node of its own.
  AttributeTarget target = AttributeTarget::None;
};

std::vector<std::string> key_names(PgQuery__Node* const* keys, size_t n) {
  return string_list({keys, n});
}

// The value a DEFAULT expression stores, folded and cast to the column type.
Result<morvalen_core::BsonValue> default_value(const PgQuery__Node& expr, const Column& column) {
  // Made once because several exits return it. A failed fold gives this error as well, in place of
  // its own reason, while a failed cast to the column type returns the cast's error.
  const Error non_literal =
      Error::unsupported(std::string(kNonLiteralDefault) + quoted(column.name));
  // Casts are peeled off only to see what lies beneath, so now()::date is still found to be a
  // clock call. Folding below works on the whole expression, casts included.
  const PgQuery__Node* inner = &expr;
  while (inner->node_case == PG_QUERY__NODE__NODE_TYPE_CAST && inner->type_cast->arg != nullptr)
    inner = inner->type_cast->arg;
  // CURRENT_TIMESTAMP and its relatives have their own node kind and never appear as function
  // calls. Folding them would freeze the time of the CREATE TABLE into the default.
  if (inner->node_case == PG_QUERY__NODE__NODE_SQLVALUE_FUNCTION)
    return std::unexpected(non_literal);
  if (inner->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
    // Only the last part of the name is compared, so pg_catalog.now is recognised like now.
    const std::vector<std::string> names =
        string_list({inner->func_call->funcname, inner->func_call->n_funcname});
    if (!names.empty() && std::find(kClockFunctions.begin(), kClockFunctions.end(), names.back()) !=
                              kClockFunctions.end())
      return std::unexpected(non_literal);
  }
  auto folded = const_value(&expr, {});
  if (!folded) return std::unexpected(non_literal);
  // column.type must already be final, with serial names replaced; plan_column sees to that before
  // it applies constraints.
  return cast_value(std::move(*folded), column.type);
}

// The parser delivers these attributes as separate nodes after the constraint they belong to, so
// the change goes to the newest foreign key or UNIQUE, the last in its list. With no such
// constraint, nothing happens.
Result<void> apply_attribute(Planning& p, PgQuery__ConstrType kind) {
  bool* deferrable = nullptr;
  bool* deferred = nullptr;
  if (p.target == AttributeTarget::ForeignKey && !p.def.foreign_keys.empty()) {
    deferrable = &p.def.foreign_keys.back().deferrable;
    deferred = &p.def.foreign_keys.back().initially_deferred;
  } else if (p.target == AttributeTarget::Unique && !p.def.unique_constraints.empty()) {
    deferrable = &p.def.unique_constraints.back().deferrable;
    deferred = &p.def.unique_constraints.back().initially_deferred;
  }
  if (deferrable == nullptr) return {};
  switch (kind) {
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRABLE:
      *deferrable = true;
      break;
    // A constraint that cannot be deferred cannot start deferred either, so both flags are
    // cleared.
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_NOT_DEFERRABLE:
      *deferrable = false;
      *deferred = false;
      break;
    // INITIALLY DEFERRED implies DEFERRABLE, so both flags are set even when only the former is
    // written.
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRED:
      *deferrable = true;
      *deferred = true;
      break;
    default:  // INITIALLY IMMEDIATE
      *deferred = false;
      break;
  }
  return {};
}

Result<void> apply_column_constraint(Planning& p, Column& column, const PgQuery__Constraint& c) {
  switch (c.contype) {
    case PG_QUERY__CONSTR_TYPE__CONSTR_NULL:
      // An explicit NULL cannot make a primary key column nullable. column.pk is already known
      // here, wherever PRIMARY KEY stands among the column's constraints.
      column.nullable = !column.pk;
      return {};
    case PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL:
      column.nullable = false;
      return {};
    case PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT: {
      if (c.raw_expr == nullptr) return {};
      auto value = default_value(*c.raw_expr, column);
      if (!value) return std::unexpected(std::move(value.error()));
      column.default_ = std::move(*value);
      return {};
    }
    case PG_QUERY__CONSTR_TYPE__CONSTR_CHECK:
      // Only collected here: the expression may name columns that have not been planned yet.
      if (c.raw_expr != nullptr) p.checks.push_back({text_of(c.conname), c.raw_expr});
      return {};
    // Nothing is left to do, since plan_column looks for the primary key before it applies any
    // constraint.
    case PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY:
      return {};
    case PG_QUERY__CONSTR_TYPE__CONSTR_UNIQUE: {
      UniqueConstraint u;
      u.name = text_of(c.conname);
      // Column email of table users gives users_email_key.
      if (u.name.empty()) u.name = p.def.table + "_" + column.name + "_key";
      u.columns = {column.name};
      p.def.unique_constraints.push_back(std::move(u));
      p.target = AttributeTarget::Unique;
      return {};
    }
    case PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN: {
      auto key = foreign_key_of(c, p.def.table, {column.name});
      if (!key) return std::unexpected(std::move(key.error()));
      p.def.foreign_keys.push_back(std::move(*key));
      p.target = AttributeTarget::ForeignKey;
      return {};
    }
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRABLE:
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_NOT_DEFERRABLE:
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRED:
    case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_IMMEDIATE:
      return apply_attribute(p, c.contype);
    default:
      return std::unexpected(Error::unsupported("constraint kind " +
                                                std::to_string(static_cast<int>(c.contype)) +
                                                " on column " + quoted(column.name)));
  }
}

Result<void> plan_column(Planning& p, const PgQuery__ColumnDef& def) {
  Column column;
  column.name = text_of(def.colname);
  if (def.type_name != nullptr) {
    column.type = type_name({def.type_name->names, def.type_name->n_names});
    // One pair of brackets stands for any number of dimensions, so int4[][] and int4[] get the
    // same type name.
    if (def.type_name->n_array_bounds > 0) column.type += "[]";
    lowercase_ascii(column.type);
  }
  bool serial = false;
  // The whole name must match, so an array such as serial[] is not taken for a serial column.
  for (const SerialType& s : kSerialTypes) {
    if (column.type == s.written) {
      column.type = std::string(s.type);
      serial = true;
      break;
    }
  }
  // A first pass looks only for PRIMARY KEY, so that nullability does not depend on the order in
  // which the constraints are written.
  for (size_t i = 0; i < def.n_constraints; ++i) {
    const PgQuery__Node* c = def.constraints[i];
    if (c != nullptr && c->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
        c->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY)
      column.pk = true;
  }
  column.nullable = !column.pk;
  column.typmod = def.type_name != nullptr ? declared_typmod(*def.type_name) : -1;
  if (serial) {
    // Column id of table orders gets the sequence orders_id_seq. A serial column is also NOT NULL
    // without saying so.
    column.sequence = p.def.table + "_" + column.name + "_seq";
    column.nullable = false;
  }
  // The second pass needs the type, key and nullability set above: a default is cast to the final
  // type, and an explicit NOT NULL overrides the starting value.
  for (size_t i = 0; i < def.n_constraints; ++i) {
    const PgQuery__Node* c = def.constraints[i];
    if (c == nullptr || c->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
    if (auto ok = apply_column_constraint(p, column, *c->constraint); !ok) return ok;
  }
  p.def.columns.push_back(std::move(column));
  return {};
}

// Column names are taken as written and not looked up, because a table constraint may stand before
// the columns it names; plan_create checks them after the walk.
Result<void> plan_table_constraint(Planning& p, const PgQuery__Node& element) {
  const PgQuery__Constraint& c = *element.constraint;
  switch (c.contype) {
    case PG_QUERY__CONSTR_TYPE__CONSTR_CHECK:
      if (c.raw_expr != nullptr) p.checks.push_back({text_of(c.conname), c.raw_expr});
      return {};
    case PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY:
      p.primary_key = key_names(c.keys, c.n_keys);
      return {};
    case PG_QUERY__CONSTR_TYPE__CONSTR_UNIQUE: {
      UniqueConstraint u;
      u.columns = key_names(c.keys, c.n_keys);
      u.name = text_of(c.conname);
      if (u.name.empty()) {
        // Columns a and b of table t give t_a_b_key.
        u.name = p.def.table;
        for (const std::string& col : u.columns) u.name += "_" + col;
        u.name += "_key";
      }
      // For table constraints the flags are on the node itself, so apply_attribute plays no part
      // here.
      u.deferrable = c.deferrable;
      u.initially_deferred = c.initdeferred;
      p.def.unique_constraints.push_back(std::move(u));
      return {};
    }
    case PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN: {
      auto key = foreign_key_of(c, p.def.table, key_names(c.fk_attrs, c.n_fk_attrs));
      if (!key) return std::unexpected(std::move(key.error()));
      p.def.foreign_keys.push_back(std::move(*key));
      return {};
    }
    default:
      return std::unexpected(Error::unsupported(disc(element)));
  }
}

}  // namespace

// Prefixes are compared as written, case included: "system.users" is refused as a system
// collection, while "systems" does not match that rule.
Result<void> check_table_name(std::string_view table) {
  if (table.starts_with(kCatalogCollectionPrefix))
    return std::unexpected(invalid_table_name(table, "is reserved for the SQL catalog"));
  // "oplog.rs" is where the document store keeps its oplog.
  if (table.starts_with(kSystemPrefix) || table == kOplogCollection)
    return std::unexpected(invalid_table_name(table, "is reserved for system collections"));
  if (table.find('$') != std::string_view::npos || table.find('\0') != std::string_view::npos)
    return std::unexpected(invalid_table_name(table, "must not contain \"$\" or a NUL byte"));
  return {};
}

// In a document store a dot separates the steps of a field path and a leading "$" marks an
// operator, so "$price" is refused but "price$" is not caught by that test. primary_key must be
// the final flag, because the key's own field name is allowed for that column alone.
Result<void> check_column_name(std::string_view column, bool primary_key) {
  if (column.find('.') != std::string_view::npos || column.find('\0') != std::string_view::npos)
    return std::unexpected(invalid_column_name(column, "must not contain \".\" or a NUL byte"));
  if (column.starts_with('$'))
    return std::unexpected(invalid_column_name(column, "must not begin with \"$\""));
  if (column == morvalen_pgcatalog::kPrimaryKeyField && !primary_key)
    return std::unexpected(invalid_column_name(column, "is reserved for the primary key"));
  // These match as prefixes, so a column called __aggregate is refused too.
  for (std::string_view prefix : kReservedColumnPrefixes) {
    if (column.starts_with(prefix))
      return std::unexpected(invalid_column_name(column, "is reserved for stored rows and plans"));
  }
  return {};
}

Result<Statement> plan_create(const PgQuery__CreateStmt& create) {
  if (create.relation == nullptr)
    return std::unexpected(Error::parse(std::string(kWithoutRelation)));
  Planning p;
  p.def.table = text_of(create.relation->relname);
  p.def.temp = text_of(create.relation->relpersistence) == "t";
  if (auto ok = check_table_name(p.def.table); !ok) return std::unexpected(std::move(ok.error()));
  // Planned as plain tables these would lose their parent or partitioning.
  if (create.partbound != nullptr)
    return std::unexpected(Error::unsupported(std::string(kPartitionOf)));
  if (create.n_inh_relations > 0)
    return std::unexpected(Error::unsupported(std::string(kInherits)));
  if (create.partspec != nullptr)
    return std::unexpected(Error::unsupported(std::string(kPartitionBy)));

  for (size_t i = 0; i < create.n_table_elts; ++i) {
    const PgQuery__Node* element = create.table_elts[i];
    if (element == nullptr || element->node_case == PG_QUERY__NODE__NODE__NOT_SET) continue;
    Result<void> ok;
    if (element->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) {
      ok = plan_column(p, *element->column_def);
    } else if (element->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) {
      ok = plan_table_constraint(p, *element);
    } else {
      ok = std::unexpected(Error::unsupported(disc(*element)));
    }
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  // Applied after the walk because PRIMARY KEY (id) may be written before id itself. It also
  // overrides the nullability the column got on its own.
  for (const std::string& name : p.primary_key) {
    Column* column = p.def.column(name);
    if (column == nullptr) return std::unexpected(Error::undefined_column(name));
    column->pk = true;
    column->nullable = false;
  }
  // Counts flagged columns, not clauses: id marked both on the column and in the list counts once,
  // while PRIMARY KEY (a, b) counts twice and is refused.
  if (std::count_if(p.def.columns.begin(), p.def.columns.end(),
                    [](const Column& c) { return c.pk; }) > 1)
    return std::unexpected(Error::unsupported(std::string(kCompositePrimaryKey)));
  // Runs only now because the check needs the final primary key flag, which a table-level list may
  // have just set.
  for (const Column& c : p.def.columns) {
    if (auto ok = check_column_name(c.name, c.pk); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  // Only keys onto the table being created can be resolved here, from the definition at hand; keys
  // onto other tables stay as foreign_key_of built them. The primary key must already be marked,
  // as an omitted column list is filled from it.
  for (ForeignKey& key : p.def.foreign_keys) {
    if (key.ref_table != p.def.table) continue;
    if (auto ok = resolve_fk_target(key, p.def); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Needs the finished columns, primary key and foreign keys: expressions are planned against the
  // columns, and generated names steer clear of the key names.
  auto checks = plan_check_constraints(p.checks, p.def);
  if (!checks) return std::unexpected(std::move(checks.error()));
  p.def.check_constraints = std::move(*checks);
  // A key over a column the table lacks could never be enforced.
  for (const ForeignKey& key : p.def.foreign_keys) {
    for (const std::string& name : key.columns)
      if (p.def.column(name) == nullptr) return std::unexpected(Error::undefined_column(name));
  }

  if (auto pk = std::find_if(p.def.columns.begin(), p.def.columns.end(),
                             [](const Column& c) { return c.pk; });
      pk != p.def.columns.end()) {
    const std::string pk_name = pk->name;
    // The primary key already makes its column unique, so UNIQUE (id) adds nothing and is removed;
    // UNIQUE (id, region) stays.
    std::erase_if(p.def.unique_constraints, [&](const UniqueConstraint& u) {
      return u.columns.size() == 1 && u.columns.front() == pk_name;
    });
  }
  for (const UniqueConstraint& u : p.def.unique_constraints) {
    for (const std::string& name : u.columns)
      if (p.def.column(name) == nullptr) return std::unexpected(Error::undefined_column(name));
  }

  Statement::CreateTable plan;
  // Moves the definition out of p, so any check that reads p.def has to come before this.
  plan.table = std::move(p.def);
  plan.if_not_exists = create.if_not_exists;
  return Statement(std::move(plan));
}

}  // namespace morvalen_pgplan
