// Aggregate function accumulators.
#include "morvalen_pgserver/aggregate_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "morvalen_core/query.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgserver/group_rows.h"
#include "morvalen_pgserver/row_order.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::AggFunc;
using morvalen_pgplan::AggItem;
using morvalen_pgplan::Ordering;
namespace numeric = morvalen_pgplan::numeric;

// Numeric texts summed at once when this many are waiting, so a long
// group holds one running total rather than every value.
constexpr size_t kNumericBatch = 256;
constexpr std::string_view kBpchar = "bpchar";
// A bpchar typmod is the declared length plus this header: a typmod of 9 pads to 5 characters, and
// one of 4 or less gives no length to pad to.
constexpr int32_t kVarHeader = 4;

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negated only after the conversion to unsigned: the lowest __int128 has no positive counterpart
  // in the signed type, so negating it there would overflow.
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

bool is_numeric_value(const BsonValue& v) {
  return v.is_decimal() ||
         (v.is_document() && v.as_document().contains(morvalen_pgplan::numeric::kNumericField));
}

// A string padded with blanks to `n` characters (UTF-8 code points).
std::string pad_chars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= n ? s : s + std::string(n - chars, ' ');
}

// Every clause has to match. One that can't be evaluated counts as no match, so the row is left
// out instead of raising an error; an empty filter passes the row.
bool matches_filter(const BsonDocument& row, const BsonDocument& filter) {
  static const BsonDocument kNoVariables;
  for (const auto& [key, value] : filter) {
    auto m = morvalen_core::query::match_clause(row, key, value, kNoVariables, nullptr);
    if (!m || !*m) return false;
  }
  return true;
}

}  // namespace

struct AggregateAccumulator::State {
  int64_t rows = 0;    // rows that passed FILTER
  int64_t values = 0;  // values fed (non-null, after DISTINCT)
  __int128 int_sum = 0;
  // Negative zero is the neutral start for addition: -0.0 + -0.0 stays -0.0, while a start of 0.0
  // would turn a sum of negative zeros into 0.0.
  double double_sum = -0.0;
  bool any_double = false;
  bool any_numeric = false;
  // Set when a batch of texts could not be totalled. The exact total is lost from then on, so Sum
  // answers from double_sum, and Avg gives null unless a double was seen.
  bool numeric_failed = false;
  bool any_textless = false;
  std::vector<std::string> numeric_texts;
  std::optional<BsonValue> best;
  bool all_true = true;
  bool any_true = false;
  std::string text;
  bool any_string = false;
  BsonArray array;
  std::unordered_set<std::string> seen;
  // Rows held back until finish: ORDER BY inside the call, and the
  // DISTINCT forms whose result is sorted.
  std::vector<std::pair<BsonDocument, std::optional<BsonValue>>> held;
};

// Keeps a pointer to the item, not a copy, so the item has to outlive the accumulator.
AggregateAccumulator::AggregateAccumulator(const AggItem& item)
    : item_(&item), s_(std::make_unique<State>()) {}
AggregateAccumulator::AggregateAccumulator(AggregateAccumulator&&) noexcept = default;
AggregateAccumulator& AggregateAccumulator::operator=(AggregateAccumulator&&) noexcept = default;
// Defined after State's body because unique_ptr can't destroy an incomplete type.
AggregateAccumulator::~AggregateAccumulator() = default;

namespace {

// Decides whether add only collects values and leaves feeding them to finish, which is needed when
// their order or sorted form shapes the result. Other DISTINCT calls without an ORDER BY drop
// duplicates as they arrive.
bool holds_rows(const AggItem& item) {
  if (!item.arg) return false;
  if (!item.order.empty()) return true;
  return item.distinct && (item.func == AggFunc::ArrayAgg || item.func == AggFunc::StringAgg);
}

}  // namespace

void AggregateAccumulator::add(const BsonDocument& row) {
  const AggItem& item = *item_;
  if (item.filter && !matches_filter(row, *item.filter)) return;
  // Counted before the argument is looked at, so rows whose argument is null or missing are
  // included; CountStar and ArrayAgg's empty check rely on that.
  ++s_->rows;
  if (!item.arg) return;
  const BsonValue* v = row.get(*item.arg);
  if (holds_rows(item)) {
    BsonDocument order_fields;
    for (const morvalen_pgplan::OrderKey& key : item.order)
      if (const BsonValue* f = row.get(key.field)) order_fields.set(key.field, *f);
    // Only the sort fields and the value are copied, not the whole row. A missing field is held as
    // an empty optional and later fed as null.
    s_->held.emplace_back(std::move(order_fields),
                          v ? std::optional<BsonValue>(*v) : std::optional<BsonValue>());
    return;
  }
  feed(v, item.distinct);
}

