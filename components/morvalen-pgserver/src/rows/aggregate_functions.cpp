// Aggregate function accumulators.
#include "morvalen_pgserver/aggregate_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "rows/statement_memory.h"
#include "wire/character_text.h"
#include "morvalen_core/query.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/row_order.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::AggFunc;
using morvalen_pgplan::AggItem;
using morvalen_pgplan::Interval;
using morvalen_pgplan::Ordering;
namespace numeric = morvalen_pgplan::numeric;

// Numeric texts summed at once when this many are waiting, so a long
// group holds one running total rather than every value.
constexpr size_t kNumericBatch = 256;
constexpr std::string_view kBpchar = "bpchar";
constexpr int32_t kVarHeader = 4;

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// The running sum of interval values, field by field as interval addition
// goes; `overflow` once a field has left its range.
struct IntervalSum {
  int64_t count = 0;
  Interval total;
  bool overflow = false;

  void add(const Interval& iv) {
    ++count;
    overflow = overflow || __builtin_add_overflow(total.months, iv.months, &total.months) ||
               __builtin_add_overflow(total.days, iv.days, &total.days) ||
               __builtin_add_overflow(total.micros, iv.micros, &total.micros);
  }
};

// Rounded to whole microseconds of a second, as the interval fields hold.
double to_micro_precision(double seconds_or_days) { return std::rint(seconds_or_days * 1e6) / 1e6; }

// An interval divided by a row count the way interval division works: the
// fractional months cascade into days (30 to a month) and the fractional
// days into time (24 hours to a day), each rounded to microsecond
// precision before it cascades.
std::optional<Interval> divide_interval(const Interval& iv, int64_t n) {
  const double factor = static_cast<double>(n);
  const double months = iv.months / factor;
  const double days = iv.days / factor;
  Interval out;
  out.months = static_cast<int32_t>(months);
  out.days = static_cast<int32_t>(days);
  const double month_remainder_days = to_micro_precision((months - out.months) * 30.0);
  double sec_remainder = to_micro_precision(
      (days - out.days + month_remainder_days - static_cast<int32_t>(month_remainder_days)) *
      86400.0);
  if (std::fabs(sec_remainder) >= 86400.0) {
    const auto whole_days = static_cast<int32_t>(sec_remainder / 86400.0);
    out.days += whole_days;
    sec_remainder -= whole_days * 86400.0;
  }
  out.days += static_cast<int32_t>(month_remainder_days);
  const double micros = std::rint(static_cast<double>(iv.micros) / factor + sec_remainder * 1e6);
  if (!(micros >= -9.2e18 && micros <= 9.2e18)) return std::nullopt;
  out.micros = static_cast<int64_t>(micros);
  return out;
}

// The weight (in base-10000 groups) and the leading group of a positive
// integer, as numeric division sizes its result by; {0, 0} for 0.
std::pair<int64_t, int64_t> weight_and_first_group(unsigned __int128 u) {
  if (u == 0) return {0, 0};
  int64_t weight = 0;
  for (; (u >> 64) != 0; ++weight) u /= 10000;
  // The rest in 64 bits, where a division is a single instruction.
  auto v = static_cast<uint64_t>(u);
  for (; v >= 10000; ++weight) v /= 10000;
  return {weight, static_cast<int64_t>(v)};
}

