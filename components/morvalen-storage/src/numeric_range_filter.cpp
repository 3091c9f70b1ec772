#include "morvalen_storage/numeric_range_filter.h"

#include <cmath>
#include <compare>

#include "morvalen_core/query.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

namespace {

// A number every range operator orders against by value: a NaN bound turns
// $gte and $lte into equality, and a decimal's NaN hides in its text, so
// both are left to the general matcher.
bool plain_number(const BsonValue& v) {
  if (v.is_int32() || v.is_int64()) return true;
  return v.is_double() && !std::isnan(v.as_double());
}

}  // namespace

std::optional<NumericRangeFilter> NumericRangeFilter::make(const BsonDocument& filter) {
  if (filter.empty()) return std::nullopt;
  NumericRangeFilter out;
  for (const auto& [field, predicate] : filter) {
    if (field.empty() || field[0] == '$' || field.find('.') != std::string::npos) {
      return std::nullopt;
    }
    const auto* ops = predicate.get_if<BsonDocument>();
    if (ops == nullptr || ops->empty()) return std::nullopt;
    Clause clause{field, {}};
    for (const auto& [name, operand] : *ops) {
      Op op;
      if (name == "$gt") {
        op = Op::kGt;
      } else if (name == "$gte") {
        op = Op::kGte;
      } else if (name == "$lt") {
        op = Op::kLt;
      } else if (name == "$lte") {
        op = Op::kLte;
      } else {
        return std::nullopt;
      }
      if (!plain_number(operand)) return std::nullopt;
      clause.bounds.push_back({op, operand});
    }
    out.clauses_.push_back(std::move(clause));
  }
  return out;
}

std::optional<bool> NumericRangeFilter::matches(std::string_view bson) const {
  auto raw = morvalen_core::RawDocument::from(bson);
  if (!raw) return std::nullopt;
  for (const Clause& clause : clauses_) {
    auto found = raw->find(clause.field);
    if (!found) return std::nullopt;
    BsonValue value;
    if (*found) {
      const morvalen_core::RawElement& e = **found;
      switch (e.type) {
        case BsonType::kInt32:
          value = BsonValue(e.as_int32());
          break;
        case BsonType::kInt64:
          value = BsonValue(e.as_int64());
          break;
        case BsonType::kDouble:
          value = BsonValue(e.as_double());
          break;
        case BsonType::kNull:
          return false;
        default:
          return std::nullopt;
      }
    } else {
      // A missing field is compared as null, which orders against no
      // number.
      return false;
    }
    for (const Bound& bound : clause.bounds) {
      auto order = morvalen_core::query::compare_values(value, bound.value, nullptr);
      if (!order) return std::nullopt;
      bool pass = false;
      switch (bound.op) {
        case Op::kGt:
          pass = *order == std::partial_ordering::greater;
          break;
        case Op::kGte:
          pass = *order == std::partial_ordering::greater ||
                 *order == std::partial_ordering::equivalent;
          break;
        case Op::kLt:
          pass = *order == std::partial_ordering::less;
          break;
        case Op::kLte:
          pass =
              *order == std::partial_ordering::less || *order == std::partial_ordering::equivalent;
          break;
      }
      if (!pass) return false;
    }
  }
  return true;
}

}  // namespace morvalen_storage
