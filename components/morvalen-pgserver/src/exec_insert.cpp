// INSERT execution: the rows are completed (sequences, then defaults),
// checked (NOT NULL and CHECK, wide numeric keys) and written with one
// ordered batch; the answer is the count or the RETURNING rows, which are
// the documents as completed here, not read back.
#include "column_defaults.h"
#include "executor_internal.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/row_build.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"
#include "row_checks.h"
#include "sequences.h"
#include "unique_violations.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;
namespace numeric = morvalen_pgplan::numeric;

constexpr std::string_view kInsertTag = "INSERT";
// The oid 0 is part of this text, matching the with_oid(0) that the path without RETURNING sets on
// its tag.
constexpr std::string_view kReturningTag = "INSERT 0";
constexpr std::string_view kCheckPrimaryKey = "could not check the primary key";
constexpr std::string_view kInsert = "could not insert";
constexpr std::string_view kRowsNotSupported = "reading rows from this statement";
constexpr std::string_view kTextType = "text";
constexpr int32_t kDuplicateKeyCode = 11000;

using Rows = std::vector<std::vector<std::optional<BsonValue>>>;

// The result rows of a source query, in result-column order; absent is NULL.
halvern::Result<Rows> query_rows(const St& source) {
  // Only rows the planner already computed can feed an INSERT; a source of any other kind is
  // refused here, before anything is written.
  if (const auto* c = std::get_if<St::ConstRows>(&source.value)) {
    Rows out;
    out.reserve(c->rows.size());
    for (const auto& row : c->rows) {
      std::vector<std::optional<BsonValue>> values;
      values.reserve(row.size());
      for (const auto& v : row) values.emplace_back(v);
      out.push_back(std::move(values));
    }
    return out;
  }
  return std::unexpected(not_supported_yet(kRowsNotSupported));
}

// A document counts as a number only when it carries the numeric field, so other document values
// are not mistaken for wide keys.
bool wide_numeric(const BsonValue& v) {
  return v.is_document() && v.as_document().contains(numeric::kNumericField);
}

halvern::HalvernError duplicate_primary_key(const TableDef& def, const BsonValue& key) {
  // Takes the shape of a write failure reported by the store, so write_error words a duplicate
  // found here through the same path as one found at the insert.
  BsonDocument failure{{"code", kDuplicateKeyCode},
                       {"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
                       {"keyValue", BsonDocument{{"_id", key}}}};
  return write_error(def.table, def, failure);
}

// Numeric keys too wide for Decimal128 are documents, which the store's
// unique `_id` cannot compare by value: equal numbers written with
// different scales must still collide, within the batch and with stored
// rows.
halvern::Result<void> check_numeric_keys(PgHandler& session, const TableDef& def,
                                         const std::vector<BsonDocument>& rows) {
  const morvalen_pgcatalog::Column* key = nullptr;
  for (const auto& c : def.columns)
    if (c.pk) {
      key = &c;
      break;
    }
  // Without a primary key, or with one of another type, there is nothing to compare and the store
  // is not queried.
  if (key == nullptr || (key->type != "numeric" && key->type != "decimal")) return {};
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    const BsonValue* v = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    // Missing keys and values that are not numbers, NULL included, are passed over and left to the
    // other checks and the write.
    if (v == nullptr || !(v->is_decimal() || wide_numeric(*v))) continue;
    const bool wide = wide_numeric(*v);
    std::string text = numeric::numeric_text(*v).value_or("");
    bool duplicate = false;
    bool equal_seen = false;
    // Compared by value rather than looked up as text: 1.0 and 1.00 are different strings but the
    // same key. The scan is linear, so the cost grows with the square of the batch's numeric keys.
    for (const auto& s : seen)
      if (numeric::compare_decimal_text(text, s) == std::strong_ordering::equal) {
        equal_seen = true;
        break;
      }
    if (equal_seen) {
      // Decimal128 keys meet the store's own duplicate check at the write.
      duplicate = wide;
    } else if (wide) {
      auto filter = numeric::numeric_filter(morvalen_pgcatalog::kPrimaryKeyField, "$eq", *v);
      if (!filter) continue;
      // Only a wide key with no equal earlier in the batch costs a query, one per such key.
      auto found = session.storage().find_matching(session.current_database(), def.table, *filter);
      if (!found)
        return std::unexpected(PgHandler::storage_err(kCheckPrimaryKey, std::move(found.error())));
      duplicate = !found->empty();
    }
    // Decimal128 keys are remembered too, so a later wide key can collide with them: after a
    // Decimal128 1.5, a wide 1.5 written with many trailing zeros compares equal and is refused.
    seen.push_back(std::move(text));
    if (duplicate) return std::unexpected(duplicate_primary_key(def, *v));
  }
  return {};
}

// The planner's result type of a per-row expression; text when it gives
// none.
std::string expression_type(const morvalen_pgplan::ColumnExpr& e) {
  using morvalen_pgplan::ColumnExpr;
  // In a chain of casts the last one decides: int4 then text gives text. An empty chain falls
  // through to the text default.
  if (const auto* c = std::get_if<ColumnExpr::Cast>(&e.value); c && !c->casts.empty())
    return c->casts.back();
  if (const auto* c = std::get_if<ColumnExpr::ScalarCall>(&e.value)) return c->result_type;
  if (const auto* c = std::get_if<ColumnExpr::Const>(&e.value)) return c->type;
  if (const auto* c = std::get_if<ColumnExpr::Row>(&e.value)) return c->result_type;
  return std::string(kTextType);
}

