// CREATE TYPE planning: the enum, composite, range, shell and base forms.
#include "morvalen_pgplan/type_ddl.h"

#include <pg_query/pg_query.pb-c.h>

#include <string_view>

#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/pgtypes.h"
#include "type_ddl_internal.h"

namespace morvalen_pgplan {
namespace {

// These message constants go out as two kinds of error: the missing name, the field without a type
// and the malformed option are parse errors, while the composite field, the missing subtype and
// the unknown option are reported as unsupported.
constexpr std::string_view kNoCompositeName = "CREATE TYPE without a name";
constexpr std::string_view kCompositeField = "this composite field";
constexpr std::string_view kFieldWithoutType = "composite field without a type";
constexpr std::string_view kRangeWithoutSubtype = "a RANGE type without a subtype";
constexpr std::string_view kMalformedOption = "malformed CREATE TYPE option";
// The trailing space matters, because the lowered option name is appended in double quotes, giving
// for example: the CREATE TYPE option "alignment".
constexpr std::string_view kUnknownOption = "the CREATE TYPE option ";

using type_ddl::ascii_lower;
using type_ddl::type_text;

// Views a parse-tree array without copying it, so the tree must outlive the span. A null pointer
// with a count of zero gives an empty span, and the loops below then run zero times.
std::span<PgQuery__Node* const> list(PgQuery__Node* const* items, size_t n) { return {items, n}; }

// An option's value: the name its argument gives, nothing without one.
std::optional<std::string> option_value(const PgQuery__DefElem& option) {
  if (option.arg == nullptr) return std::nullopt;
  return type_name_of_node(*option.arg);
}

}  // namespace

// The explicit A to Z test, unlike std::tolower, does not depend on the locale and is well defined
// for negative char values, so the bytes of UTF-8 names pass through intact.
std::string type_ddl::ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds a single "[]" however many array bounds are written, so a field declared with [3][3] gets
// the same text as one declared with []. PostgreSQL likewise keeps neither the sizes nor the
// number of dimensions in a type.
std::string type_ddl::type_text(const PgQuery__TypeName& type) {
  std::string text = type_name(list(type.names, type.n_names));
  if (type.n_array_bounds > 0) text += "[]";
  return text;
}

Result<Statement> plan_create_enum(const PgQuery__Node& node, const TableLookup&,
                                   std::span<const morvalen_core::BsonValue>) {
  // The union member is read without a check, so the caller must already have matched node_case to
  // this statement kind. The other planners here rely on the same rule.
  const PgQuery__CreateEnumStmt& stmt = *node.create_enum_stmt;
  // The type name arrives as a list of parts. The split separates the schema from the name, and
  // its error is passed on unchanged.
  auto name = split_qualified_type_name(list(stmt.type_name, stmt.n_type_name));
  if (!name) return std::unexpected(name.error());
  // Duplicate or empty labels are the executor's to refuse.
  return Statement::CreateEnum{std::move(name->name), string_list(list(stmt.vals, stmt.n_vals)),
                               std::move(name->schema)};
}

// Unlike the other forms, a composite type carries its name in a relation reference (typevar), so
// schema and name are read from there and split_qualified_type_name is not involved.
Result<Statement> plan_composite_type(const PgQuery__Node& node, const TableLookup&,
                                      std::span<const morvalen_core::BsonValue>) {
  const PgQuery__CompositeTypeStmt& stmt = *node.composite_type_stmt;
  if (stmt.typevar == nullptr) return std::unexpected(Error::parse(std::string(kNoCompositeName)));
  Statement::CreateComposite out;
  out.name = stmt.typevar->relname != nullptr ? stmt.typevar->relname : "";
  // An empty schema string counts as no schema, so out.schema is then left untouched instead of
  // being set to an empty name.
  if (stmt.typevar->schemaname != nullptr && *stmt.typevar->schemaname != '\0') {
    out.schema = stmt.typevar->schemaname;
  }
  for (const PgQuery__Node* item : list(stmt.coldeflist, stmt.n_coldeflist)) {
    // One item that is not a column definition refuses the whole statement. Skipping it would plan
    // a type with fewer fields than were written.
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) {
      return std::unexpected(Error::unsupported(std::string(kCompositeField)));
    }
    const PgQuery__ColumnDef& column = *item->column_def;
    if (column.type_name == nullptr) {
      return std::unexpected(Error::parse(std::string(kFieldWithoutType)));
    }
    // Fields are appended in declaration order, and an empty list simply yields a composite
    // without fields. The type text keeps the array marker that type_text adds.
    out.fields_.emplace_back(column.colname != nullptr ? column.colname : "",
                             type_text(*column.type_name));
  }
  return out;
}

