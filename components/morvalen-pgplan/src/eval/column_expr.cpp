// Per-row evaluation of ColumnExpr values.
#include "morvalen_pgplan/column_expr.h"

#include <pg_query/pg_query.pb-c.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/fold.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/regexp_replace.h"
#include "morvalen_pgplan/row_fields.h"
#include "morvalen_pgplan/scalar.h"
#include "morvalen_pgplan/stored_row.h"
#include "parse/planner_walk.h"
#include "typed_result.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// One level of evaluation's reusable cells: the argument or parameter
// values and the row declaration last built. A nested evaluation on the
// same thread takes the next level, so it never disturbs the outer one.
struct Frame {
  std::vector<BsonValue> values;
  ParamTypes declared;
};

thread_local std::deque<Frame> frames;
thread_local size_t depth = 0;

class FrameLease {
 public:
  FrameLease() {
    if (frames.size() <= depth) frames.emplace_back();
    frame_ = &frames[depth++];
  }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  ~FrameLease() { --depth; }
  Frame& operator*() const { return *frame_; }
  Frame* operator->() const { return frame_; }

 private:
  Frame* frame_;
};

bool declaration_current(const ParamTypes& declared, size_t params,
                         std::span<const ColumnExpr::Binding> bindings) {
  if (declared.size() != params + bindings.size()) return false;
  for (size_t i = 0; i < params; ++i) {
    const std::optional<std::string>* before =
        i < PLAN_PARAM_TYPES.size() ? &PLAN_PARAM_TYPES[i] : nullptr;
    if (before == nullptr ? declared[i].has_value() : declared[i] != *before) return false;
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (declared[params + i] != bindings[i].type) return false;
  }
  return true;
}

// Declares the row fields as declare_row_fields does, for the lifetime of
// the scope: the frame keeps the declaration it built, so from the second
// row of a statement on, declaring is a comparison and two swaps.
class RowDeclaration {
 public:
  RowDeclaration(ParamTypes& cached, size_t params, std::span<const ColumnExpr::Binding> bindings)
      : cached_(cached) {
    if (!declaration_current(cached_, params, bindings)) {
      // Builds the declaration and leaves the previous one in place.
      ParamTypes previous = declare_row_fields(params, bindings);
      cached_ = std::exchange(PLAN_PARAM_TYPES, std::move(previous));
    }
    std::swap(PLAN_PARAM_TYPES, cached_);
  }
  RowDeclaration(const RowDeclaration&) = delete;
  RowDeclaration& operator=(const RowDeclaration&) = delete;
  ~RowDeclaration() { std::swap(PLAN_PARAM_TYPES, cached_); }

 private:
  ParamTypes& cached_;
};

// The row expression with binding i reading field_value(i) (a pointer,
// null for a missing field).
template <typename FieldValue, typename Complete>
Result<BsonValue> evaluate_row(const ColumnExpr::Row& row, FieldValue field_value,
                               Complete complete) {
  FrameLease frame;
  std::vector<BsonValue>& values = frame->values;
  const size_t params = row.params.size();
  // Assigning over the previous row's values reuses their storage.
  values.resize(params + row.bindings.size());
  for (size_t i = 0; i < params; ++i) values[i] = row.params[i];
  static const BsonValue kNull;
  for (size_t i = 0; i < row.bindings.size(); ++i) {
    const BsonValue* v = field_value(i);
    values[params + i] = v != nullptr ? *v : kNull;
    complete(i, values[params + i]);
  }
  RowDeclaration declared(frame->declared, params, row.bindings);
  return const_value(row.node.get(), values);
}

constexpr std::string_view kIntegerOutOfRange = "integer out of range";
constexpr std::string_view kInt4 = "int4";

