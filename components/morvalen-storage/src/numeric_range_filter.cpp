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
      Bound bound{op, operand, !operand.is_double(), 0, 0};
      if (operand.is_int32()) bound.whole = operand.as_int32();
      if (operand.is_int64()) bound.whole = operand.as_int64();
      if (operand.is_double()) bound.real = operand.as_double();
      clause.bounds.push_back(std::move(bound));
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
    // A missing field is compared as null, and null orders against no
    // number.
    if (!*found) return false;
    const morvalen_core::RawElement& e = **found;
    int64_t whole = 0;
    double real = 0;
    bool integral = false;
    switch (e.type) {
      case BsonType::kInt32:
        whole = e.as_int32();
        integral = true;
        break;
      case BsonType::kInt64:
        whole = e.as_int64();
        integral = true;
        break;
      case BsonType::kDouble:
        real = e.as_double();
        break;
      case BsonType::kNull:
        return false;
      default:
        return std::nullopt;
    }
    for (const Bound& bound : clause.bounds) {
      // Numbers of one kind compare as the general comparison's fast path
      // does; an integer against a double takes that comparison itself.
      std::partial_ordering order = std::partial_ordering::unordered;
      if (integral && bound.integral) {
        order = whole <=> bound.whole;
      } else if (!integral && !bound.integral) {
        order = real <=> bound.real;
      } else {
        const BsonValue value = integral ? BsonValue(whole) : BsonValue(real);
        auto compared = morvalen_core::query::compare_values(value, bound.value, nullptr);
        if (!compared) return std::nullopt;
        order = *compared;
      }
      const bool pass =
          order == std::partial_ordering::equivalent ? bound.op == Op::kGte || bound.op == Op::kLte
          : order == std::partial_ordering::less     ? bound.op == Op::kLt || bound.op == Op::kLte
          : order == std::partial_ordering::greater  ? bound.op == Op::kGt || bound.op == Op::kGte
                                                     : false;
      if (!pass) return false;
    }
  }
  return true;
}

}  // namespace morvalen_storage