Result<Statement> plan_create_range(const PgQuery__Node& node, const TableLookup&,
                                    std::span<const morvalen_core::BsonValue>) {
  const PgQuery__CreateRangeStmt& stmt = *node.create_range_stmt;
  auto name = split_qualified_type_name(list(stmt.type_name, stmt.n_type_name));
  if (!name) return std::unexpected(name.error());
  // Only the first SUBTYPE with an argument counts; the other range
  // options (SUBTYPE_DIFF, CANONICAL, ...) do not change stored values.
  for (const PgQuery__Node* item : list(stmt.params, stmt.n_params)) {
    // Items that are not options, and options without a name or argument, are passed over here,
    // whereas plan_define_type refuses an item that is not an option.
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
    const PgQuery__DefElem& option = *item->def_elem;
    if (option.arg == nullptr || option.defname == nullptr ||
        ascii_lower(option.defname) != "subtype") {
      continue;
    }
    auto subtype = type_name_of_node(*option.arg);
    // A subtype argument that yields no type name ends the search, so a later SUBTYPE is not tried
    // and the statement is refused below.
    if (!subtype) break;
    return Statement::CreateRange{std::move(name->name), std::move(*subtype),
                                  std::move(name->schema)};
  }
  return std::unexpected(Error::unsupported(std::string(kRangeWithoutSubtype)));
}

Result<Statement> plan_define_type(const PgQuery__Node& node, const TableLookup&,
                                   std::span<const morvalen_core::BsonValue>) {
  const PgQuery__DefineStmt& stmt = *node.define_stmt;
  // PostgreSQL parses CREATE AGGREGATE, CREATE OPERATOR and similar statements into the same
  // DefineStmt node, so the object kind has to be checked before anything else is read.
  if (stmt.kind != PG_QUERY__OBJECT_TYPE__OBJECT_TYPE) {
    return std::unexpected(Error::unsupported(disc(node)));
  }
  auto name = split_qualified_type_name(list(stmt.defnames, stmt.n_defnames));
  if (!name) return std::unexpected(name.error());
  // CREATE TYPE t; with no option list declares a shell type, a placeholder that a later full
  // definition can fill in.
  if (stmt.n_definition == 0) {
    return Statement::CreateShellType{std::move(name->name), std::move(name->schema)};
  }
  Statement::CreateBaseType out{std::move(name->name), std::move(name->schema), std::nullopt,
                                std::nullopt};
  for (const PgQuery__Node* item : list(stmt.definition, stmt.n_definition)) {
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) {
      return std::unexpected(Error::parse(std::string(kMalformedOption)));
    }
    const PgQuery__DefElem& option = *item->def_elem;
    auto value = option_value(option);
    // A missing option name becomes an empty key, which matches no known option and is therefore
    // refused as unknown. LIKE is accepted but leaves nothing in the plan.
    const std::string key = ascii_lower(option.defname != nullptr ? option.defname : "");
    if (key == "input") {
      // A repeated option overwrites the earlier one, and INPUT without an argument leaves the
      // field empty. OUTPUT behaves the same way.
      out.input = std::move(value);
    } else if (key == "output") {
      out.output = std::move(value);
    } else if (key != "like") {
      // Storage options (INTERNALLENGTH, ALIGNMENT, ...) would change how
      // values are laid out; refusing them beats ignoring them.
      return std::unexpected(Error::unsupported(std::string(kUnknownOption) + "\"" + key + "\""));
    }
  }
  return out;
}

}  // namespace morvalen_pgplan
