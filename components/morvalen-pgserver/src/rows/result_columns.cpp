// Result columns: descriptions, cell values and the SELECT row stream.
#include "morvalen_pgserver/result_columns.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/const_rows.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/set_ops.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/wire_types.h"
#include "wire/value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using halvern::api::results::FieldInfo;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::Column;
using morvalen_pgplan::ColumnExpr;
using morvalen_pgplan::Statement;

constexpr std::string_view kTextType = "text";
constexpr std::string_view kVarcharType = "varchar";
// The message both rows_with_schema and statement_schema answer with, under SQLSTATE 0A000
// (feature not supported), for a statement kind they have no branch for.
constexpr std::string_view kSetOperationArm =
    "this query is not supported on one side of a set operation";

// The expression computing output column i, or null when the column shows a stored field. `exprs`
// may be shorter than the column list or empty, so an index past its end counts as no expression.
// The pointer is into the caller's span and lives no longer than that span's elements.
const ColumnExpr* expr_at(OutputExprs exprs, size_t i) {
  return i < exprs.size() && exprs[i] ? &*exprs[i] : nullptr;
}

// The source column an output column shows: by stored field, then by
// name, then by output name.
const Column* source_column(std::span<const Column> source, const std::string& output,
                            const std::string& field) {
  // Each pass covers the whole list before the next begins, so a weaker match on an early column
  // cannot win over a stronger one further on. In this pass a primary key column answers to
  // kPrimaryKeyField, the name its value is stored under, and not to its own name.
  for (const Column& c : source)
    if ((c.pk ? std::string(morvalen_pgcatalog::kPrimaryKeyField) : c.name) == field) return &c;
  for (const Column& c : source)
    if (c.name == field) return &c;
  // Reached when the field matched no column at all. With several columns of one name, the first
  // in source order is taken.
  for (const Column& c : source)
    if (c.name == output) return &c;
  return nullptr;
}

// A type by name: the built-in one, else a user type of that name, else
// varchar. A built-in name never reaches the catalog's user types (they
// cannot take one), so most columns are typed without reading them.
WireType type_named(PgHandler& session, std::optional<TypeResolver>& resolver,
                    std::string_view type) {
  if (std::optional<WireType> builtin = builtin_wire_type(type)) return std::move(*builtin);
  // The resolver is made at the first name that is not built in and then stays with the caller, so
  // one description of many columns makes at most one.
  if (!resolver) resolver.emplace(session.type_resolver());
  if (std::optional<WireType> user = resolver->user_wire_type(type)) return std::move(*user);
  return wire_type(type);
}

// A column typed by name.
FieldInfo named_type_field(PgHandler& session, std::optional<TypeResolver>& resolver,
                           const std::string& name, const std::string& type, int32_t typmod) {
  // The origin is left empty because such a column is typed by a name alone and shows no table
  // column.
  return field_sourced(session, name, type_named(session, resolver, type), typmod, std::nullopt);
}

std::vector<FieldInfo> const_rows_fields(PgHandler& session, const Statement::ConstRows& rows) {
  std::vector<FieldInfo> out;
  std::optional<TypeResolver> resolver;
  // Names and types are parallel lists; the shorter one decides how many columns are described.
  // The -1 is PostgreSQL's mark for a type without a modifier.
  for (size_t i = 0; i < rows.names.size() && i < rows.types.size(); ++i)
    out.push_back(named_type_field(session, resolver, rows.names[i], rows.types[i], -1));
  return out;
}

std::vector<FieldInfo> const_select_fields(PgHandler& session,
                                           const Statement::ConstSelect& select) {
  std::vector<FieldInfo> out;
  std::optional<TypeResolver> resolver;
  for (const auto& col : select.columns)
    out.push_back(named_type_field(session, resolver, col.name, col.type, col.typmod));
  return out;
}

}  // namespace

// Gives the name of the type an expression yields, which row_schema then resolves through
// type_named. The final branch reads `result_type`, so a new alternative of the variant must have
// that member or get a branch of its own, else this does not compile.
std::string expr_result_type(const ColumnExpr& expr) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Casts apply in order, so the last one names the result: with casts int4 then text the
        // column is text. An empty chain leaves the value as text.
        if constexpr (std::is_same_v<T, ColumnExpr::Cast>)
          return v.casts.empty() ? std::string(kTextType) : v.casts.back();
        else if constexpr (std::is_same_v<T, ColumnExpr::Const>)
          return v.type;
        else if constexpr (std::is_same_v<T, ColumnExpr::Coalesce>)
          return std::string(kTextType);
        else
          return v.result_type;
      },
      expr.value);
}

