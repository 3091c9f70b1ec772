// Result row streams: a statement's rows, already computed, turned into
// DataRows one per poll. Six streams: set-operation rows, constant rows,
// planner-computed rows, aggregate rows, projected rows (SELECT over a
// relation, RETURNING) and SHOW.
//
// Every row is encoded into its own buffer; the first value that cannot be
// written ends the row, and its error takes the row's place. The streams
// never count rows: the response's flag asks the protocol layer to append
// the number it sent to the tag.
//
// Thread safety: a stream is polled by its session's task only; the
// row-capture slot it may append to is shared and taken under its lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/api/response.h"
#include "halvern/api/results.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/tzsetting.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/value_text.h"

namespace morvalen_pgserver {

using halvern::api::results::QueryResponse;
using halvern::api::results::RowStream;

// Rows encoded before the statement returned, handed out in order.
class EncodedRows final : public RowStream {
 public:
  using DataRow = halvern::messages::data::DataRow;
  explicit EncodedRows(std::vector<DataRow> rows) : rows_(std::move(rows)) {}
  std::optional<halvern::Result<DataRow>> next() override {
    if (next_ == rows_.size()) return std::nullopt;
    return halvern::Result<DataRow>(std::move(rows_[next_++]));
  }

 private:
  std::vector<DataRow> rows_;
  size_t next_ = 0;
};

// The fields of an encoded row, in order: each one's bytes, or none for
// NULL.
std::vector<std::optional<std::string_view>> row_fields(
    const halvern::messages::data::DataRow& row);

using OptionalValues = std::vector<std::optional<morvalen_core::BsonValue>>;
using Values = std::vector<morvalen_core::BsonValue>;

// UNION, INTERSECT, EXCEPT: an absent value is NULL.
QueryResponse set_operation_rows(halvern::api::results::Schema schema,
                                 std::vector<OptionalValues> rows, ValueFormat format);
// SELECT without FROM, and rows the planner already computed: every value
// present (a BSON Null is NULL).
QueryResponse constant_rows(halvern::api::results::Schema schema, std::vector<Values> rows,
                            ValueFormat format);

// One output column of an aggregate SELECT: a group-key value, an
// aggregate result or an output expression, by position.
struct AggregateOutput {
  enum class Kind : uint8_t { GroupKey, Aggregate, Expression };
  Kind kind = Kind::GroupKey;
  size_t position = 0;
  // For an aggregate whose text values are shown blank-padded to this many
  // characters (min and max of a character(n) column); 0 for none.
  size_t pad_to = 0;
};
// One group: its key values (absent: NULL) and its aggregate results.
struct GroupRow {
  OptionalValues keys;
  Values aggregates;
};
// The value of output expression `position` over a group, or the error
// that fails the statement.
using AggregateExprEval = std::function<halvern::Result<morvalen_core::BsonValue>(
    size_t position, const GroupRow& group)>;

QueryResponse aggregate_rows(halvern::api::results::Schema schema,
                             std::vector<AggregateOutput> outputs, std::vector<GroupRow> groups,
                             AggregateExprEval eval, ValueFormat format);

// The per-row expression of a projected column: over the whole row
// document, or over the column's value (a BSON Null when the row lacks it),
// with the session time zone of the statement.
struct ColumnEval {
  bool whole_row = false;
  std::function<morvalen_pgplan::Result<morvalen_core::BsonValue>(
      const morvalen_core::BsonValue& input, const morvalen_pgplan::TimeZoneSetting& zone)>
      eval;
};
struct ProjectedColumn {
  std::string name;
  std::optional<ColumnEval> expr;
};
using CaptureSlot = std::shared_ptr<PgHandler::Guarded<std::optional<CapturedRows>>>;

// SELECT over a relation or join, and RETURNING ("SELECT", "INSERT 0",
// "UPDATE", "DELETE"). Rows are captured into `capture` when it held a
// list as the stream was made.
QueryResponse projected_rows(std::string tag, halvern::api::results::Schema schema,
                             std::vector<ProjectedColumn> columns,
                             std::vector<morvalen_core::BsonDocument> rows,
                             morvalen_pgplan::TimeZoneSetting expr_zone, ValueFormat format,
                             const CaptureSlot& capture);

// Documents produced one at a time as the rows are pulled: the next one,
// nothing after the last, or the error that ends the rows.
using DocSource = std::function<std::optional<halvern::Result<morvalen_core::BsonDocument>>()>;
// As projected_rows, over documents made as they are pulled.
QueryResponse projected_rows(std::string tag, halvern::api::results::Schema schema,
                             std::vector<ProjectedColumn> columns, DocSource docs,
                             morvalen_pgplan::TimeZoneSetting expr_zone, ValueFormat format,
                             const CaptureSlot& capture);

// SHOW: the setting's text as the one field, never converted.
QueryResponse show_rows(halvern::api::results::Schema schema, std::string value);

}  // namespace morvalen_pgserver