// Takes one value into the running state, either straight from add or from finish once held rows
// are in order. Null and a missing field are treated alike: ArrayAgg stores a null element, the
// others skip it.
void AggregateAccumulator::feed(const BsonValue* v, bool dedupe) {
  const AggItem& item = *item_;
  State& s = *s_;
  const bool null = v == nullptr || v->is_null();
  if (item.func == AggFunc::ArrayAgg) {
    if (null) {
      s.array.emplace_back();
      return;
    }
    if (v->is_string() && item.arg_type && *item.arg_type == kBpchar &&
        item.arg_typmod > kVarHeader) {
      s.array.emplace_back(
          pad_chars(v->as_string(), static_cast<size_t>(item.arg_typmod - kVarHeader)));
      return;
    }
    s.array.push_back(*v);
    return;
  }
  if (null) return;
  if (dedupe) {
    std::string key;
    append_identity(key, v);
    if (!s.seen.insert(std::move(key)).second) return;
  }
  // Reached only by non-null values that survived DISTINCT, which makes this both Count's result
  // and Avg's divisor.
  ++s.values;
  switch (item.func) {
    case AggFunc::CountStar:
    case AggFunc::Count:
    case AggFunc::ArrayAgg:
      return;
    case AggFunc::Sum:
    case AggFunc::Avg:
      if (v->is_int32() || v->is_int64()) {
        const int64_t i = v->is_int32() ? v->as_int32() : v->as_int64();
        s.int_sum += i;
        // Integers go into the double total as well, because a double may still arrive and the
        // result is then read from double_sum alone.
        s.double_sum += static_cast<double>(i);
      } else if (v->is_double()) {
        s.any_double = true;
        s.double_sum += v->as_double();
      } else if (auto text = is_numeric_value(*v) ? numeric::numeric_text(*v) : std::nullopt) {
        s.any_numeric = true;
        s.double_sum += numeric::numeric_text_to_f64(*text).value_or(0.0);
        s.numeric_texts.push_back(std::move(*text));
        if (s.numeric_texts.size() >= kNumericBatch && !s.numeric_failed) {
          auto total = numeric::sum_numeric_texts(s.numeric_texts);
          auto total_text = total ? numeric::numeric_text(*total) : std::nullopt;
          // The batch's total takes the place of its 256 texts, so the next summing comes after
          // 255 more values.
          s.numeric_texts.clear();
          if (total_text)
            s.numeric_texts.push_back(std::move(*total_text));
          else
            s.numeric_failed = true;
        }
      } else {
        s.any_textless = true;
      }
      return;
    case AggFunc::Min:
    case AggFunc::Max: {
      if (!s.best) {
        s.best = *v;
        return;
      }
      // A later equal value wins, as PostgreSQL's own min and max do: for
      // numerics of different scale (200.0, 200.00) it shows which one.
      const Ordering o = morvalen_pgplan::compare_constants(*v, *s.best);
      if (o == Ordering::Equal || (item.func == AggFunc::Min && o == Ordering::Less) ||
          (item.func == AggFunc::Max && o == Ordering::Greater))
        s.best = *v;
      return;
    }
    case AggFunc::BoolAnd:
    case AggFunc::BoolOr: {
      const bool t = v->is_bool() && v->as_bool();
      s.all_true = s.all_true && t;
      s.any_true = s.any_true || t;
      return;
    }
    case AggFunc::StringAgg:
      if (!v->is_string()) return;
      // Tests any_string and not whether text is empty: an empty first string still counts, so ''
      // then 'b' with a comma gives ',b'.
      if (s.any_string && item.separator && item.separator->is_string())
        s.text += item.separator->as_string();
      s.text += v->as_string();
      s.any_string = true;
      return;
  }
}