// Describes the output columns in their order, one field for each, so that index i means the same
// column in `columns`, `exprs` and the result. An expression decides the type before any source
// column is looked for, even if the column's field has one.
std::vector<FieldInfo> row_schema(PgHandler& session, std::span<const Column> source,
                                  OutputColumns columns, OutputExprs exprs) {
  std::vector<FieldInfo> out;
  out.reserve(columns.size());
  std::optional<TypeResolver> resolver;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, field] = columns[i];
    if (const ColumnExpr* e = expr_at(exprs, i)) {
      out.push_back(field_sourced(
          session, name, type_named(session, resolver, expr_result_type(*e)), -1, std::nullopt));
      continue;
    }
    const Column* c = source_column(source, name, field);
    // An output column that matches no source column is still described, as varchar without
    // modifier or origin, so that the positions of the later columns hold.
    if (c == nullptr) {
      out.push_back(field_sourced(session, name, wire_type(kVarcharType), -1, std::nullopt));
      continue;
    }
    // The table and column number are passed on just where the catalog column carries them;
    // otherwise the field is described without an origin.
    std::optional<ColumnSource> origin;
    if (c->origin)
      origin = ColumnSource{c->origin->table_oid, static_cast<uint16_t>(c->origin->column_number)};
    out.push_back(
        field_sourced(session, name, type_named(session, resolver, c->type), c->typmod, origin));
  }
  return out;
}

// Gives one cell's value: the expression's result when there is one, else the stored field. An
// empty optional means the row lacks the field, while a stored NULL comes back as a null value.
Result<std::optional<BsonValue>> resolve_cell(const BsonDocument& row, std::string_view field,
                                              const ColumnExpr* expr, const FieldInfo& described,
                                              const morvalen_pgplan::TimeZoneSetting& zone) {
  if (expr != nullptr) {
    morvalen_pgplan::Result<BsonValue> v = [&] {
      // A row expression works on the whole document and ignores `field`; the other kinds get that
      // one field's value.
      if (expr->is<ColumnExpr::Row>()) return morvalen_pgplan::apply_row_expr(*expr, row);
      const BsonValue* input = row.get(field);
      // A missing field enters the expression as a null value, so that the expression still runs
      // and can give a result of its own, as a coalesce does.
      return morvalen_pgplan::apply_column_expr(
          *expr, input ? morvalen_pgplan::whole_value(row, field, *input) : BsonValue(), zone);
    }();
    if (!v) return std::unexpected(PgHandler::err(v.error()));
    return std::optional<BsonValue>(std::move(*v));
  }
  // Timestamps are turned into text here, and the described type picks the function: timestamptz
  // depends on the zone, timestamp does not. When the function gives no text, the stored value is
  // copied as it is.
  std::optional<std::string> text = described.type.oid() == wire_bytes::oid::kTimestamptz
                                        ? timestamptz_text(row, field, zone)
                                        : timestamp_text(row, field);
  if (text) return std::optional<BsonValue>(BsonValue(std::move(*text)));
  const BsonValue* v = row.get(field);
  return v ? std::optional<BsonValue>(*v) : std::nullopt;
}