WireType wire_type_of(PgHandler& session, std::string_view type) {
  // The session's user-defined types are asked first; the built-in mapping answers only for names
  // they do not resolve.
  if (auto user = session.type_resolver().user_wire_type(type)) return *user;
  return wire_type(type);
}

ColumnEval column_eval(morvalen_pgplan::ColumnExpr expr) {
  // Read before the lambda's capture moves expr away; the lambda keeps its own copy of the flag.
  const bool whole_row = expr.is<morvalen_pgplan::ColumnExpr::Row>();
  ColumnEval eval;
  eval.whole_row = whole_row;
  eval.eval =
      [expr = std::move(expr), whole_row](
          const BsonValue& input,
          const morvalen_pgplan::TimeZoneSetting& zone) -> morvalen_pgplan::Result<BsonValue> {
    // A whole-row expression needs the complete document as its input, so the caller must honour
    // eval.whole_row; the other kinds get a single value and the time zone.
    if (whole_row) return morvalen_pgplan::apply_row_expr(expr, input.as_document());
    return morvalen_pgplan::apply_column_expr(expr, input, zone);
  };
  return eval;
}

// The RETURNING rows over the completed documents.
halvern::api::results::QueryResponse returning_rows(ExecContext& cx, const TableDef& def,
                                                    morvalen_pgplan::ReturningList returning,
                                                    std::vector<BsonDocument> rows) {
  // Each pass of the loop adds exactly one entry to fields and one to columns, so the description
  // and the value of a result column share an index.
  auto fields = std::make_shared<std::vector<halvern::api::results::FieldInfo>>();
  std::vector<ProjectedColumn> columns;
  for (size_t i = 0; i < returning.columns.size(); ++i) {
    auto& [name, field] = returning.columns[i];
    // exprs may be shorter than columns; a column past its end, or with an empty entry, is read
    // straight from its stored field.
    std::optional<morvalen_pgplan::ColumnExpr> expr =
        i < returning.exprs.size() ? std::move(returning.exprs[i]) : std::nullopt;
    if (expr) {
      // A computed column has no type modifier (-1) and no source table to report.
      fields->push_back(field_sourced(
          cx.session, name, wire_type_of(cx.session, expression_type(*expr)), -1, std::nullopt));
      columns.push_back({field, column_eval(std::move(*expr))});
      continue;
    }
    const morvalen_pgcatalog::Column* column = nullptr;
    // Matched by stored field, not by column name, because the primary key is stored as `_id`
    // whatever the column is called.
    for (const auto& c : def.columns)
      if (def.field_of(c.name) == field) {
        column = &c;
        break;
      }
    std::optional<ColumnSource> source;
    if (column != nullptr && column->origin)
      source = ColumnSource{column->origin->table_oid,
                            static_cast<uint16_t>(column->origin->column_number)};
    // A field that matches no column of the definition is described as text with modifier -1.
    fields->push_back(field_sourced(
        cx.session, name, wire_type_of(cx.session, column ? column->type : std::string(kTextType)),
        column ? column->typmod : -1, source));
    columns.push_back({field, std::nullopt});
  }
  return projected_rows(std::string(kReturningTag), std::move(fields), std::move(columns),
                        std::move(rows), cx.format.zone, cx.format, nullptr);
}

}  // namespace

// Everything that can refuse a row runs over the whole batch before the single write: if the third
// row breaks a CHECK, the first two are not stored either.
ExecResult branch(ExecContext& cx, St::Insert&& s) {
  PgHandler& session = cx.session;
  auto def = session.lookup(s.table);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(s.table)));

  // Source rows go through insert_row and join s.rows, so from here on they are completed and
  // checked like rows given directly.
  if (s.source) {
    auto result = query_rows(**s.source);
    if (!result) return std::unexpected(std::move(result.error()));
    s.rows.reserve(s.rows.size() + result->size());
    for (auto& row : *result) {
      std::vector<BsonValue> values;
      values.reserve(row.size());
      // An absent value becomes an explicit null; the field is then present, and a column default
      // will not replace it.
      for (auto& v : row) values.push_back(v ? std::move(*v) : BsonValue());
      auto doc =
          morvalen_pgplan::insert_row(*def, s.columns, s.explicit_columns, std::move(values));
      if (!doc) return std::unexpected(PgHandler::err(doc.error()));
      s.rows.push_back(std::move(*doc));
    }
  }

  if (auto ok = apply_serial_defaults(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));
  // Defaults fill only fields still absent, so numbers the sequences have just supplied stay.
  apply_column_defaults(*def, s.rows);
  for (const auto& row : s.rows)
    if (auto ok = check_row_constraints(*def, row); !ok)
      return std::unexpected(std::move(ok.error()));
  // Has to follow the defaults, since a primary key may itself be filled by one.
  if (auto ok = check_numeric_keys(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));

  // The rows are encoded into separate buffers because RETURNING still needs the documents after
  // the write.
  std::vector<std::string> encoded;
  encoded.reserve(s.rows.size());
  for (const auto& row : s.rows) encoded.push_back(morvalen_core::encode_document(row));
  auto put =
      session.storage().insert(session.current_database(), s.table, std::move(encoded), true);
  if (!put) return std::unexpected(PgHandler::storage_err(kInsert, std::move(put.error())));
  // The call can succeed and still report rows the store rejected; the first of these becomes the
  // statement's error.
  if (!put->second.empty()) return std::unexpected(write_error(s.table, *def, put->second.front()));

  if (!s.returning)
    return completed(
        halvern::api::results::Tag(std::string(kInsertTag)).with_oid(0).with_rows(put->first));
  return rows_response(returning_rows(cx, *def, std::move(*s.returning), std::move(s.rows)));
}

}  // namespace morvalen_pgserver::exec
