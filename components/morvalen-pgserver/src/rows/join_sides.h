// One side of a join: its rows, how its columns become fields, the
// identity its join keys match by, and the filters over a single side,
// judged over decoded documents and over rows still as the store holds
// them. Shared by the join's cursor and the reading of its sides.
//
// Thread safety: runs on the statement's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/statement.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver::join_sides {

using halvern::Result;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::JoinPred;
using morvalen_pgplan::JoinPredOp;

inline constexpr std::string_view kCouldNotDecodeRow = "could not decode a row";

// One side of the join: its rows and how its columns become fields.
struct Side {
  std::vector<BsonDocument> owned;
  const std::vector<BsonDocument>* given = nullptr;  // else `owned`
  std::optional<morvalen_pgcatalog::TableDef> def;   // a named relation's
  std::vector<std::string> derived_columns;          // a derived table's

  const std::vector<BsonDocument>& rows() const { return given ? *given : owned; }
  bool has_column(std::string_view column) const {
    if (def) return def->field_of(column).has_value();
    return std::find(derived_columns.begin(), derived_columns.end(), column) !=
           derived_columns.end();
  }
  Result<std::string> field(std::string_view column) const {
    if (!def) return std::string(column);
    if (auto f = def->field_of(column)) return std::move(*f);
    return std::unexpected(
        PgHandler::err(morvalen_pgplan::Error::undefined_column(std::string(column))));
  }
};

// Single-side filters, each resolved before any row is looked at.
struct SideFilter {
  const JoinPred* pred;
  std::string field;
  std::optional<BsonValue> constant;  // a quoted literal read as the column's type
  // An enum column compares by label position.
  std::optional<morvalen_pgplan::EnumOrder> labels;
  // An integer constant compared with <, <=, =, >= or > and no enum
  // order: a stored integer is then judged by integer_kept alone.
  std::optional<int64_t> integer;
  const morvalen_pgplan::EnumOrder* order() const { return labels ? &*labels : nullptr; }
};

// The field's value, none when it is NULL or missing or there is no row.
inline const BsonValue* non_null(const BsonDocument* doc, const std::string& field) {
  if (doc == nullptr) return nullptr;
  const BsonValue* v = doc->get(field);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Whether `v op c` holds for one of the integer comparisons.
inline bool integer_passes(JoinPredOp op, int64_t v, int64_t c) {
  switch (op) {
    case JoinPredOp::Eq:
      return v == c;
    case JoinPredOp::Gt:
      return v > c;
    case JoinPredOp::Gte:
      return v >= c;
    case JoinPredOp::Lt:
      return v < c;
    case JoinPredOp::Lte:
      return v <= c;
    default:
      return false;
  }
}

// The value of a stored element, a failure to decode it as the row's.
inline Result<BsonValue> stored_value(const morvalen_core::RawElement& e) {
  auto v = e.to_value();
  if (!v) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, std::move(v.error())));
  return std::move(*v);
}

// One side's rows, those `given` when given, else a derived table's
// computed or a named relation's read whole; a named relation is looked up
// again as the statement runs.
Result<Side> read_side(PgHandler& session, const std::string& table,
                       const std::optional<morvalen_pgplan::StatementBox>& query,
                       const std::vector<BsonDocument>* given);

// The declared type of a side's column, empty when unknown.
std::string column_type(const Side& side, std::string_view column);

// The join identity of a row's key value: a timestamp with its
// sub-millisecond companion, and a date cast to `date_as` (the other
// side's timestamp type) so that it meets the timestamps of its midnight.
void append_row_key(std::string& out, const BsonDocument& row, const std::string& field,
                    const BsonValue& v, const std::string& date_as);

// A quoted literal has no type of its own: compared with a column of a
// table it reads as the column's declared type (t.a > '3' compares numbers,
// t.d = '2024-1-1' dates); text that is no value of that type is an error.
Result<std::optional<BsonValue>> typed_constant(const Side& side, const JoinPred& p);

// Whether the predicate keeps a row whose column value is `v` (null for
// NULL or missing). `typed` is the constant already read as the column's
// type; without it a quoted literal beside a number or boolean of a
// derived table reads as the kind of the value it meets.
bool keeps(const JoinPred& p, const BsonValue* v, const std::optional<BsonValue>& typed,
           const morvalen_pgplan::EnumOrder* labels);

// Whether the predicate keeps `row`: a timestamp is compared with its
// sub-millisecond part.
bool row_kept(const JoinPred& p, const BsonDocument* row, const std::string& field,
              const std::optional<BsonValue>& typed, const morvalen_pgplan::EnumOrder* labels);

// raw_kept with the column's element (its first, none when absent)
// already found in `raw`.
Result<bool> element_kept(const JoinPred& p, const morvalen_core::RawDocument& raw,
                          const std::optional<morvalen_core::RawElement>& found,
                          const std::string& field, const std::optional<BsonValue>& typed,
                          const morvalen_pgplan::EnumOrder* labels);

// Whether a stored row, still encoded, passes the predicate: the same
// test as row_kept, reading only the column's field and its companion, so
// that a row the filters drop is never decoded whole.
Result<bool> raw_kept(const JoinPred& p, const morvalen_core::RawDocument& raw,
                      const std::string& field, const std::optional<BsonValue>& typed,
                      const morvalen_pgplan::EnumOrder* labels);

// The integer constant that integer_kept compares a stored integer with,
// when it answers for every stored integer.
std::optional<int64_t> integer_constant(const JoinPred& p, const std::optional<BsonValue>& typed,
                                        const std::optional<morvalen_pgplan::EnumOrder>& labels);

// append_row_key over a stored row still encoded: false when the row's
// key is NULL or missing (it meets no row).
Result<bool> append_raw_key(std::string& out, const morvalen_core::RawDocument& raw,
                            const std::string& field, const std::string& date_as);

}  // namespace morvalen_pgserver::join_sides