// The value of an operand of int4_sum: an integer literal, or a parameter
// or row field of static type int4 that holds an int32. Nothing for any
// other operand, which the general evaluation then types and reads.
template <typename FieldValue>
std::optional<int32_t> int4_operand(const PgQuery__Node& node, const ColumnExpr::Row& row,
                                    FieldValue& field_value) {
  if (node.node_case == PG_QUERY__NODE__NODE_A_CONST) {
    const PgQuery__AConst& c = *node.a_const;
    if (c.isnull || c.val_case != PG_QUERY__A__CONST__VAL_IVAL || c.ival == nullptr)
      return std::nullopt;
    return c.ival->ival;
  }
  if (node.node_case != PG_QUERY__NODE__NODE_PARAM_REF || node.param_ref->number < 1)
    return std::nullopt;
  const auto slot = static_cast<size_t>(node.param_ref->number - 1);
  const size_t params = row.params.size();
  const BsonValue* value = nullptr;
  if (slot < params) {
    // The statement's own parameter is typed by its declaration, when it
    // has one, as the row's declaration would type it.
    if (slot < PLAN_PARAM_TYPES.size() && PLAN_PARAM_TYPES[slot] &&
        *PLAN_PARAM_TYPES[slot] != kInt4)
      return std::nullopt;
    value = &row.params[slot];
  } else if (slot - params < row.bindings.size()) {
    if (row.bindings[slot - params].type != kInt4) return std::nullopt;
    value = field_value(slot - params);
  }
  if (value == nullptr || !value->is_int32()) return std::nullopt;
  return value->as_int32();
}

// `x + y` and `x - y` over two int4 operands, as SET abalance = abalance +
// $1 has it once per row: the sum in 64 bits, an int4 result, "integer out
// of range" past it, which is what folding the node gives for such
// operands, without binding every row field and typing the operands first.
// Nothing when the expression has another shape or an operand is of
// another type or NULL.
template <typename FieldValue>
std::optional<Result<BsonValue>> int4_sum(const ColumnExpr::Row& row, FieldValue field_value) {
  const PgQuery__Node* node = row.node.get();
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_A_EXPR) return std::nullopt;
  const PgQuery__AExpr& e = *node->a_expr;
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || e.n_name != 1 || e.lexpr == nullptr ||
      e.rexpr == nullptr)
    return std::nullopt;
  const char* op = walk::string_of(e.name[0]);
  if (op == nullptr || (op[0] != '+' && op[0] != '-') || op[1] != '\0') return std::nullopt;
  const std::optional<int32_t> l = int4_operand(*e.lexpr, row, field_value);
  if (!l) return std::nullopt;
  const std::optional<int32_t> r = int4_operand(*e.rexpr, row, field_value);
  if (!r) return std::nullopt;
  const int64_t out = op[0] == '+' ? int64_t{*l} + *r : int64_t{*l} - *r;
  if (out < INT32_MIN || out > INT32_MAX)
    return Result<BsonValue>(
        std::unexpected(Error::numeric_out_of_range(std::string(kIntegerOutOfRange))));
  return Result<BsonValue>(BsonValue(static_cast<int32_t>(out)));
}

// The argument list of a scalar call: absent entries are the input.
Result<BsonValue> apply_call(const ColumnExpr::ScalarCall& call, const BsonValue& input) {
  const bool regexp = call.function == "regexp_replace";
  if (!regexp && !scalar::is_scalar(call.function)) {
    return std::unexpected(Error::unsupported("function " + call.function + "()"));
  }
  FrameLease frame;
  std::vector<BsonValue>& values = frame->values;
  values.resize(call.args.size());
  for (size_t i = 0; i < call.args.size(); ++i) {
    values[i] = call.args[i] ? *call.args[i] : input;
  }
  if (regexp) return regexp_replace(values);
  return scalar::eval(call.function, values);
}

bool is_instant(const BsonValue& v) {
  if (v.get_if<morvalen_core::BsonDateTime>() != nullptr) return true;
  const BsonDocument* d = v.get_if<BsonDocument>();
  return d != nullptr && d->contains("__subms_d");
}

std::optional<std::string> zoned_date_text(const BsonValue& value, const TimeZoneSetting& zone) {
  auto date = zoned_date_of(value, zone);
  if (!date) return std::nullopt;
  return date->as_string();
}

