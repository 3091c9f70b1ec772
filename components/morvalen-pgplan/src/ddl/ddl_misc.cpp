// Planning of schemas, databases, roles, extensions, TRUNCATE, COPY and
// CREATE TABLE AS.
#include "morvalen_pgplan/ddl_misc.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvalen_pgplan/create_table.h"
#include "morvalen_pgplan/parse_errors.h"
#include "morvalen_pgplan/role_options.h"
#include "morvalen_pgplan/select_plan.h"

namespace morvalen_pgplan {
namespace {

// Turns parsed PostgreSQL statement trees into Statement plans by copying names and flags out of
// the nodes; no statement is run here. TRUNCATE and COPY resolve table names through the caller's
// lookup, role options go through role_options, and embedded queries go through plan_select, whose
// errors are passed on unchanged. Functions that can refuse a statement return a Result, so a
// caller gets either a complete plan or one Error. The code keeps no state between calls. The
// order of checks matters: null checks guard later dereferences, and the first failing check
// decides which error is reported.
constexpr std::string_view kTruncateWithoutRelation = "TRUNCATE without a relation";
constexpr std::string_view kServerFile = "COPY to or from a server-side file";
constexpr std::string_view kCopyFormat = "COPY ... FORMAT ";
constexpr std::string_view kCopyOption = "COPY option ";
constexpr std::string_view kCopyWithoutTable = "COPY without a table";
constexpr std::string_view kCopyFromQuery = "COPY FROM not supported with a query source";
constexpr std::string_view kCopyColumnList = "this COPY column list";
constexpr std::string_view kCopyWhere = "COPY FROM ... WHERE";
constexpr std::string_view kMaterializedView = "CREATE MATERIALIZED VIEW";
constexpr std::string_view kCtasWithoutTarget = "CREATE TABLE AS without a target";
constexpr std::string_view kCtasWithoutRelation = "CREATE TABLE AS without a relation";
constexpr std::string_view kCtasWithoutQuery = "CREATE TABLE AS without a query";

// Constructing a std::string from a null pointer is undefined behaviour, so null becomes empty
// text. Callers therefore cannot tell an absent name from an empty one.
std::string text_of(const char* s) { return s != nullptr ? s : ""; }

// Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct FormatName {
  std::string_view name;
  CopyFormat format;
};
// The names must stay in lower case, because copy_format lowers the written value before
// comparing: FORMAT 'CSV' becomes "csv" and matches the second entry.
constexpr FormatName kFormats[] = {
    {"text", CopyFormat::Text}, {"csv", CopyFormat::Csv}, {"binary", CopyFormat::Binary}};

// Without a FORMAT option the result is Text. Any other named option is refused rather than
// ignored, since ignoring it could change how the data is read or written.
Result<CopyFormat> copy_format(std::span<PgQuery__Node* const> options) {
  CopyFormat format = CopyFormat::Text;
  for (const PgQuery__Node* option : options) {
    if (option == nullptr || option->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
    const PgQuery__DefElem& def = *option->def_elem;
    const std::string name = lower_ascii(text_of(def.defname));
    // Stays unset when the option has no argument or one that is not a String node; the error
    // below then shows "?" in place of the format name.
    std::optional<std::string> value;
    if (def.arg != nullptr && def.arg->node_case == PG_QUERY__NODE__NODE_STRING)
      value = lower_ascii(text_of(def.arg->string->sval));
    if (name != "format")
      return std::unexpected(Error::unsupported(std::string(kCopyOption) + name));
    // The lambda tests value first, so an unset value matches no entry and the search ends at
    // std::end, the same outcome as an unknown name.
    const auto* known =
        std::find_if(std::begin(kFormats), std::end(kFormats),
                     [&](const FormatName& f) { return value && f.name == *value; });
    if (known == std::end(kFormats))
      return std::unexpected(
          Error::unsupported(std::string(kCopyFormat) + (value ? *value : std::string("?"))));
    format = known->format;
  }
  return format;
}

// Shared by COPY FROM and COPY TO, whose plans both have table, columns and format fields. The
// caller must have ruled out a null copy.relation, which is dereferenced at once.
template <typename Copy>
Result<Statement> copy_of_table(const PgQuery__CopyStmt& copy, const TableLookup& lookup,
                                CopyFormat format) {
  const std::string name = text_of(copy.relation->relname);
  std::optional<morvalen_pgcatalog::TableDef> table = lookup(name);
  if (!table) return std::unexpected(Error::undefined_table(name));
  Copy plan;
  plan.table = name;
  // Columns keep the order in which they were written. With no column list the loop does not run
  // and plan.columns stays empty.
  for (size_t i = 0; i < copy.n_attlist; ++i) {
    const PgQuery__Node* item = copy.attlist[i];
    if (item == nullptr || item->node_case != PG_QUERY__NODE__NODE_STRING)
      return std::unexpected(Error::unsupported(std::string(kCopyColumnList)));
    std::string column = text_of(item->string->sval);
    // Checked against the looked-up definition, so an unknown column fails during planning. The
    // check has to come before the move on the next line, which empties the string.
    if (!table->field_of(column)) return std::unexpected(Error::undefined_column(column));
    plan.columns.push_back(std::move(column));
  }
  plan.format = format;
  return Statement(std::move(plan));
}

// The output names of a planned query, where its plan records them.
std::vector<std::string> output_names(const Statement& query) {
  // Stays empty for any plan other than a Select; plan_create_table_as then has only the
  // explicitly written column names to check.
  std::vector<std::string> out;
  if (query.is<Statement::Select>()) {
    for (const auto& [name, field] : query.as<Statement::Select>().columns) out.push_back(name);
  }
  return out;
}

}  // namespace

// The cast to bool is needed because protobuf-c booleans are ints, and brace initialization
// rejects the narrowing conversion.
Statement plan_create_schema(const PgQuery__CreateSchemaStmt& create) {
  return Statement::CreateSchema{text_of(create.schemaname),
                                 static_cast<bool>(create.if_not_exists)};
}

Statement plan_create_database(const PgQuery__CreatedbStmt& create) {
  // The owner starts as nullopt, so a plan with no named owner differs from one that carries a
  // name.
  Statement::CreateDatabase plan{text_of(create.dbname), std::nullopt};
  // OWNER name; OWNER DEFAULT (no argument) is the creating role.
  for (size_t i = 0; i < create.n_options; ++i) {
    const PgQuery__Node* option = create.options[i];
    if (option == nullptr || option->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
    const PgQuery__DefElem& d = *option->def_elem;
    if (text_of(d.defname) != "owner" || d.arg == nullptr) continue;
    // An argument that is not a String node leaves the owner unset.
    if (d.arg->node_case == PG_QUERY__NODE__NODE_STRING) plan.owner = text_of(d.arg->string->sval);
  }
  return plan;
}

Statement plan_drop_database(const PgQuery__DropdbStmt& drop) {
  return Statement::DropDatabase{text_of(drop.dbname), static_cast<bool>(drop.missing_ok)};
}

// CREATE USER and CREATE ROLE arrive as the same node and differ only in stmt_type, which here
// affects nothing but the login default.
Result<Statement> plan_create_role(const PgQuery__CreateRoleStmt& create) {
  auto options = role_options({create.options, create.n_options});
  if (!options) return std::unexpected(std::move(options.error()));
  // This tests whether login was given, not whether it is true. CREATE USER u has no login option
  // and gets true; CREATE USER u NOLOGIN holds an explicit false, which is kept; CREATE ROLE r
  // stays unset.
  if (create.stmt_type == PG_QUERY__ROLE_STMT_TYPE__ROLESTMT_USER && !options->login)
    options->login = true;
  Statement::CreateRole plan;
  plan.options = std::move(*options);
  plan.name = text_of(create.role);
  return Statement(std::move(plan));
}

// Unlike plan_create_role, this adds no login default, so the plan carries only the options that
// were written.
Result<Statement> plan_alter_role(const PgQuery__AlterRoleStmt& alter) {
  auto options = role_options({alter.options, alter.n_options});
  if (!options) return std::unexpected(std::move(options.error()));
  Statement::AlterRole plan;
  plan.options = std::move(*options);
  // Only this role kind carries a literal name. Forms such as CURRENT_USER leave plan.name at its
  // default.
  if (alter.role != nullptr && alter.role->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING)
    plan.name = text_of(alter.role->rolename);
  return Statement(std::move(plan));
}

Statement plan_drop_role(const PgQuery__DropRoleStmt& drop) {
  Statement::DropRole plan;
  for (size_t i = 0; i < drop.n_roles; ++i) {
    const PgQuery__Node* role = drop.roles[i];
    // The plan keeps the order of the written list; entries that are not role specifications are
    // passed over.
    if (role != nullptr && role->node_case == PG_QUERY__NODE__NODE_ROLE_SPEC)
      plan.names.push_back(text_of(role->role_spec->rolename));
  }
  plan.if_exists = drop.missing_ok;
  return plan;
}

Statement plan_create_extension(const PgQuery__CreateExtensionStmt& create) {
  return Statement::CreateExtension{text_of(create.extname),
                                    static_cast<bool>(create.if_not_exists)};
}

// Every relation must be found by lookup before a plan is returned, so one unknown table fails the
// whole statement.
Result<Statement> plan_truncate(const PgQuery__TruncateStmt& truncate, const TableLookup& lookup) {
  Statement::Truncate plan;
  for (size_t i = 0; i < truncate.n_relations; ++i) {
    const PgQuery__Node* relation = truncate.relations[i];
    if (relation == nullptr || relation->node_case != PG_QUERY__NODE__NODE_RANGE_VAR)
      return std::unexpected(Error::parse(std::string(kTruncateWithoutRelation)));
    std::string name = text_of(relation->range_var->relname);
    if (!lookup(name)) return std::unexpected(Error::undefined_table(name));
    // A table listed twice is kept once, at its first position: TRUNCATE a, b, a gives a, b. The
    // name is moved only after the lookup and this search have used it.
    if (std::find(plan.names.begin(), plan.names.end(), name) == plan.names.end())
      plan.names.push_back(std::move(name));
  }
  plan.restart_identity = truncate.restart_seqs;
  // RESTRICT and an omitted behaviour both give false.
  plan.cascade = truncate.behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
  return Statement(std::move(plan));
}

// Settles the file, options and filter first, as these apply to every form, and only then chooses
// between a query source and a table source.
Result<Statement> plan_copy(const PgQuery__CopyStmt& copy, const TableLookup& lookup,
                            PlanParams params) {
  // COPY with STDIN or STDOUT has no file name, which text_of reads as empty. PROGRAM is tested
  // separately because it also runs on the server.
  if (!text_of(copy.filename).empty() || copy.is_program)
    return std::unexpected(Error::unsupported(std::string(kServerFile)));
  auto format = copy_format({copy.options, copy.n_options});
  if (!format) return std::unexpected(std::move(format.error()));
  // Loaded without its filter, COPY FROM would insert the rows it excludes.
  if (copy.where_clause != nullptr)
    return std::unexpected(Error::unsupported(std::string(kCopyWhere)));
  // No relation means the COPY (query) form. Both branches of this test matter to copy_of_table,
  // which relies on the relation being present.
  if (copy.relation == nullptr) {
    if (copy.query == nullptr || copy.query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
      return std::unexpected(Error::unsupported(std::string(kCopyWithoutTable)));
    // A query can only be read from, so this form is limited to COPY TO.
    if (copy.is_from) return std::unexpected(Error::parse(std::string(kCopyFromQuery)));
    auto query = plan_select(*copy.query->select_stmt, lookup, params);
    if (!query) return std::unexpected(std::move(query.error()));
    Statement::CopyTo plan;
    // The query's plan is nested inside the CopyTo plan, and table and columns keep their
    // defaults.
    plan.query = StatementBox(std::move(*query));
    plan.format = *format;
    return Statement(std::move(plan));
  }
  if (copy.is_from) return copy_of_table<Statement::CopyFrom>(copy, lookup, *format);
  return copy_of_table<Statement::CopyTo>(copy, lookup, *format);
}

Result<Statement> plan_create_table_as(const PgQuery__CreateTableAsStmt& create,
                                       const TableLookup& lookup, PlanParams params) {
  // CREATE MATERIALIZED VIEW parses to the same node type, so the object type has to be checked
  // before anything else is read as a table.
  if (create.objtype != PG_QUERY__OBJECT_TYPE__OBJECT_TABLE)
    return std::unexpected(Error::unsupported(std::string(kMaterializedView)));
  if (create.into == nullptr) return std::unexpected(Error::parse(std::string(kCtasWithoutTarget)));
  if (create.into->rel == nullptr)
    return std::unexpected(Error::parse(std::string(kCtasWithoutRelation)));
  if (create.query == nullptr) return std::unexpected(Error::parse(std::string(kCtasWithoutQuery)));
  if (create.query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
    return std::unexpected(Error::unsupported(disc(*create.query)));
  const std::string table = text_of(create.into->rel->relname);
  // Checked before the query is planned, so a bad table name is reported ahead of any error inside
  // the query.
  if (auto ok = check_table_name(table); !ok) return std::unexpected(std::move(ok.error()));
  auto query = plan_select(*create.query->select_stmt, lookup, params);
  if (!query) return std::unexpected(std::move(query.error()));

  std::vector<std::string> columns =
      string_list({create.into->col_names, create.into->n_col_names});
  // The new table's columns: the names written, then the query's own.
  std::vector<std::string> names = output_names(*query);
  // Written names replace the query's names by position: (x, y) over a, b, c gives x, y, c.
  // Surplus names are appended, so (x, y, z) over a, b gives x, y, z and the extra name is checked
  // as well.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i < names.size()) {
      names[i] = columns[i];
    } else {
      names.push_back(columns[i]);
    }
  }
  // The merged list serves only this check. The plan below receives the names as written, in
  // columns, so that list must not be moved from earlier.
  for (const std::string& name : names) {
    if (auto ok = check_column_name(name, false); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // A relpersistence of "t" marks a temporary table. skip_data is set by WITH NO DATA, so the last
  // field is its negation: true means the table is to be filled.
  return Statement(Statement::CreateTableAs{
      table, std::move(columns), StatementBox(std::move(*query)),
      static_cast<bool>(create.if_not_exists), text_of(create.into->rel->relpersistence) == "t",
      !create.into->skip_data});
}

}  // namespace morvalen_pgplan
