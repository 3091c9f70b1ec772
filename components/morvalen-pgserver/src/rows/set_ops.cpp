// Set operations over the rows of two arms.
#include "morvalen_pgserver/set_ops.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/wire_types.h"
#include "rows/statement_memory.h"
#include "wire/value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using halvern::api::results::FieldInfo;
using morvalen_core::BsonValue;
using morvalen_pgplan::Ordering;
using morvalen_pgplan::SetOpKind;
using morvalen_pgplan::SetOpSelect;
using morvalen_pgplan::Statement;
using WireOid = uint32_t;

constexpr std::string_view kColumnCountCode = "42601";
constexpr std::string_view kSetOpRowsGrew = "rows of a set operation";
constexpr std::string_view kTypeMismatchCode = "42804";
constexpr WireOid kUnknownOid = 705;
constexpr std::string_view kInstantKey = "__instant";

// Types that reconcile, lowest rank first; the text family keeps the left
// arm's type.
constexpr std::array<WireOid, 4> kTextFamily = {19, 25, 1042, 1043};
constexpr std::array<WireOid, 6> kNumberRanks = {21, 23, 20, 1700, 700, 701};
constexpr std::array<WireOid, 3> kDateTimeRanks = {1082, 1114, 1184};

std::string_view op_name(SetOpKind op) {
  switch (op) {
    case SetOpKind::Union:
      return "UNION";
    case SetOpKind::Intersect:
      return "INTERSECT";
    case SetOpKind::Except:
      return "EXCEPT";
  }
  return "UNION";
}

template <size_t N>
std::optional<size_t> rank_in(const std::array<WireOid, N>& family, WireOid oid) {
  for (size_t i = 0; i < N; ++i)
    if (family[i] == oid) return i;
  return std::nullopt;
}

// Whether column `i` of an arm is the literal NULL of a SELECT without
// FROM.
bool literal_null(const Statement& arm, size_t i) {
  const auto* c = std::get_if<Statement::ConstSelect>(&arm.value);
  if (c == nullptr || i >= c->columns.size()) return false;
  const morvalen_pgplan::ConstCol& col = c->columns[i].col;
  return col.kind == morvalen_pgplan::ConstCol::Kind::Value && col.value.is_null();
}

// Whether column `i` of an arm is a string literal written without a type,
// in a SELECT with FROM or without.
bool untyped_literal(const Statement& arm, size_t i) {
  if (const auto* s = std::get_if<Statement::Select>(&arm.value)) {
    if (i >= s->column_exprs.size() || !s->column_exprs[i]) return false;
    const auto* literal = std::get_if<morvalen_pgplan::ColumnExpr::Const>(&s->column_exprs[i]->value);
    return literal != nullptr && literal->type == morvalen_pgplan::kUntypedLiteralType;
  }
  const auto* c = std::get_if<Statement::ConstSelect>(&arm.value);
  return c != nullptr && i < c->columns.size() &&
         c->columns[i].type == morvalen_pgplan::kUntypedLiteralType;
}

std::string type_display(const FieldInfo& f) {
  if (auto name = internal_type_name(f.type)) return morvalen_pgplan::display_type(*name);
  return std::string(f.type.name());
}

Result<WireType> result_type(const SetOpSelect& plan, size_t i, const FieldInfo& l,
                             const FieldInfo& r) {
  const bool left_untyped = untyped_literal(*plan.left, i);
  const bool right_untyped = untyped_literal(*plan.right, i);
  if (left_untyped || right_untyped) {
    // Two literals of no type meet as text.
    if ((left_untyped || literal_null(*plan.left, i)) &&
        (right_untyped || literal_null(*plan.right, i)))
      return wire_type("text");
    return left_untyped ? r.type : l.type;
  }
  if (literal_null(*plan.right, i)) return l.type;
  if (literal_null(*plan.left, i)) return r.type;
  if (l.type == r.type) return l.type;
  if (l.type.oid() == kUnknownOid) return r.type;
  if (r.type.oid() == kUnknownOid) return l.type;
  const WireOid a = l.type.oid();
  const WireOid b = r.type.oid();
  if (rank_in(kTextFamily, a) && rank_in(kTextFamily, b)) return l.type;
  auto na = rank_in(kNumberRanks, a);
  auto nb = rank_in(kNumberRanks, b);
  if (na && nb) return *na >= *nb ? l.type : r.type;
  auto da = rank_in(kDateTimeRanks, a);
  auto db = rank_in(kDateTimeRanks, b);
  if (da && db) return *da >= *db ? l.type : r.type;
  return std::unexpected(user_error(kTypeMismatchCode, std::string(op_name(plan.op)) + " types " +
                                                           type_display(l) + " and " +
                                                           type_display(r) + " cannot be matched"));
}