// Feeds any held rows, then reads the result out of the state. It moves the array, text and best
// value away, so call it once, after the last add.
BsonValue AggregateAccumulator::finish() {
  const AggItem& item = *item_;
  State& s = *s_;
  if (!s.held.empty()) {
    auto held = std::move(s.held);
    s.held.clear();
    if (!item.order.empty())
      std::stable_sort(held.begin(), held.end(), [&](const auto& a, const auto& b) {
        return row_before(a.first, b.first, item.order);
      });
    if (item.distinct && (item.func == AggFunc::ArrayAgg || item.func == AggFunc::StringAgg)) {
      // Kept once each, at the first occurrence; without an ORDER BY of
      // its own the result comes sorted, NULL last.
      std::vector<std::optional<BsonValue>> kept;
      std::unordered_set<std::string> seen;
      for (auto& [order_fields, value] : held) {
        // An explicit null becomes the same empty optional as a missing field, so DISTINCT keeps
        // at most one of them.
        if (value && value->is_null()) value.reset();
        if (item.func == AggFunc::StringAgg && !value) continue;
        std::string key;
        append_identity(key, value ? &*value : nullptr);
        if (seen.insert(std::move(key)).second) kept.push_back(std::move(value));
      }
      if (item.order.empty())
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
          // Two nulls compare as equivalent, and a null never sorts before a value; this keeps the
          // ordering strict, as stable_sort requires.
          if (!a || !b) return a.has_value() && !b.has_value();
          if (item.func == AggFunc::StringAgg && a->is_string() && b->is_string())
            return a->as_string() < b->as_string();
          return morvalen_pgplan::compare_constants(*a, *b) == Ordering::Less;
        });
      // Duplicates are gone already.
      for (auto& v : kept) feed(v ? &*v : nullptr, false);
    } else {
      for (auto& [order_fields, value] : held) feed(value ? &*value : nullptr, item.distinct);
    }
  }
  switch (item.func) {
    case AggFunc::CountStar:
      return BsonValue(s.rows);
    case AggFunc::Count:
      return item.arg ? BsonValue(s.values) : BsonValue(s.rows);
    case AggFunc::Sum: {
      if (s.values == 0) return BsonValue();
      if (s.any_double || s.any_textless || s.numeric_failed) return BsonValue(s.double_sum);
      if (s.any_numeric) {
        // The integers join the numerics as one more text: 2 and 1.50 are summed from "1.50" and
        // "2".
        s.numeric_texts.push_back(int128_text(s.int_sum));
        auto total = numeric::sum_numeric_texts(s.numeric_texts);
        return total ? std::move(*total) : BsonValue(s.double_sum);
      }
      // A total outside int64 is returned as a numeric instead of wrapping: twice
      // 9223372036854775807 gives 18446744073709551614.
      if (s.int_sum >= std::numeric_limits<int64_t>::min() &&
          s.int_sum <= std::numeric_limits<int64_t>::max())
        return BsonValue(static_cast<int64_t>(s.int_sum));
      return numeric::numeric_bson(int128_text(s.int_sum));
    }
    case AggFunc::Avg: {
      if (s.values == 0) return BsonValue();
      if (s.any_double) return BsonValue(s.double_sum / static_cast<double>(s.values));
      if (s.any_textless || s.numeric_failed) return BsonValue();
      std::string total = int128_text(s.int_sum);
      if (s.any_numeric) {
        s.numeric_texts.push_back(std::move(total));
        auto sum = numeric::sum_numeric_texts(s.numeric_texts);
        auto text = sum ? numeric::numeric_text(*sum) : std::nullopt;
        if (!text) return BsonValue();
        total = std::move(*text);
      }
      // Divides as decimals so integer input keeps its fraction: 1 and 2 become "3" / "2", not
      // integer 1.
      auto q = numeric::decimal_arith("/", total, std::to_string(s.values));
      if (!q || !*q) return BsonValue();
      return std::move(**q);
    }
    case AggFunc::Min:
    case AggFunc::Max:
      return s.best ? std::move(*s.best) : BsonValue();
    case AggFunc::ArrayAgg:
      // Tests rows, not values, since nulls are elements too: a group of nulls gives an array, and
      // only a group with no rows gives null.
      if (s.rows == 0) return BsonValue();
      return BsonValue(std::move(s.array));
    case AggFunc::BoolAnd:
      return s.values == 0 ? BsonValue() : BsonValue(s.all_true);
    case AggFunc::BoolOr:
      return s.values == 0 ? BsonValue() : BsonValue(s.any_true);
    case AggFunc::StringAgg:
      return s.values == 0 ? BsonValue() : BsonValue(std::move(s.text));
  }
  return BsonValue();
}

// With no rows, the counts come out as 0 and the other functions as null.
BsonValue compute_aggregate(const AggItem& item, const std::vector<BsonDocument>& rows) {
  AggregateAccumulator acc(item);
  for (const BsonDocument& row : rows) acc.add(row);
  return acc.finish();
}

}  // namespace morvalen_pgserver
