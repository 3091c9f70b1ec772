// Result columns of a query over documents: what each output column is
// called and typed, what value it has for one row, and the response that
// streams a plain SELECT's rows to the client.
//
// Thread safety: the session's catalog and settings are read under their
// own locks; the row stream owns everything it reads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvern/api/response.h"
#include "halvern/api/results.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/value_text.h"

namespace morvalen_pgserver {

// (output name, source field), as the plan lists its output columns.
using OutputColumns = std::span<const std::pair<std::string, std::string>>;
// Each output column's optional expression, by position; the list may be
// shorter than the columns.
using OutputExprs = std::span<const std::optional<morvalen_pgplan::ColumnExpr>>;

// One result row: a value per column, absent for NULL.
using ResultRow = OptionalValues;
// A nested query's result: its column descriptions and its rows.
struct DescribedRows {
  std::vector<halvern::api::results::FieldInfo> fields;
  std::vector<ResultRow> rows;
};

// The planner type name of an expression's result ("text" when it carries
// none).
std::string expr_result_type(const morvalen_pgplan::ColumnExpr& expr);

// One description per output column: an expression's result type, else the
// source column found by stored field, then by name, then by output name
// (its type, modifier and origin), else varchar. Never fails.
std::vector<halvern::api::results::FieldInfo> row_schema(
    PgHandler& session, std::span<const morvalen_pgcatalog::Column> source, OutputColumns columns,
    OutputExprs exprs);

// One output column's value for one row: the expression's result (always
// a value), else a timestamp as its text, else a copy of the stored field
// (nothing when the row lacks it). Fails only when the expression does.
halvern::Result<std::optional<morvalen_core::BsonValue>> resolve_cell(
    const morvalen_core::BsonDocument& row, std::string_view field,
    const morvalen_pgplan::ColumnExpr* expr, const halvern::api::results::FieldInfo& described,
    const morvalen_pgplan::TimeZoneSetting& zone);

// Every row's cells, column by column; the first failing cell ends it.
halvern::Result<std::vector<ResultRow>> resolve_rows(
    const std::vector<morvalen_core::BsonDocument>& docs,
    std::span<const halvern::api::results::FieldInfo> fields, OutputColumns columns,
    OutputExprs exprs, const morvalen_pgplan::TimeZoneSetting& zone);

// The response of a plain SELECT: tag "SELECT" with the row count, the
// description from row_schema, and a stream that projects each document
// when the protocol layer pulls it, capturing rows while DECLARE CURSOR
// asks for them.
QueryResponse project_rows(PgHandler& session, std::vector<morvalen_core::BsonDocument> docs,
                           std::span<const morvalen_pgcatalog::Column> source,
                           OutputColumns columns, OutputExprs exprs, ValueFormat format);

// The same over documents made as the rows are pulled.
QueryResponse project_rows(PgHandler& session, DocSource docs,
                           std::span<const morvalen_pgcatalog::Column> source,
                           OutputColumns columns, OutputExprs exprs, ValueFormat format);

// A nested query's descriptions and rows (one arm of a set operation).
halvern::Result<DescribedRows> rows_with_schema(PgHandler& session,
                                                const morvalen_pgplan::Statement& statement);

// The result columns a query's rows have, read off its plan and the
// catalog without reading a row or evaluating a value: the columns that
// executing it describes. For the kinds rows_with_schema takes, with its
// refusal of the others.
halvern::Result<std::vector<halvern::api::results::FieldInfo>> statement_schema(
    PgHandler& session, const morvalen_pgplan::Statement& statement);

}  // namespace morvalen_pgserver