const BsonValue* non_null_at(const ResultRow& row, size_t i) {
  if (i >= row.size() || !row[i] || row[i]->is_null()) return nullptr;
  return &*row[i];
}

// Per ORDER BY key, the order of the result column's type when its values
// do not sort by their stored form (an enum, a type held as text).
using KeyLabels = std::vector<std::optional<morvalen_pgplan::EnumOrder>>;
KeyLabels key_labels(const std::vector<morvalen_pgplan::SetOpOrder>& order,
                     const std::vector<FieldInfo>& fields) {
  KeyLabels out;
  for (const morvalen_pgplan::SetOpOrder& key : order) {
    const size_t at = static_cast<size_t>(key.column);
    out.push_back(key.column >= 0 && at < fields.size()
                      ? morvalen_pgplan::EnumOrder::for_oid(fields[at].type.oid())
                      : std::nullopt);
  }
  return out;
}

// Whether `a` sorts before `b` under the ORDER BY keys; an enum column
// orders by label position.
bool row_before(const ResultRow& a, const ResultRow& b,
                const std::vector<morvalen_pgplan::SetOpOrder>& order, const KeyLabels& labels) {
  for (size_t i = 0; i < order.size(); ++i) {
    const morvalen_pgplan::SetOpOrder& key = order[i];
    const BsonValue* x = non_null_at(a, key.column);
    const BsonValue* y = non_null_at(b, key.column);
    if (x == nullptr && y == nullptr) continue;
    if (x == nullptr) return !key.nulls_last;
    if (y == nullptr) return key.nulls_last;
    switch (labels[i] ? labels[i]->compare(*x, *y) : morvalen_pgplan::compare_constants(*x, *y)) {
      case Ordering::Less:
        return key.ascending;
      case Ordering::Greater:
        return !key.ascending;
      default:
        continue;
    }
  }
  return false;
}

// The identity of a row for matching and duplicate removal. A timestamp
// column compares instants, so a stored timestamp and the same instant
// written as a constant (held in another form) are one value; an absent
// field and a stored null are the one NULL, as for DISTINCT.
std::string row_identity(const ResultRow& row, const std::vector<bool>& instants) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    const BsonValue* v = row[i] && !row[i]->is_null() ? &*row[i] : nullptr;
    if (v != nullptr && i < instants.size() && instants[i])
      if (auto micros = morvalen_pgplan::instant_micros(*v)) {
        morvalen_core::BsonDocument instant;
        instant.append(std::string(kInstantKey), BsonValue(*micros));
        const BsonValue key(std::move(instant));
        append_identity(out, &key);
        continue;
      }
    append_identity(out, v);
  }
  return out;
}

// Casts column `column` of every row to `target` in the session's zone;
// NULLs stay.
Result<void> cast_column(PgHandler& session, std::string_view target, size_t column,
                         std::vector<ResultRow>& rows) {
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  for (ResultRow& row : rows) {
    if (column >= row.size() || !row[column] || row[column]->is_null()) continue;
    auto cast = morvalen_pgplan::cast_value_with_tz(std::move(*row[column]), target, zone);
    if (!cast) return std::unexpected(PgHandler::err(cast.error()));
    row[column] = std::move(*cast);
  }
  return {};
}

// An arm whose date or timestamp column meets a wider date and time type
// in the other arm has its values read as that type: a date as its
// midnight, a timestamp in the session's time zone. Its values come
// rendered for its own type and would otherwise be shown as they are
// under the result column's type.
Result<void> widen_instants(PgHandler& session, const FieldInfo& arm, const FieldInfo& result,
                            size_t column, std::vector<ResultRow>& rows) {
  const WireOid from = arm.type.oid();
  const WireOid to = result.type.oid();
  if (from == to || !rank_in(kDateTimeRanks, from) || !rank_in(kDateTimeRanks, to)) return {};
  const std::string_view target = to == wire_bytes::oid::kTimestamptz ? "timestamptz" : "timestamp";
  return cast_column(session, target, column, rows);
}

// The untyped literal of column `column` in an arm's rows read as a value
// of the result column's type: '2' meeting an integer arm is the integer
// 2, so it matches, sorts and is sent as one, and text that is no such
// value fails as its cast does.
Result<void> read_untyped(PgHandler& session, const Statement& arm, const FieldInfo& result,
                          size_t column, std::vector<ResultRow>& rows) {
  if (!untyped_literal(arm, column)) return {};
  const std::optional<std::string> name = internal_type_name(result.type);
  const std::string target = name ? *name : std::string(result.type.name());
  if (target == "text") return {};
  return cast_column(session, target, column, rows);
}

