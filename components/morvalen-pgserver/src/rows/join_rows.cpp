// Joins of two relations into combined row documents.
#include "morvalen_pgserver/join_rows.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/join_plan.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/untyped.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::ColumnExpr;
using morvalen_pgplan::JoinPred;
using morvalen_pgplan::JoinPredOp;
using morvalen_pgplan::JoinSelect;
using morvalen_pgplan::Ordering;

constexpr std::string_view kRegtypeOid = "__regtype_oid";
constexpr std::string_view kRegclassOid = "__regclass_oid";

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

Result<Side> read_side(PgHandler& session, const std::string& table,
                       const std::optional<morvalen_pgplan::StatementBox>& query,
                       const std::vector<BsonDocument>* given) {
  Side side;
  if (query) {
    if (given != nullptr) {
      side.given = given;
    } else {
      auto described = rows_with_schema(session, **query);
      if (!described) return std::unexpected(std::move(described.error()));
      for (auto& row : described->rows) {
        BsonDocument doc;
        for (size_t i = 0; i < described->fields.size() && i < row.size(); ++i)
          if (row[i]) doc.append(described->fields[i].name, std::move(*row[i]));
        side.owned.push_back(std::move(doc));
      }
      for (const auto& f : described->fields) side.derived_columns.push_back(f.name);
    }
    if (side.derived_columns.empty())
      if (const auto* agg = std::get_if<morvalen_pgplan::Aggregate>(&(*query)->value))
        for (const auto& [name, out] : agg->outputs) side.derived_columns.push_back(name);
    return side;
  }
  // Looked up again, as the statement runs: a table dropped since it was
  // planned is gone, not a table whose every column is unknown.
  side.def = session.lookup(table);
  if (given != nullptr) {
    side.given = given;
    if (!side.def) side.def.emplace();  // every column is then unknown
  } else {
    if (!side.def)
      return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(table)));
    auto docs = session.table_docs(table);
    if (!docs) return std::unexpected(std::move(docs.error()));
    side.owned = std::move(*docs);
  }
  return side;
}

const BsonValue* non_null(const BsonDocument* doc, const std::string& field) {
  if (doc == nullptr) return nullptr;
  const BsonValue* v = doc->get(field);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The join identity of a key: a regtype or regclass value is its OID.
void append_join_key(std::string& out, const BsonValue& v) {
  if (v.is_document() && v.as_document().size() == 1) {
    const auto& [name, inner] = v.as_document().at(0);
    if ((name == kRegtypeOid || name == kRegclassOid) && (inner.is_int64() || inner.is_int32())) {
      append_identity(out, &inner);
      return;
    }
  }
  append_identity(out, &v);
}

// The declared type of a side's column, empty when unknown.
std::string column_type(const Side& side, std::string_view column) {
  if (!side.def) return {};
  for (const auto& c : side.def->columns)
    if (c.name == column) return c.type;
  return {};
}

bool is_timestamp_type(std::string_view t) { return t == "timestamp" || t == "timestamptz"; }

// The join identity of a row's key value: a timestamp with its
// sub-millisecond companion, and a date cast to `date_as` (the other
// side's timestamp type) so that it meets the timestamps of its midnight.
void append_row_key(std::string& out, const BsonDocument& row, const std::string& field,
                    const BsonValue& v, const std::string& date_as) {
  if (auto whole = morvalen_pgplan::with_companion(row, field, v)) {
    append_join_key(out, *whole);
    return;
  }
  if (!date_as.empty()) {
    if (auto cast = morvalen_pgplan::cast_value(v, date_as)) {
      append_join_key(out, *cast);
      return;
    }
  }
  append_join_key(out, v);
}

// A quoted literal has no type of its own: compared with a column of a
// table it reads as the column's declared type (t.a > '3' compares numbers,
// t.d = '2024-1-1' dates); text that is no value of that type is an error.
Result<std::optional<BsonValue>> typed_constant(const Side& side, const JoinPred& p) {
  if (!p.value.is_string()) return std::nullopt;
  const std::string type = column_type(side, p.column);
  if (!morvalen_pgplan::reads_quoted_literal_as(type)) return std::nullopt;
  auto cast = morvalen_pgplan::cast_value(p.value, type);
  if (!cast) return std::unexpected(PgHandler::err(cast.error()));
  return std::move(*cast);
}

// Whether the predicate keeps a row whose column value is `v` (null for
// NULL or missing). `typed` is the constant already read as the column's
// type; without it a quoted literal beside a number or boolean of a
// derived table reads as the kind of the value it meets.
bool keeps(const JoinPred& p, const BsonValue* v, const std::optional<BsonValue>& typed,
           const morvalen_pgplan::EnumOrder* labels) {
  switch (p.op) {
    case JoinPredOp::IsNull:
      return v == nullptr;
    case JoinPredOp::Not:
      return v != nullptr && v->is_bool() && !v->as_bool();
    default:
      break;
  }
  if (v == nullptr || p.value.is_null()) return false;
  const BsonValue* constant = typed ? &*typed : &p.value;
  std::optional<BsonValue> read;
  if (!typed && constant->is_string() &&
      (v->is_number() || v->is_bool() || morvalen_pgplan::numeric::is_wide_numeric(*v))) {
    const std::string type = morvalen_pgplan::numeric::is_wide_numeric(*v)
                                 ? "numeric"
                                 : morvalen_pgplan::inferred_type(*v);
    auto cast = morvalen_pgplan::cast_value(*constant, type);
    if (!cast) return false;
    read = std::move(*cast);
    constant = &*read;
  }
  if (p.op == JoinPredOp::Eq) {
    std::string a;
    std::string b;
    append_join_key(a, *v);
    append_join_key(b, *constant);
    if (a == b) return true;
  }
  const Ordering o =
      labels ? labels->compare(*v, *constant) : morvalen_pgplan::compare_constants(*v, *constant);
  switch (p.op) {
    case JoinPredOp::Eq:
      return o == Ordering::Equal;
    case JoinPredOp::Gt:
      return o == Ordering::Greater;
    case JoinPredOp::Gte:
      return o == Ordering::Greater || o == Ordering::Equal;
    case JoinPredOp::Lt:
      return o == Ordering::Less;
    case JoinPredOp::Lte:
      return o == Ordering::Less || o == Ordering::Equal;
    default:
      return false;
  }
}

// Whether the predicate keeps `row`: a timestamp is compared with its
// sub-millisecond part.
bool row_kept(const JoinPred& p, const BsonDocument* row, const std::string& field,
              const std::optional<BsonValue>& typed, const morvalen_pgplan::EnumOrder* labels) {
  const BsonValue* v = non_null(row, field);
  if (v != nullptr)
    if (auto whole = morvalen_pgplan::with_companion(*row, field, *v))
      return keeps(p, &*whole, typed, labels);
  return keeps(p, v, typed, labels);
}

struct OutputPlan {
  std::string key;
  bool from_left = true;
  std::string field;  // empty for a computed constant
  const ColumnExpr* expr = nullptr;
  // A cast chain given the source column's declared type, which the plan
  // leaves out: a timestamptz cast to text shows its offset.
  std::optional<ColumnExpr> typed;
};

}  // namespace