Result<BsonValue> apply_casts(const ColumnExpr::Cast& chain, BsonValue value,
                              const TimeZoneSetting& zone) {
  bool after_timestamptz = chain.source_type && (*chain.source_type == "timestamptz" ||
                                                 *chain.source_type == "timestamp with time zone");
  std::string_view source = chain.source_type ? std::string_view(*chain.source_type) : "";
  for (size_t at = 0; at < chain.casts.size(); ++at) {
    const std::string& target = chain.casts[at];
    const int32_t typmod = at < chain.typmods.size() ? chain.typmods[at] : -1;
    if (target == "text") {
      if (auto shown = range::zoned_range_text(source, value, zone)) {
        if (!*shown) return std::unexpected(std::move(shown->error()));
        value = BsonValue(std::move(**shown));
        source = target;
        after_timestamptz = false;
        continue;
      }
    }
    source = target;
    // A timestamptz shown as text reads as the instant in the session's
    // zone, with its offset.
    std::optional<std::string> text;
    if (after_timestamptz && target == "text") text = timestamptz_value_text(value, zone);
    // Its date is the date on the session zone's calendar.
    if (after_timestamptz && target == "date") text = zoned_date_text(value, zone);
    std::optional<BsonValue> wall_clock;
    if (after_timestamptz && (target == "timestamp" || target == "timestamp without time zone"))
      wall_clock = zoned_timestamp_of(value, zone);
    if (after_timestamptz && target == "timestamptz" && is_instant(value)) {
      // Already an instant: read again as a wall clock it would move.
    } else if (wall_clock) {
      value = std::move(*wall_clock);
    } else if (text) {
      value = BsonValue(std::move(*text));
    } else {
      auto cast = cast_value_with_tz(std::move(value), target, zone);
      if (!cast) return cast;
      value = std::move(*cast);
    }
    if (typmod >= 0) {
      auto fitted = apply_cast_typmod(std::move(value), target, typmod);
      if (!fitted) return fitted;
      value = std::move(*fitted);
    }
    after_timestamptz = target == "timestamptz";
  }
  return value;
}

}  // namespace

Result<BsonValue> apply_column_expr(const ColumnExpr& expr, BsonValue input,
                                    const TimeZoneSetting& zone) {
  if (const auto* chain = std::get_if<ColumnExpr::Cast>(&expr.value)) {
    return apply_casts(*chain, std::move(input), zone);
  }
  if (const auto* call = std::get_if<ColumnExpr::ScalarCall>(&expr.value)) {
    return apply_call(*call, input);
  }
  if (const auto* coalesce = std::get_if<ColumnExpr::Coalesce>(&expr.value)) {
    for (const std::optional<BsonValue>& arg : coalesce->args) {
      const BsonValue& v = arg ? *arg : input;
      if (!v.is_null()) return v;
    }
    return BsonValue();
  }
  if (const auto* constant = std::get_if<ColumnExpr::Const>(&expr.value)) {
    return constant->value;
  }
  // The input stands as the row's only field, under the first binding's
  // stored name; every binding of that name reads it, the others NULL.
  const auto& row = std::get<ColumnExpr::Row>(expr.value);
  auto value = evaluate_row(
      row,
      [&](size_t i) -> const BsonValue* {
        return row.bindings[i].field == row.bindings[0].field ? &input : nullptr;
      },
      [](size_t, BsonValue&) {});
  if (!value) return value;
  return typed_result(row.result_type, std::move(*value));
}

Result<BsonValue> apply_row_expr(const ColumnExpr& expr, const BsonDocument& row_document) {
  const auto* row = std::get_if<ColumnExpr::Row>(&expr.value);
  if (row == nullptr) return std::unexpected(Error::unsupported(std::string(kNotARowExpression)));
  if (auto sum =
          int4_sum(*row, [&](size_t i) { return row_document.get(row->bindings[i].field); })) {
    if (!*sum) return std::move(*sum);
    return typed_result(row->result_type, std::move(**sum));
  }
  // A stored timestamp keeps its sub-millisecond digits in a companion
  // field; the expression sees the whole instant.
  auto value = evaluate_row(
      *row, [&](size_t i) { return row_document.get(row->bindings[i].field); },
      [&](size_t i, BsonValue& value) {
        if (auto whole = with_companion(row_document, row->bindings[i].field, value)) {
          value = std::move(*whole);
        }
      });
  if (!value) return value;
  return typed_result(row->result_type, std::move(*value));
}

Result<bool> row_filter_keeps(const ColumnExpr& filter, const BsonDocument& row) {
  auto value = apply_row_expr(filter, row);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->is_bool() && value->as_bool();
}

BsonValue typed_result(std::string_view type, BsonValue value) {
  if (type == "text") {
    // A date-time, interval or array that an expression typed text gives
    // (COALESCE or GREATEST over such columns) goes on as its text form:
    // text results show that form, and binary results can then send it.
    if (!is_instant(value) && !value.is_array() && !Interval::from_bson(value)) return value;
    auto text = cast_value(value, "text");
    return text ? std::move(*text) : std::move(value);
  }
  if (type != "timestamptz" || !value.is_string()) return value;
  const std::optional<int64_t> micros = instant_micros(value);
  if (!micros) return value;  // infinity and the like stay as text
  return timestamptz_value_from_micros(*micros);
}

}  // namespace morvalen_pgplan