// The result columns of the two arms' columns: the left arm's names with
// the reconciled types.
Result<std::vector<FieldInfo>> combined_fields(PgHandler& session, const SetOpSelect& plan,
                                               const std::vector<FieldInfo>& left,
                                               const std::vector<FieldInfo>& right) {
  if (left.size() != right.size())
    return std::unexpected(user_error(kColumnCountCode, "each " + std::string(op_name(plan.op)) +
                                                            " query must have the same number "
                                                            "of columns"));
  std::vector<FieldInfo> out;
  out.reserve(left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    auto type = result_type(plan, i, left[i], right[i]);
    if (!type) return std::unexpected(std::move(type.error()));
    out.push_back(field_sourced(session, left[i].name, std::move(*type), -1, std::nullopt));
  }
  return out;
}

}  // namespace

Result<std::vector<FieldInfo>> set_op_schema(PgHandler& session, const SetOpSelect& plan) {
  auto left = statement_schema(session, *plan.left);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = statement_schema(session, *plan.right);
  if (!right) return std::unexpected(std::move(right.error()));
  return combined_fields(session, plan, *left, *right);
}

Result<DescribedRows> set_op_rows(PgHandler& session, const SetOpSelect& plan) {
  auto left = rows_with_schema(session, *plan.left);
  if (!left) return std::unexpected(std::move(left.error()));
  // Both arms' rows are held while they are compared, the left's already
  // while the right arm runs.
  StatementMemory memory(session, kSetOpRowsGrew);
  if (auto ok = memory.add_rows(left->rows); !ok) return std::unexpected(std::move(ok.error()));
  auto right = rows_with_schema(session, *plan.right);
  if (!right) return std::unexpected(std::move(right.error()));
  auto fields = combined_fields(session, plan, left->fields, right->fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  DescribedRows out;
  out.fields = std::move(*fields);
  if (auto ok = check_row_counts(plan.offset, plan.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = memory.add_rows(right->rows); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  for (size_t i = 0; i < out.fields.size(); ++i) {
    if (auto ok = widen_instants(session, left->fields[i], out.fields[i], i, left->rows); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = widen_instants(session, right->fields[i], out.fields[i], i, right->rows); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = read_untyped(session, *plan.left, out.fields[i], i, left->rows); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = read_untyped(session, *plan.right, out.fields[i], i, right->rows); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  std::vector<bool> instants;
  for (const FieldInfo& f : out.fields)
    instants.push_back(f.type.oid() == wire_bytes::oid::kTimestamp ||
                       f.type.oid() == wire_bytes::oid::kTimestamptz);
  auto identity_key = [&](const ResultRow& r) { return row_identity(r, instants); };

  std::vector<ResultRow> rows;
  if (plan.op == SetOpKind::Union) {
    rows = std::move(left->rows);
    rows.reserve(rows.size() + right->rows.size());
    for (ResultRow& r : right->rows) rows.push_back(std::move(r));
  } else {
    std::unordered_map<std::string, size_t> remaining;
    for (const ResultRow& r : right->rows) ++remaining[identity_key(r)];
    right->rows.clear();
    const bool intersect = plan.op == SetOpKind::Intersect;
    for (ResultRow& l : left->rows) {
      auto it = remaining.find(identity_key(l));
      const bool matched = it != remaining.end() && it->second > 0;
      if (matched && plan.all) --it->second;
      if (matched == intersect) rows.push_back(std::move(l));
    }
  }
  if (!plan.all) {
    std::unordered_set<std::string> seen;
    std::vector<ResultRow> kept;
    for (ResultRow& r : rows)
      if (seen.insert(identity_key(r)).second) kept.push_back(std::move(r));
    rows = std::move(kept);
  }
  if (!plan.order.empty()) {
    const KeyLabels labels = key_labels(plan.order, out.fields);
    std::stable_sort(rows.begin(), rows.end(), [&](const ResultRow& a, const ResultRow& b) {
      return row_before(a, b, plan.order, labels);
    });
  }
  if (plan.offset > 0) {
    const size_t drop = std::min<uint64_t>(static_cast<uint64_t>(plan.offset), rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (plan.limit && static_cast<uint64_t>(*plan.limit) < rows.size())
    rows.resize(static_cast<size_t>(*plan.limit));
  out.rows = std::move(rows);
  return out;
}

}  // namespace morvalen_pgserver