// sum / count as numeric division gives it for two integers (the scale,
// the rounding half away from zero and the stored value), computed in 128
// bits and stored from the quotient itself, with no text between; nullopt
// when the scaled dividend would not fit, for the exact path.
std::optional<BsonValue> integer_mean(__int128 sum, int64_t count) {
  if (count <= 0) return std::nullopt;
  const unsigned __int128 a =
      sum < 0 ? -static_cast<unsigned __int128>(sum) : static_cast<unsigned __int128>(sum);
  const auto b = static_cast<unsigned __int128>(count);
  auto [w1, g1] = weight_and_first_group(a);
  auto [w2, g2] = weight_and_first_group(b);
  const int64_t k = g1 <= g2 ? 1 : 0;
  const int64_t rscale = std::max<int64_t>(16 + 4 * (w2 - w1 + k), 0);
  if (rscale > 36) return std::nullopt;
  unsigned __int128 scale = 1;
  for (int64_t i = 0; i < rscale; ++i) scale *= 10;
  const unsigned __int128 kTop = ~static_cast<unsigned __int128>(0);
  if (a > kTop / scale) return std::nullopt;
  const unsigned __int128 n = a * scale;
  unsigned __int128 q = n / b;
  if (2 * (n % b) >= b) ++q;
  return numeric::scaled_numeric_bson(sum < 0, q, static_cast<int32_t>(rscale));
}

bool matches_filter(const BsonDocument& row, const BsonDocument& filter) {
  static const BsonDocument kNoVariables;
  for (const auto& [key, value] : filter) {
    auto m = morvalen_core::query::match_clause(row, key, value, kNoVariables, nullptr);
    if (!m || !*m) return false;
  }
  return true;
}

}  // namespace

// What only some calls need: DISTINCT's seen values, held rows, numeric
// texts waiting to be summed, the string and array being built, and the
// current min or max. Kept apart so that the state every row touches is
// small.
struct AggregateAccumulator::Extra {
  std::vector<std::string> numeric_texts;
  std::unordered_set<std::string> seen;
  // Rows held back until finish: ORDER BY inside the call, and the
  // DISTINCT forms whose result is sorted.
  std::vector<std::pair<BsonDocument, std::optional<BsonValue>>> held;
  std::string text;
  BsonArray array;
  std::optional<BsonValue> best;  // min and max
  // The argument's enum order, looked up with the first value of min or
  // max: enum values compare by label position.
  std::optional<morvalen_pgplan::EnumOrder> labels;
  IntervalSum intervals;          // sum and avg over interval values
};

namespace {
// About what an entry of the held rows or of the seen values costs beside
// its own bytes.
constexpr size_t kHeldEntryBytes = 64;
constexpr size_t kSeenEntryBytes = 48;
}  // namespace

AggregateAccumulator::Extra& AggregateAccumulator::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

AggregateAccumulator::AggregateAccumulator(const AggItem& item)
    : item_(&item),
      adds_integers_(item.arg && !item.distinct && takes_values(item) &&
                     (item.func == AggFunc::Count || item.func == AggFunc::Sum ||
                      item.func == AggFunc::Avg)) {}