Result<std::vector<BsonDocument>> join_docs_with(PgHandler& session, const JoinSelect& join,
                                                 const std::vector<BsonDocument>* left_given,
                                                 const std::vector<BsonDocument>* right_given,
                                                 std::optional<uint64_t> enough) {
  auto left = read_side(session, join.left_table, join.left_query, left_given);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = read_side(session, join.right_table, join.right_query, right_given);
  if (!right) return std::unexpected(std::move(right.error()));
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));

  // Single-side filters, each resolved before any row is looked at.
  struct Filter {
    const JoinPred* pred;
    std::string field;
    std::optional<BsonValue> constant;  // a quoted literal read as the column's type
    // An enum column compares by label position.
    std::optional<morvalen_pgplan::EnumOrder> labels;
    const morvalen_pgplan::EnumOrder* order() const { return labels ? &*labels : nullptr; }
  };
  auto filter_of = [&](const JoinPred& p, bool on_left) -> Result<Filter> {
    const Side& side = on_left ? *left : *right;
    auto f = side.field(p.column);
    if (!f) return std::unexpected(std::move(f.error()));
    auto constant = typed_constant(side, p);
    if (!constant) return std::unexpected(std::move(constant.error()));
    return Filter{&p, std::move(*f), std::move(*constant),
                  morvalen_pgplan::EnumOrder::for_type(column_type(side, p.column))};
  };
  std::vector<Filter> left_filters;
  std::vector<Filter> right_filters;
  for (const JoinPred& p : join.filters) {
    const bool on_left = p.qualifier == join.left_alias;
    auto f = filter_of(p, on_left);
    if (!f) return std::unexpected(std::move(f.error()));
    (on_left ? left_filters : right_filters).push_back(std::move(*f));
  }
  std::vector<Filter> after;
  std::vector<bool> after_on_left;
  for (const JoinPred& p : join.after_join_filters) {
    const bool on_left = p.qualifier == join.left_alias;
    auto f = filter_of(p, on_left);
    if (!f) return std::unexpected(std::move(f.error()));
    after.push_back(std::move(*f));
    after_on_left.push_back(on_left);
  }
  auto kept = [](const std::vector<BsonDocument>& rows, const std::vector<Filter>& filters) {
    std::vector<const BsonDocument*> out;
    out.reserve(rows.size());
    for (const BsonDocument& row : rows) {
      bool keep = true;
      for (const Filter& f : filters)
        if (!row_kept(*f.pred, &row, f.field, f.constant, f.order())) {
          keep = false;
          break;
        }
      if (keep) out.push_back(&row);
    }
    return out;
  };
  const std::vector<const BsonDocument*> lrows = kept(left->rows(), left_filters);
  const std::vector<const BsonDocument*> rrows = kept(right->rows(), right_filters);

  std::optional<std::string> left_key;
  std::optional<std::string> right_key;
  std::string left_date_as;
  std::string right_date_as;
  if (join.on) {
    const bool first_left = join.on->left_qualifier == join.left_alias;
    const std::string& lc = first_left ? join.on->left_column : join.on->right_column;
    const std::string& rc = first_left ? join.on->right_column : join.on->left_column;
    auto lf = left->field(lc);
    if (!lf) return std::unexpected(std::move(lf.error()));
    auto rf = right->field(rc);
    if (!rf) return std::unexpected(std::move(rf.error()));
    left_key = std::move(*lf);
    right_key = std::move(*rf);
    const std::string lt = column_type(*left, lc);
    const std::string rt = column_type(*right, rc);
    if (lt == "date" && is_timestamp_type(rt)) left_date_as = rt;
    if (rt == "date" && is_timestamp_type(lt)) right_date_as = lt;
  }

  // Right rows by join key, each bucket in right order.
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  if (right_key) {
    std::string key;
    for (size_t i = 0; i < rrows.size(); ++i) {
      const BsonValue* v = non_null(rrows[i], *right_key);
      if (v == nullptr) continue;
      key.clear();
      append_row_key(key, *rrows[i], *right_key, *v, right_date_as);
      buckets[key].push_back(i);
    }
  }

  const std::vector<std::string> keys = morvalen_pgplan::join_output_keys(join);
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  // Output columns resolved on the first output row, so a bad column
  // fails only when a row is produced.
  std::optional<std::vector<OutputPlan>> outputs;
  auto resolve_outputs = [&]() -> Result<void> {
    std::vector<OutputPlan> plans;
    for (size_t i = 0; i < join.outputs.size(); ++i) {
      const morvalen_pgplan::JoinOutput& o = join.outputs[i];
      OutputPlan p;
      p.key = keys[i];
      if (i < join.output_exprs.size() && join.output_exprs[i]) p.expr = &*join.output_exprs[i];
      if (o.column.empty()) {
        plans.push_back(std::move(p));
        continue;
      }
      p.from_left = o.qualifier == join.left_alias ||
                    (o.qualifier != join.right_alias && left->has_column(o.column));
      auto f = (p.from_left ? *left : *right).field(o.column);
      if (!f) return std::unexpected(std::move(f.error()));
      p.field = std::move(*f);
      const std::string type = column_type(p.from_left ? *left : *right, o.column);
      if (p.expr != nullptr && !type.empty()) {
        if (const auto* chain = std::get_if<ColumnExpr::Cast>(&p.expr->value);
            chain != nullptr && !chain->source_type) {
          ColumnExpr::Cast typed = *chain;
          typed.source_type = type;
          p.typed = ColumnExpr{std::move(typed)};
        }
        // A quoted literal among COALESCE's arguments reads as the column's
        // type: coalesce(u.n, '0') answers a number, not the text.
        if (const auto* c = std::get_if<ColumnExpr::Coalesce>(&p.expr->value);
            c != nullptr && morvalen_pgplan::reads_quoted_literal_as(type)) {
          ColumnExpr::Coalesce typed = *c;
          for (std::optional<BsonValue>& arg : typed.args) {
            if (!arg || !arg->is_string()) continue;
            auto cast = morvalen_pgplan::cast_value(std::move(*arg), type);
            if (!cast) return std::unexpected(PgHandler::err(cast.error()));
            arg = std::move(*cast);
          }
          p.typed = ColumnExpr{std::move(typed)};
        }
      }
      plans.push_back(std::move(p));
    }
    outputs = std::move(plans);
    return {};
  };
  std::optional<std::string> order_field;
  std::optional<morvalen_pgplan::EnumOrder> order_labels;
  bool order_left = true;

  std::vector<BsonDocument> out;
  std::vector<std::optional<BsonValue>> order_values;
  auto emit = [&](const BsonDocument* l, const BsonDocument* r) -> Result<void> {
    for (size_t i = 0; i < after.size(); ++i)
      if (!row_kept(*after[i].pred, after_on_left[i] ? l : r, after[i].field, after[i].constant,
                    after[i].order()))
        return {};
    if (!outputs)
      if (auto ok = resolve_outputs(); !ok) return ok;
    if (join.order_key && !order_field) {
      order_left = join.order_key->qualifier == join.left_alias;
      auto f = (order_left ? *left : *right).field(join.order_key->column);
      if (!f) return std::unexpected(std::move(f.error()));
      order_field = std::move(*f);
      order_labels = morvalen_pgplan::EnumOrder::for_type(
          column_type(order_left ? *left : *right, join.order_key->column));
    }
    BsonDocument row;
    row.reserve(outputs->size());
    for (const OutputPlan& p : *outputs) {
      const BsonDocument* side = p.from_left ? l : r;
      const BsonValue* v = p.field.empty() ? nullptr : non_null(side, p.field);
      if (p.expr != nullptr) {
        const bool applies =
            p.expr->is<ColumnExpr::Const>() || p.expr->is<ColumnExpr::Coalesce>() || v != nullptr;
        if (!applies) {
          row.append(p.key, BsonValue());
          continue;
        }
        // A timestamp enters with its sub-millisecond part.
        BsonValue input;
        if (v != nullptr) {
          auto whole = morvalen_pgplan::with_companion(*side, p.field, *v);
          input = whole ? std::move(*whole) : *v;
        }
        auto value = morvalen_pgplan::apply_column_expr(p.typed ? *p.typed : *p.expr,
                                                        std::move(input), zone);
        if (!value) return std::unexpected(PgHandler::err(value.error()));
        row.append(p.key, std::move(*value));
        continue;
      }
      row.append(p.key, v ? *v : BsonValue());
      // A timestamp keeps its sub-millisecond part under the output key.
      if (v != nullptr && v->type() == morvalen_core::BsonType::kDateTime)
        if (const BsonValue* us = side->get(morvalen_pgplan::companion_name(p.field)))
          row.append(morvalen_pgplan::companion_name(p.key), *us);
    }
    if (order_field) {
      // A timestamp orders by its whole instant, sub-millisecond part included.
      const BsonDocument* side = order_left ? l : r;
      const BsonValue* ov = non_null(side, *order_field);
      std::optional<BsonValue> value;
      if (ov != nullptr) {
        value = morvalen_pgplan::with_companion(*side, *order_field, *ov);
        if (!value) value = *ov;
      }
      order_values.push_back(std::move(value));
    }
    out.push_back(std::move(row));
    return {};
  };

  // Rows sorted afterwards are all needed; otherwise a LIMIT stops the
  // pairs being formed once it is met.
  if (join.order_key) enough.reset();
  auto full = [&] { return enough && out.size() >= *enough; };
  // A cancel stops a large product while it is formed, not after.
  uint64_t pairs = 0;
  constexpr uint64_t kPairsPerInterruptCheck = 4096;
  auto pair_formed = [&]() -> Result<void> {
    if (++pairs % kPairsPerInterruptCheck != 0) return {};
    return check_interrupts(session);
  };

  std::string key;
  for (const BsonDocument* l : lrows) {
    if (full()) break;
    bool matched = false;
    if (!left_key) {
      for (const BsonDocument* r : rrows) {
        if (full()) break;
        matched = true;
        if (auto ok = pair_formed(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = emit(l, r); !ok) return std::unexpected(std::move(ok.error()));
      }
    } else if (const BsonValue* v = non_null(l, *left_key)) {
      key.clear();
      append_row_key(key, *l, *left_key, *v, left_date_as);
      if (auto it = buckets.find(key); it != buckets.end())
        for (size_t i : it->second) {
          if (full()) break;
          matched = true;
          if (auto ok = pair_formed(); !ok) return std::unexpected(std::move(ok.error()));
          if (auto ok = emit(l, rrows[i]); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    if (!matched && join.left_join && !full())
      if (auto ok = emit(l, nullptr); !ok) return std::unexpected(std::move(ok.error()));
  }

  if (order_field && out.size() > 1) {
    const bool asc = join.order_key->ascending;
    std::vector<size_t> perm(out.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
      const auto& x = order_values[a];
      const auto& y = order_values[b];
      if (!x || !y) {
        if (!x && !y) return false;
        // NULL goes last ascending and first descending.
        return asc ? !y.has_value() : !x.has_value();
      }
      const Ordering o =
          order_labels ? order_labels->compare(*x, *y) : morvalen_pgplan::compare_constants(*x, *y);
      return asc ? o == Ordering::Less : o == Ordering::Greater;
    });
    std::vector<BsonDocument> sorted;
    sorted.reserve(out.size());
    for (size_t i : perm) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

}  // namespace morvalen_pgserver