// Resolves every row in memory, in document order. The first cell that fails ends the work with
// its error, and the rows already resolved are dropped.
Result<std::vector<ResultRow>> resolve_rows(const std::vector<BsonDocument>& docs,
                                            std::span<const FieldInfo> fields,
                                            OutputColumns columns, OutputExprs exprs,
                                            const morvalen_pgplan::TimeZoneSetting& zone) {
  std::vector<ResultRow> rows;
  rows.reserve(docs.size());
  for (const BsonDocument& doc : docs) {
    ResultRow row;
    row.reserve(columns.size());
    // A row gets as many cells as the shorter of `columns` and `fields`, since each cell needs its
    // description to tell timestamptz from other types.
    for (size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
      auto cell = resolve_cell(doc, columns[i].second, expr_at(exprs, i), fields[i], zone);
      if (!cell) return std::unexpected(std::move(cell.error()));
      row.push_back(std::move(*cell));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// What the description of one plain output column is made of: its names,
// and the type, modifier and origin of the source column it shows (none
// when no source column has its name).
struct PlainColumnKey {
  std::string name;
  std::string field;
  bool sourced = false;
  std::string type;
  int32_t typmod = -1;
  std::optional<morvalen_pgcatalog::ColumnOrigin> origin;

  // Whether this key still describes `column` when it now resolves to source column `c`, which may
  // be null. The `sourced` test comes first so that a column that has gained or lost its source
  // differs at once; with no source on either side the two names settle it.
  bool same(const std::pair<std::string, std::string>& column, const Column* c) const {
    if (name != column.first || field != column.second || sourced != (c != nullptr)) return false;
    return c == nullptr || (type == c->type && typmod == c->typmod && origin == c->origin);
  }
};

// The last description a thread made for plain columns of built-in types:
// a statement run again (a prepared one above all) describes the same
// columns of the same table each time, and comparing them costs a small
// part of resolving the types and making the fields again. Columns of user
// types are not kept, as their descriptions follow the catalog.
struct PlainSchemaMemo {
  std::vector<PlainColumnKey> columns;
  // The memo belongs to the thread and not to a session, so the result format and client encoding
  // it was made under are compared too, beside the columns.
  bool binary = false;
  encoding::Kind encoding{};
  // Null while the memo holds nothing usable. Responses share the pointer, so replacing it here
  // leaves the descriptions they hold intact.
  halvern::api::results::Schema schema;
};

// One entry for each thread, so it is read and replaced without a lock.
thread_local PlainSchemaMemo plain_schema_memo;

// The description of `columns` (no expression among them), made again only
// when the memo's differs.
halvern::api::results::Schema plain_schema(PgHandler& session, std::span<const Column> source,
                                           OutputColumns columns) {
  PlainSchemaMemo& memo = plain_schema_memo;
  const bool binary = session.binary_results.load();
  const encoding::Kind enc = session.client_encoding();
  // The size test must precede the loop below, which indexes the memo's columns by the positions
  // of the new ones.
  bool same = memo.schema != nullptr && memo.binary == binary && memo.encoding == enc &&
              memo.columns.size() == columns.size();
  for (size_t i = 0; same && i < columns.size(); ++i)
    same = memo.columns[i].same(columns[i],
                                source_column(source, columns[i].first, columns[i].second));
  if (same) return memo.schema;
  auto schema =
      std::make_shared<const std::vector<FieldInfo>>(row_schema(session, source, columns, {}));
  // The keys are gathered apart and moved into the memo after the loop, so an early return cannot
  // leave new keys beside an old schema.
  std::vector<PlainColumnKey> keys;
  keys.reserve(columns.size());
  for (const auto& column : columns) {
    const Column* c = source_column(source, column.first, column.second);
    if (c != nullptr && !builtin_wire_type(c->type)) {
      // One user type is enough to keep the whole description out. The memo is emptied, the schema
      // just made is still returned, and the next call builds its own whatever its columns are.
      memo.schema = nullptr;
      return schema;
    }
    PlainColumnKey key{column.first, column.second, c != nullptr, {}, -1, std::nullopt};
    if (c != nullptr) {
      key.type = c->type;
      key.typmod = c->typmod;
      key.origin = c->origin;
    }
    keys.push_back(std::move(key));
  }
  // Columns, format, encoding and schema are replaced together, since a later match on the first
  // three hands out the fourth.
  memo.columns = std::move(keys);
  memo.binary = binary;
  memo.encoding = enc;
  memo.schema = schema;
  return schema;
}

// A list holding nothing but empty entries counts as having no expressions, so such a SELECT can
// still use the memo.
bool has_exprs(OutputExprs exprs) {
  return std::any_of(exprs.begin(), exprs.end(), [](const auto& e) { return e.has_value(); });
}

// The shared description and the per-column projection of a SELECT.
std::pair<halvern::api::results::Schema, std::vector<ProjectedColumn>> projection_of(
    PgHandler& session, std::span<const Column> source, OutputColumns columns, OutputExprs exprs) {
  // The memo's keys record no expressions, so a SELECT with even one is described afresh;
  // plain_schema would otherwise match it by names alone.
  auto schema = has_exprs(exprs) ? std::make_shared<const std::vector<FieldInfo>>(
                                       row_schema(session, source, columns, exprs))
                                 : plain_schema(session, source, columns);
  std::vector<ProjectedColumn> projected;
  projected.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    // Without an expression the projected column is just the stored field to read.
    ProjectedColumn col{columns[i].second, std::nullopt};
    if (const ColumnExpr* e = expr_at(exprs, i)) {
      const bool whole_row = e->is<ColumnExpr::Row>();
      // The evaluator holds its own copy of the expression, so it can run after the statement that
      // `exprs` points into is gone. The whole_row flag is given beside it as well, because a row
      // expression expects the entire document as its input, and as_document is called on that
      // input.
      col.expr = ColumnEval{whole_row,
                            [expr = *e, whole_row](const BsonValue& input,
                                                   const morvalen_pgplan::TimeZoneSetting& zone) {
                              if (whole_row)
                                return morvalen_pgplan::apply_row_expr(expr, input.as_document());
                              return morvalen_pgplan::apply_column_expr(expr, input, zone);
                            }};
    }
    projected.push_back(std::move(col));
  }
  return {std::move(schema), std::move(projected)};
}

constexpr std::string_view kSelectTag = "SELECT";

}  // namespace

// Answers a SELECT whose documents are already in memory. The schema and projection are worked out
// first, then everything is handed over by move to projected_rows, which makes the response.
QueryResponse project_rows(PgHandler& session, std::vector<BsonDocument> docs,
                           std::span<const Column> source, OutputColumns columns, OutputExprs exprs,
                           ValueFormat format) {
  auto [schema, projected] = projection_of(session, source, columns, exprs);
  // The zone is copied out before the call because `format` is moved in that same call, and the
  // order in which arguments are evaluated is not fixed.
  morvalen_pgplan::TimeZoneSetting zone = format.zone;
  return projected_rows(std::string(kSelectTag), std::move(schema), std::move(projected),
                        std::move(docs), std::move(zone), std::move(format),
                        session.cursor_capture);
}

// The same as above for documents that come from a source instead of a vector.
QueryResponse project_rows(PgHandler& session, DocSource docs, std::span<const Column> source,
                           OutputColumns columns, OutputExprs exprs, ValueFormat format) {
  auto [schema, projected] = projection_of(session, source, columns, exprs);
  morvalen_pgplan::TimeZoneSetting zone = format.zone;
  return projected_rows(std::string(kSelectTag), std::move(schema), std::move(projected),
                        std::move(docs), std::move(zone), std::move(format),
                        session.cursor_capture);
}

// Runs a statement and gives its rows together with their description. Each branch returns the
// first error it meets, so a caller gets both parts or neither.
Result<DescribedRows> rows_with_schema(PgHandler& session, const Statement& statement) {
  if (const auto* s = std::get_if<Statement::Select>(&statement.value)) {
    auto sel = select_docs(session, *s, 0);
    if (!sel) return std::unexpected(std::move(sel.error()));
    DescribedRows out;
    // The fields must be made before the rows, as resolve_rows reads each column's described type.
    out.fields = row_schema(session, sel->source->columns, s->columns, s->column_exprs);
    auto rows = resolve_rows(sel->docs, out.fields, s->columns, s->column_exprs,
                             session.session_timezone());
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.rows = std::move(*rows);
    return out;
  }
  if (const auto* r = std::get_if<Statement::ConstRows>(&statement.value)) {
    DescribedRows out;
    out.fields = const_rows_fields(session, *r);
    // The statement is const and may be run again, so its values are copied; the computed rows of
    // a ConstSelect below are local and can be moved.
    for (const auto& row : r->rows) out.rows.emplace_back(row.begin(), row.end());
    return out;
  }
  if (const auto* c = std::get_if<Statement::ConstSelect>(&statement.value)) {
    auto rows = const_rows(session, *c);
    if (!rows) return std::unexpected(std::move(rows.error()));
    DescribedRows out;
    out.fields = const_select_fields(session, *c);
    for (auto& row : *rows)
      out.rows.emplace_back(std::make_move_iterator(row.begin()),
                            std::make_move_iterator(row.end()));
    return out;
  }
  if (const auto* a = std::get_if<Statement::Aggregate>(&statement.value)) {
    auto groups = aggregate_groups(session, *a, 0);
    if (!groups) return std::unexpected(std::move(groups.error()));
    auto rows = aggregate_output_rows(*a, *groups);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return DescribedRows{aggregate_schema(session, *a), std::move(*rows)};
  }
  if (const auto* op = std::get_if<Statement::SetOpSelect>(&statement.value))
    return set_op_rows(session, *op);
  return std::unexpected(user_error("0A000", std::string(kSetOperationArm)));
}

// The description alone, for the same statement kinds as rows_with_schema. The two must stay in
// step: a kind added to one needs its branch in the other, and both must build the fields by the
// same function, or the description would not fit the rows.
Result<std::vector<FieldInfo>> statement_schema(PgHandler& session, const Statement& statement) {
  if (const auto* s = std::get_if<Statement::Select>(&statement.value)) {
    // Looking up the source definition is enough here, because row_schema needs its columns and no
    // documents.
    auto source = select_source_def(session, *s);
    if (!source) return std::unexpected(std::move(source.error()));
    return row_schema(session, source->columns, s->columns, s->column_exprs);
  }
  if (const auto* r = std::get_if<Statement::ConstRows>(&statement.value))
    return const_rows_fields(session, *r);
  if (const auto* c = std::get_if<Statement::ConstSelect>(&statement.value))
    return const_select_fields(session, *c);
  if (const auto* a = std::get_if<Statement::Aggregate>(&statement.value))
    return aggregate_schema(session, *a);
  if (const auto* op = std::get_if<Statement::SetOpSelect>(&statement.value))
    return set_op_schema(session, *op);
  return std::unexpected(user_error("0A000", std::string(kSetOperationArm)));
}

}  // namespace morvalen_pgserver
