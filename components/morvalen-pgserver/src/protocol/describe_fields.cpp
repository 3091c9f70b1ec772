// Result columns of a statement text without running it: every kind reads
// its columns off the plan and the catalog, a FETCH off its open cursor.
#include <mutex>
#include <utility>
#include <variant>

#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/setting_values.h"
#include "portal_statement.h"

namespace morvalen_pgserver {
namespace {

namespace results = halvern::api::results;
using St = morvalen_pgplan::Statement;
using FieldList = std::vector<results::FieldInfo>;

// Works out the result columns and parameter types of a statement from its plan, the catalog and
// open cursors, without running it. The text is planned with NULL parameters, and the kind of the
// planned statement then selects where the columns come from. Two callers build on this for stored
// statements: one fills a prepared-statement record and tolerates failures, the other answers a
// describe request and passes on a failed column lookup. An absent field list means no result
// rows, which differs from a list that is present but empty.
halvern::HalvernError missing_table(std::string_view table) {
  return PgHandler::err(morvalen_pgplan::Error::undefined_table(std::string(table)));
}

// A user type first, then the built-in name table.
WireType resolve_type(PgHandler& s, std::string_view name) {
  // The order matters when both know the name: the user type wins.
  if (auto user = s.type_resolver().user_wire_type(name)) return std::move(*user);
  return wire_type(name);
}

halvern::Result<DescribedFields> table_columns(PgHandler& s, std::string_view table,
                                               OutputColumns columns, OutputExprs exprs) {
  auto def = s.lookup(table);
  if (!def) return std::unexpected(missing_table(table));
  return DescribedFields(row_schema(s, def->columns, columns, exprs));
}

halvern::Result<DescribedFields> fetch_columns(PgHandler& s, const St::Fetch& fetch) {
  // The lock covers the lookup and the copy below, so the entry cannot be changed under the same
  // mutex meanwhile.
  std::lock_guard lock(s.cursors.mu);
  auto it = s.cursors.value.find(fetch.cursor);
  // An unknown cursor is not an error here: it yields a present but empty list, not an absent one.
  if (it == s.cursors.value.end()) return DescribedFields(FieldList{});
  // A copy, so that changing formats below leaves the cursor's own fields as they were.
  FieldList fields = it->second.fields;
  if (s.binary_results.load())
    for (auto& f : fields) f = rebind_field_format(f);
  return DescribedFields(std::move(fields));
}

halvern::Result<DescribedFields> returning_columns(
    PgHandler& s, const std::string& table,
    const std::optional<morvalen_pgplan::ReturningList>& returning) {
  // A write without RETURNING yields no rows, so the list is absent and the table is not looked
  // up.
  if (!returning) return DescribedFields();
  return table_columns(s, table, returning->columns, returning->exprs);
}

// The columns executing the query would describe, read off its plan.
halvern::Result<DescribedFields> planned_columns(PgHandler& s, const St& statement) {
  auto fields = statement_schema(s, statement);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return DescribedFields(std::move(*fields));
}

halvern::Result<DescribedFields> columns_of(PgHandler& s, const St& statement,
                                            const DescribeMode& mode) {
  if (auto* sel = std::get_if<St::Select>(&statement.value)) {
    // A plain one-table select can be read straight off the catalog; a join or a series has
    // columns that need the whole plan.
    if (!sel->join && !sel->series)
      return table_columns(s, sel->table, sel->columns, sel->column_exprs);
    return planned_columns(s, statement);
  }
  if (std::holds_alternative<St::ConstSelect>(statement.value) ||
      std::holds_alternative<St::ConstRows>(statement.value) ||
      std::holds_alternative<St::SetOpSelect>(statement.value) ||
      std::holds_alternative<St::Aggregate>(statement.value))
    return planned_columns(s, statement);
  if (auto* show = std::get_if<St::Show>(&statement.value)) {
    FieldList fields;
    fields.push_back(
        field_sourced(s, canonical_setting(show->name), wire_type("text"), -1, std::nullopt));
    return DescribedFields(std::move(fields));
  }
  if (auto* fetch = std::get_if<St::Fetch>(&statement.value)) {
    // The columns depend on the cursor of that name at this moment, so the caller is told not to
    // treat them as settled. The flag is set even if the cursor is not found.
    if (mode.not_fixed != nullptr) *mode.not_fixed = true;
    return fetch_columns(s, *fetch);
  }
  if (auto* ins = std::get_if<St::Insert>(&statement.value))
    return returning_columns(s, ins->table, ins->returning);
  if (auto* upd = std::get_if<St::Update>(&statement.value))
    return returning_columns(s, upd->table, upd->returning);
  if (auto* del = std::get_if<St::Delete>(&statement.value))
    return returning_columns(s, del->table, del->returning);
  // Statements of any other kind are described as returning no rows.
  return DescribedFields();
}

}  // namespace

halvern::Result<DescribedFields> describe_fields(PgHandler& session, std::string_view text,
                                                 const morvalen_pgplan::ParamTypes& names,
                                                 DescribeMode mode) {
  // Planned with NULLs, so the description never depends on later values.
  std::vector<morvalen_core::BsonValue> nulls(names.size());
  const auto zone = session.session_timezone();
  // Must come before planning, which resolves type names with what is installed on this thread.
  session.install_user_types();
  auto planned = morvalen_pgplan::plan_with_session_types(
      text, [&session](std::string_view relation) { return session.lookup(relation); }, nulls,
      names, zone);
  // Done before the result is checked, so warnings are collected from a failed plan too.
  session.collect_planner_warnings();
  // A text with no statement in it (white space, semicolons, comments)
  // executes as an empty query, so it describes as returning no rows.
  if (!planned && is_empty_statement(planned.error())) return DescribedFields();
  if (!planned) {
    // Lets a caller that only looks at the statement leave the session's state alone when planning
    // fails.
    if (mode.mark_failed) session.mark_failed();
    return std::unexpected(PgHandler::err(planned.error()));
  }
  return columns_of(session, *planned, mode);
}

morvalen_pgplan::ColumnLookup column_type_lookup(PgHandler& session) {
  // Holds the session by reference, so the lookup must not outlive it. An unknown table or column
  // gives nothing instead of an error.
  return [&session](std::string_view table,
                    const morvalen_pgplan::ColumnRef& column) -> std::optional<std::string> {
    auto def = session.lookup(table);
    if (!def) return std::nullopt;
    if (const auto* index = std::get_if<size_t>(&column.column)) {
      // Positions start at 0, so one equal to the column count is already out of range.
      if (*index >= def->columns.size()) return std::nullopt;
      return def->columns[*index].type;
    }
    const auto& name = std::get<std::string>(column.column);
    for (const auto& c : def->columns)
      if (c.name == name) return c.type;
    return std::nullopt;
  };
}

morvalen_pgplan::ParamTypes param_type_names(PgHandler& session, const StoredStatement& statement) {
  // The text and the declaration may disagree: with $3 in the text and one declared OID there are
  // 3 slots, and slots left unresolved stay empty.
  const size_t slots =
      std::max<size_t>(statement.statement.max_param, statement.declared_oids.size());
  morvalen_pgplan::ParamTypes names(slots);
  std::optional<TypeResolver> resolver;
  for (size_t i = 0; i < slots; ++i) {
    if (i < statement.declared_types.size() && statement.declared_types[i]) {
      names[i] = internal_type_name(*statement.declared_types[i]);
      // A declared type without an internal name falls through to the OID lookup.
      if (names[i]) continue;
    }
    if (i < statement.declared_oids.size() && statement.declared_oids[i] != 0) {
      // Built on first need and then reused for the remaining slots.
      if (!resolver) resolver.emplace(session.type_resolver());
      names[i] = resolver->user_type_name_for_oid(statement.declared_oids[i]);
    }
  }
  return names;
}

PreparedRecord prepared_record(PgHandler& session, const StoredStatement& statement) {
  PreparedRecord record;
  record.name = statement.name;
  record.statement = statement.statement.text;
  const auto names = param_type_names(session, statement);
  auto types = morvalen_pgplan::catalog_param_types(statement.statement.text, names,
                                                    column_type_lookup(session));
  // If inference fails, the record keeps an empty parameter list. If it succeeds, each slot that
  // is still unknown is listed as text.
  if (types)
    for (const auto& t : *types)
      record.parameter_types.push_back(morvalen_pgplan::display_type(t.value_or("text")));
  const auto context = planning_context(session);
  bool not_fixed = false;
  // Failure is tolerated and must not mark the session failed, as this only gathers data for the
  // record.
  auto described = kept_text_fields(
      session, statement, DescribeMode{.not_fixed = &not_fixed, .mark_failed = false}, context);
  // The columns the statement is prepared with, which later executions
  // must keep.
  if (described && !not_fixed) (void)note_result_columns(session, statement, *described, context);
  // The first test is for success, the second for a statement that returns rows. Otherwise
  // result_types is left unset, so a statement without rows is not shown as having an empty list.
  if (described && *described) {
    std::vector<std::string> result_types;
    for (const auto& f : **described) {
      auto internal = internal_type_name(f.type);
      result_types.push_back(internal ? morvalen_pgplan::display_type(*internal)
                                      : std::string(f.type.name()));
    }
    record.result_types = std::move(result_types);
  }
  record.prepare_time_ms = wall_clock_ms();
  return record;
}

halvern::Result<StatementDescription> describe_statement(PgHandler& session,
                                                         const StoredStatement& statement,
                                                         bool* not_fixed) {
  const auto names = param_type_names(session, statement);
  auto described = kept_text_fields(session, statement, DescribeMode{.not_fixed = not_fixed},
                                    planning_context(session));
  if (!described) return std::unexpected(std::move(described.error()));
  // A failed inference is not returned as an error; the slots that needed it end up as unknown.
  auto inferred = morvalen_pgplan::catalog_param_types_opt(statement.statement.text, names,
                                                           column_type_lookup(session));
  StatementDescription out;
  out.fields = std::move(*described);
  std::optional<TypeResolver> resolver;
  // Each turn adds exactly one OID, so the list lines up with the parameter slots. The sources are
  // tried in order: declared built-in type, declared user type, inferred type, unknown.
  for (size_t k = 0; k < names.size(); ++k) {
    if (k < statement.declared_types.size() && statement.declared_types[k]) {
      out.parameter_oids.push_back(statement.declared_types[k]->oid());
      continue;
    }
    if (k < statement.declared_oids.size() && statement.declared_oids[k] != 0) {
      if (!resolver) resolver.emplace(session.type_resolver());
      // A declared OID that names no user type is not echoed back; the slot goes on to the
      // inferred type.
      if (auto name = resolver->user_type_name_for_oid(statement.declared_oids[k]))
        if (auto type = resolver->user_wire_type(*name)) {
          out.parameter_oids.push_back(type->oid());
          continue;
        }
    }
    if (inferred && k < inferred->size() && (*inferred)[k]) {
      const std::string& name = *(*inferred)[k];
      WireType type = resolve_type(session, name);
      // A varchar OID counts only if the name itself means varchar. Any other name that resolves
      // to it is reported as unknown, so the client is not told a type the name does not state.
      if (type.oid() != halvern::types::oid::kVarchar || name == "varchar" ||
          name == "character varying") {
        out.parameter_oids.push_back(type.oid());
        continue;
      }
    }
    out.parameter_oids.push_back(halvern::types::oid::kUnknown);
  }
  return out;
}

}  // namespace morvalen_pgserver