AggregateAccumulator::AggregateAccumulator(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator& AggregateAccumulator::operator=(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator::~AggregateAccumulator() = default;

namespace {

bool holds_rows(const AggItem& item) {
  if (!item.arg) return false;
  if (!item.order.empty()) return true;
  return item.distinct && (item.func == AggFunc::ArrayAgg || item.func == AggFunc::StringAgg);
}

}  // namespace

size_t AggregateAccumulator::add(const BsonDocument& row) {
  const AggItem& item = *item_;
  if (item.filter && !matches_filter(row, *item.filter)) return 0;
  ++rows_;
  if (!item.arg) return 0;
  // A timestamp is read whole, with its sub-millisecond companion.
  const BsonValue* v = row.get(*item.arg);
  std::optional<BsonValue> whole =
      v ? morvalen_pgplan::with_companion(row, *item.arg, *v) : std::nullopt;
  if (whole) v = &*whole;
  if (holds_rows(item)) {
    BsonDocument order_fields;
    for (const morvalen_pgplan::OrderKey& key : item.order)
      if (const BsonValue* f = row.get(key.field))
        order_fields.set(key.field, morvalen_pgplan::whole_value(row, key.field, *f));
    const size_t grown = kHeldEntryBytes + held_bytes(order_fields) + (v ? held_bytes(*v) : 0);
    extra().held.emplace_back(std::move(order_fields),
                              v ? std::optional<BsonValue>(*v) : std::optional<BsonValue>());
    return grown;
  }
  return feed(v, item.distinct);
}

size_t AggregateAccumulator::add_value(const BsonValue* value) {
  ++rows_;
  if (!item_->arg) return 0;
  if (holds_rows(*item_)) {
    extra().held.emplace_back(
        BsonDocument(), value ? std::optional<BsonValue>(*value) : std::optional<BsonValue>());
    return kHeldEntryBytes + (value ? held_bytes(*value) : 0);
  }
  return feed(value, item_->distinct);
}

size_t AggregateAccumulator::add_integer_value(int64_t value, bool int32) {
  const BsonValue v = int32 ? BsonValue(static_cast<int32_t>(value)) : BsonValue(value);
  return add_value(&v);
}

size_t AggregateAccumulator::feed(const BsonValue* v, bool dedupe) {
  const AggItem& item = *item_;
  const bool null = v == nullptr || v->is_null();
  if (item.func == AggFunc::ArrayAgg) {
    if (null) {
      extra().array.emplace_back();
      return held_bytes(extra().array.back());
    }
    if (const size_t width = char_width(item); width > 0 && v->is_string()) {
      extra().array.emplace_back(pad_chars(v->as_string(), width));
      return held_bytes(extra().array.back());
    }
    extra().array.push_back(*v);
    return held_bytes(*v);
  }
  if (null) return 0;
  size_t grown = 0;
  if (dedupe) {
    std::string key;
    // jsonb values equal by value (1.0 and 1) count once.
    std::optional<BsonValue> same;
    if (item_->arg_type && *item_->arg_type == "jsonb" && v->is_string())
      if (auto text = morvalen_pgplan::jsonb_identity_text(v->as_string()))
        same = BsonValue(std::move(*text));
    append_identity(key, same ? &*same : v);
    const size_t key_bytes = kSeenEntryBytes + key.size();
    if (!extra().seen.insert(std::move(key)).second) return 0;
    grown = key_bytes;
  }
  ++values_;
  switch (item.func) {
    case AggFunc::CountStar:
    case AggFunc::Count:
    case AggFunc::ArrayAgg:
      return grown;
    case AggFunc::Sum:
    case AggFunc::Avg:
      if (v->is_int32() || v->is_int64()) {
        const int64_t i = v->is_int32() ? v->as_int32() : v->as_int64();
        int_sum_ += i;
        double_sum_ += static_cast<double>(i);
      } else if (v->is_double()) {
        any_double_ = true;
        double_sum_ += v->as_double();
      } else if (auto text = morvalen_pgplan::numeric::is_numeric_value(*v)
                                 ? numeric::numeric_text(*v)
                                 : std::nullopt) {
        any_numeric_ = true;
        double_sum_ += numeric::numeric_text_to_f64(*text).value_or(0.0);
        extra().numeric_texts.push_back(std::move(*text));
        if (extra().numeric_texts.size() >= kNumericBatch && !numeric_failed_) {
          auto total = numeric::sum_numeric_texts(extra().numeric_texts);
          auto total_text = total ? numeric::numeric_text(*total) : std::nullopt;
          extra().numeric_texts.clear();
          if (total_text)
            extra().numeric_texts.push_back(std::move(*total_text));
          else
            numeric_failed_ = true;
        }
      } else {
        // An interval has no numeric text; it is summed apart, and the
        // interval result stands when every value was one.
        if (auto iv = Interval::from_bson(*v)) extra().intervals.add(*iv);
        any_textless_ = true;
      }
      return grown;
    case AggFunc::Min:
    case AggFunc::Max: {
      std::optional<BsonValue>& best = extra().best;
      if (!best) {
        best = *v;
        if (item.arg_type) extra().labels = morvalen_pgplan::EnumOrder::for_type(*item.arg_type);
        return grown;
      }
      // A later equal value wins, as PostgreSQL's own min and max do: for
      // numerics of different scale (200.0, 200.00) it shows which one.
      const std::optional<morvalen_pgplan::EnumOrder>& labels = extra().labels;
      const Ordering o =
          labels ? labels->compare(*v, *best) : morvalen_pgplan::compare_constants(*v, *best);
      if (o == Ordering::Equal || (item.func == AggFunc::Min && o == Ordering::Less) ||
          (item.func == AggFunc::Max && o == Ordering::Greater))
        best = *v;
      return grown;
    }
    case AggFunc::BoolAnd:
    case AggFunc::BoolOr: {
      const bool t = v->is_bool() && v->as_bool();
      all_true_ = all_true_ && t;
      any_true_ = any_true_ || t;
      return grown;
    }
    case AggFunc::StringAgg:
      if (!v->is_string()) return grown;
      if (any_string_ && item.separator && item.separator->is_string()) {
        extra().text += item.separator->as_string();
        grown += item.separator->as_string().size();
      }
      extra().text += v->as_string();
      any_string_ = true;
      return grown + v->as_string().size();
  }
  return grown;
}

bool AggregateAccumulator::merge(const AggregateAccumulator& later) {
  // Doubles and numerics add in an order a merge would change; the other
  // calls' state is built in row order.
  auto exact = [](const AggregateAccumulator& a) {
    return !a.extra_ && !a.any_double_ && !a.any_numeric_ && !a.numeric_failed_ &&
           !a.any_textless_;
  };
  if (item_ != later.item_ || item_->distinct || !exact(*this) || !exact(later)) return false;
  switch (item_->func) {
    case AggFunc::CountStar:
    case AggFunc::Count:
    case AggFunc::Sum:
    case AggFunc::Avg:
    case AggFunc::BoolAnd:
    case AggFunc::BoolOr:
      break;
    default:
      return false;
  }
  rows_ += later.rows_;
  values_ += later.values_;
  int_sum_ += later.int_sum_;
  double_sum_ += later.double_sum_;
  all_true_ = all_true_ && later.all_true_;
  any_true_ = any_true_ || later.any_true_;
  return true;
}

BsonValue AggregateAccumulator::finish() {
  const AggItem& item = *item_;
  if (extra_ && !extra_->held.empty()) {
    auto held = std::move(extra_->held);
    extra_->held.clear();
    // A key over the call's own enum argument orders by label position.
    const std::optional<morvalen_pgplan::EnumOrder> labels =
        item.arg_type ? morvalen_pgplan::EnumOrder::for_type(*item.arg_type) : std::nullopt;
    if (!item.order.empty()) {
      KeyEnumOrders enums;
      for (const morvalen_pgplan::OrderKey& key : item.order)
        enums.push_back(item.arg && key.field == *item.arg ? labels : std::nullopt);
      std::stable_sort(held.begin(), held.end(), [&](const auto& a, const auto& b) {
        return row_before(a.first, b.first, item.order, enums);
      });
    }
    if (item.distinct && (item.func == AggFunc::ArrayAgg || item.func == AggFunc::StringAgg)) {
      // Kept once each, at the first occurrence; without an ORDER BY of
      // its own the result comes sorted, NULL last.
      std::vector<std::optional<BsonValue>> kept;
      std::unordered_set<std::string> seen;
      for (auto& [order_fields, value] : held) {
        if (value && value->is_null()) value.reset();
        if (item.func == AggFunc::StringAgg && !value) continue;
        std::string key;
        append_identity(key, value ? &*value : nullptr);
        if (seen.insert(std::move(key)).second) kept.push_back(std::move(value));
      }
      if (item.order.empty())
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
          if (!a || !b) return a.has_value() && !b.has_value();
          if (item.func == AggFunc::StringAgg && a->is_string() && b->is_string())
            return a->as_string() < b->as_string();
          if (labels) return labels->compare(*a, *b) == Ordering::Less;
          return morvalen_pgplan::compare_constants(*a, *b) == Ordering::Less;
        });
      // Duplicates are gone already.
      for (auto& v : kept) feed(v ? &*v : nullptr, false);
    } else {
      for (auto& [order_fields, value] : held) feed(value ? &*value : nullptr, item.distinct);
    }
  }
  // The interval sum, when every value summed was an interval.
  const auto interval_values = [&]() -> const IntervalSum* {
    if (!extra_ || extra_->intervals.count == 0 || extra_->intervals.count != values_)
      return nullptr;
    return &extra_->intervals;
  };
  switch (item.func) {
    case AggFunc::CountStar:
      return BsonValue(rows_);
    case AggFunc::Count:
      return item.arg ? BsonValue(values_) : BsonValue(rows_);
    case AggFunc::Sum: {
      if (values_ == 0) return BsonValue();
      if (const IntervalSum* ivs = interval_values()) {
        // A sum past the fields' range cannot be computed: NULL.
        return ivs->overflow ? BsonValue() : ivs->total.to_bson();
      }
      if (any_double_ || any_textless_ || numeric_failed_) return BsonValue(double_sum_);
      if (any_numeric_) {
        extra().numeric_texts.push_back(int128_text(int_sum_));
        auto total = numeric::sum_numeric_texts(extra().numeric_texts);
        return total ? std::move(*total) : BsonValue(double_sum_);
      }
      if (int_sum_ >= std::numeric_limits<int64_t>::min() &&
          int_sum_ <= std::numeric_limits<int64_t>::max())
        return BsonValue(static_cast<int64_t>(int_sum_));
      return numeric::numeric_bson(int128_text(int_sum_));
    }
    case AggFunc::Avg: {
      if (values_ == 0) return BsonValue();
      if (const IntervalSum* ivs = interval_values()) {
        if (ivs->overflow) return BsonValue();
        auto mean = divide_interval(ivs->total, ivs->count);
        return mean ? mean->to_bson() : BsonValue();
      }
      if (any_double_) return BsonValue(double_sum_ / static_cast<double>(values_));
      if (any_textless_ || numeric_failed_) return BsonValue();
      if (!any_numeric_)
        if (auto mean = integer_mean(int_sum_, values_)) return std::move(*mean);
      std::string total = int128_text(int_sum_);
      if (any_numeric_) {
        extra().numeric_texts.push_back(std::move(total));
        auto sum = numeric::sum_numeric_texts(extra().numeric_texts);
        auto text = sum ? numeric::numeric_text(*sum) : std::nullopt;
        if (!text) return BsonValue();
        total = std::move(*text);
      }
      auto q = numeric::decimal_arith("/", total, std::to_string(values_));
      if (!q || !*q) return BsonValue();
      return std::move(**q);
    }
    case AggFunc::Min:
    case AggFunc::Max:
      return extra_ && extra_->best ? std::move(*extra_->best) : BsonValue();
    case AggFunc::ArrayAgg:
      if (rows_ == 0) return BsonValue();
      return BsonValue(std::move(extra().array));
    case AggFunc::BoolAnd:
      return values_ == 0 ? BsonValue() : BsonValue(all_true_);
    case AggFunc::BoolOr:
      return values_ == 0 ? BsonValue() : BsonValue(any_true_);
    case AggFunc::StringAgg:
      return values_ == 0 ? BsonValue() : BsonValue(std::move(extra().text));
  }
  return BsonValue();
}

BsonValue compute_aggregate(const AggItem& item, const std::vector<BsonDocument>& rows) {
  AggregateAccumulator acc(item);
  for (const BsonDocument& row : rows) acc.add(row);
  return acc.finish();
}

size_t char_width(const AggItem& item) {
  if (!item.arg_type || *item.arg_type != kBpchar || item.arg_typmod <= kVarHeader) return 0;
  return static_cast<size_t>(item.arg_typmod - kVarHeader);
}

size_t shown_pad_width(const AggItem& item) {
  const bool extreme = item.func == AggFunc::Min || item.func == AggFunc::Max;
  return extreme && !item.expr ? char_width(item) : 0;
}

}  // namespace morvalen_pgserver
