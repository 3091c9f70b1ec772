// Accumulators: the states that fold one group's documents into one value,
// and the exact running sum shared by `$sum` and `$avg`.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "group_internal.h"
#include "morvalen_core/aggregate.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/group.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"

namespace morvalen_core::group {
namespace {

// The limits are held in 128 bits so that they compare directly with the running sum, which can
// lie outside the 64-bit range.
constexpr __int128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr __int128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr __int128 kInt32Min = std::numeric_limits<int32_t>::min();
constexpr __int128 kInt32Max = std::numeric_limits<int32_t>::max();
// Integer averages are taken in double arithmetic only while the sum is
// exact in a double.
constexpr __int128 kMaxExactDoubleInt = __int128{1} << 53;

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// Decimal text of a 128-bit integer, used to carry an exact integer sum into decimal arithmetic.
// Digits come out last first and the sign is added at the end, so -45 builds "54-" and is returned
// reversed.
std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Negated as unsigned because the smallest 128-bit value has no positive counterpart in the
  // signed type.
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  return {s.rbegin(), s.rend()};
}

struct OpEntry {
  std::string_view name;
  AccKind kind;
};

// An operator that is not listed is refused when the stage is compiled. A new entry needs a case
// in both apply_acc and finalize_window_value, and also in feeds_by_value and apply_acc_value if
// it folds one plain value per document.
constexpr OpEntry kOperators[] = {
    {"$sum", AccKind::kSum},
    {"$count", AccKind::kCount},
    {"$avg", AccKind::kAvg},
    {"$min", AccKind::kMin},
    {"$max", AccKind::kMax},
    {"$first", AccKind::kFirst},
    {"$last", AccKind::kLast},
    {"$push", AccKind::kPush},
    {"$addToSet", AccKind::kAddToSet},
    {"$mergeObjects", AccKind::kMergeObjects},
    {"$stdDevPop", AccKind::kStdDevPop},
    {"$stdDevSamp", AccKind::kStdDevSamp},
    {"$percentile", AccKind::kPercentile},
    {"$median", AccKind::kMedian},
    {"$firstN", AccKind::kFirstN},
    {"$lastN", AccKind::kLastN},
    {"$maxN", AccKind::kMaxN},
    {"$minN", AccKind::kMinN},
    {"$top", AccKind::kTop},
    {"$bottom", AccKind::kBottom},
    {"$topN", AccKind::kTopN},
    {"$bottomN", AccKind::kBottomN},
};

// The argument's value; a missing marker from an operator body reads as
// null, as a missing field does.
Result<BsonValue> eval_arg(const BsonValue& arg, const BsonDocument& doc,
                           const BsonDocument& vars) {
  auto v = expressions::eval(arg, expressions::EvalContext{doc, vars});
  if (v && v->is_undefined()) return BsonValue();
  return v;
}

// The value that Push, AddToSet and MergeObjects take: a plain field path is
// looked up directly and a missing path gives nothing at all.
Result<std::optional<BsonValue>> shortcut_arg(const BsonValue& arg, const BsonDocument& doc,
                                              const BsonDocument& vars) {
  if (arg.is_string()) {
    const std::string& s = arg.as_string();
    // "$$" strings are variables, which a path lookup in the document cannot resolve, so they go
    // to the evaluator.
    if (s.starts_with('$') && !s.starts_with("$$")) {
      const BsonValue* found = paths::get_path(doc, std::string_view(s).substr(1));
      if (found == nullptr) return std::optional<BsonValue>();
      return std::optional<BsonValue>(*found);
    }
  }
  auto v = eval_arg(arg, doc, vars);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<BsonValue>(std::move(*v));
}

// Recognises the counting form of $sum. A decimal 1 is not matched, so it takes the evaluator's
// route and the sum becomes a decimal.
bool is_literal_one(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == 1) || (v.is_int64() && v.as_int64() == 1) ||
         (v.is_double() && v.as_double() == 1.0);
}

// 2147483647 is returned as int32 and 2147483648 as int64.
BsonValue count_value(int64_t n) {
  if (n <= std::numeric_limits<int32_t>::max()) return BsonValue(static_cast<int32_t>(n));
  return BsonValue(n);
}

Result<BsonValue> avg_value(const Acc& acc) {
  // No number was seen, so the average is null. This also keeps a count of zero from reaching the
  // division.
  if (!acc.has_num) return BsonValue();
  return num_average(acc.num, acc.count, true);
}

}  // namespace

// Divides a running sum by `count`, which the caller must make sure is not zero. The type follows
// the state of the sum: decimal stays decimal, while integer and double sums give a double, so a
// sum of 10 over 4 values gives 2.5.
Result<BsonValue> num_average(const Num& n, int64_t count, bool bounded_integer) {
  switch (n.state()) {
    case Num::State::kDecimal: {
      auto q = decimal::div_int(n.as_decimal(), count);
      if (!q) return bare();
      auto out = decimal::to_bson(*q);
      if (!out) return bare();
      return *out;
    }
    case Num::State::kDouble:
      return BsonValue(n.as_double() / static_cast<double>(count));
    case Num::State::kInteger: {
      const __int128 s = n.integer();
      // Sums of exactly 2^53 or -2^53 still pass; beyond that the conversion to double could round
      // before the division.
      if (bounded_integer && (s > kMaxExactDoubleInt || s < -kMaxExactDoubleInt)) return bare();
      return BsonValue(static_cast<double>(s) / static_cast<double>(count));
    }
  }
  return bare();
}

// Needs all values at once, because the mean is computed first and the squared distances after it.
// For 1 and 3 the mean is 2 and the squares add up to 2: the population form gives sqrt(2/2) = 1,
// the sample form sqrt(2/1), about 1.414.
BsonValue std_dev_of(const std::vector<double>& xs, bool sample) {
  const size_t n = xs.size();
  // One value has no sample deviation, since the divisor n - 1 would be 0; the result is null, as
  // it is for no values.
  if (n == 0 || (sample && n == 1)) return BsonValue();
  double sum = 0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(n);
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  const double var = sq / static_cast<double>(sample ? n - 1 : n);
  return BsonValue(std::sqrt(var));
}

Result<void> keep_extreme(std::optional<BsonValue>& current, BsonValue v, bool max) {
  // Nulls do not take part, so a $min over null and 5 is 5. If there are only nulls, `current`
  // stays empty and the result is null.
  if (v.is_null()) return {};
  if (!current) {
    current = std::move(v);
    return {};
  }
  // The comparison is strict in both directions, so of two equal values the one that came first is
  // kept.
  auto lt = max ? order::bson_lt(*current, v) : order::bson_lt(v, *current);
  if (!lt) return bare();
  if (*lt) current = std::move(v);
  return {};
}

// ---------------------------------------------------------------------------
// Num.

Result<void> Num::add(const BsonValue& v) {
  if (state_ == State::kDecimal) {
    auto d = decimal::from_bson_accumulator(v);
    if (!d) return bare();
    auto s = decimal::add(dec_, *d);
    if (!s) return bare();
    dec_ = std::move(*s);
    return {};
  }
  if (v.is_double()) {
    // The integer sum is converted only once, when the first double arrives, so it is exact up to
    // that point.
    if (state_ == State::kInteger) dbl_ = static_cast<double>(int_);
    state_ = State::kDouble;
    dbl_ += v.as_double();
    return {};
  }
  if (v.is_int32() || v.is_int64()) {
    const int64_t i = v.is_int32() ? v.as_int32() : v.as_int64();
    if (state_ == State::kDouble) {
      dbl_ += static_cast<double>(i);
    } else {
      int_ += i;
      // Remembered because one int64 input keeps the result int64 even when the sum is small.
      if (v.is_int64()) saw_int64_ = true;
    }
    return {};
  }
  if (v.is_decimal()) {
    // The integer sum goes through text because it may be too large for any BSON integer.
    std::optional<decimal::Dec> cur = state_ == State::kInteger
                                          ? decimal::parse(int128_text(int_))
                                          : decimal::from_bson_accumulator(BsonValue(dbl_));
    auto d = decimal::from_bson_accumulator(v);
    if (!cur || !d) return bare();
    auto s = decimal::add(*cur, *d);
    if (!s) return bare();
    // The state changes only after both the conversion and the addition have succeeded, so a
    // refused value leaves the old sum in place.
    dec_ = std::move(*s);
    state_ = State::kDecimal;
    return {};
  }
  return bare();
}

Result<BsonValue> Num::into_bson() const {
  switch (state_) {
    case State::kInteger:
      // Only the final sum has to fit 64 bits; it may leave that range on the way and come back.
      if (int_ < kInt64Min || int_ > kInt64Max) return bare();
      // Two int32 inputs 2147483647 and 1 give an int64, because the sum no longer fits int32; a
      // single int64 5 stays int64.
      if (!saw_int64_ && int_ >= kInt32Min && int_ <= kInt32Max) {
        return BsonValue(static_cast<int32_t>(int_));
      }
      return BsonValue(static_cast<int64_t>(int_));
    case State::kDouble:
      return BsonValue(dbl_);
    case State::kDecimal: {
      auto out = decimal::to_bson(dec_);
      if (!out) return bare();
      return *out;
    }
  }
  return bare();
}

// ---------------------------------------------------------------------------
// Accumulators.

Result<Acc> new_acc(std::string_view op) {
  for (const OpEntry& e : kOperators) {
    if (e.name == op) {
      Acc acc;
      acc.kind = e.kind;
      return acc;
    }
  }
  return bare();
}

// Tells whether the accumulator only needs the argument's value, so that a caller may look the
// value up itself and pass it to apply_acc_value. Each kind answered with true must have a case
// there. $push, $addToSet and $mergeObjects are not included because they treat a missing path
// differently from null.
bool feeds_by_value(const Acc& acc, const BsonValue& arg) {
  switch (acc.kind) {
    case AccKind::kSum:
      return !is_literal_one(arg);
    case AccKind::kAvg:
    case AccKind::kMin:
    case AccKind::kMax:
    case AccKind::kFirst:
    case AccKind::kLast:
    case AccKind::kStdDevPop:
    case AccKind::kStdDevSamp:
      return true;
    default:
      return false;
  }
}

// Folds in a value that is already known, whether read in place or evaluated by apply_acc. Kinds
// that need the document or the argument expression are refused.
Result<void> apply_acc_value(Acc& acc, const BsonValue& v) {
  switch (acc.kind) {
    case AccKind::kSum:
      if (!v.is_number()) return {};
      return acc.num.add(v);
    case AccKind::kAvg:
      // Values that are not numbers are left out of the count as well as the sum, so the average
      // of 1, "x" and 3 is 2.
      if (!v.is_number()) return {};
      // Added before the count goes up, so a refused value does not change the divisor.
      if (auto r = acc.num.add(v); !r) return r;
      acc.has_num = true;
      ++acc.count;
      return {};
    case AccKind::kMin:
    case AccKind::kMax:
      return keep_extreme(acc.value, v, acc.kind == AccKind::kMax);
    case AccKind::kFirst:
      // Tests whether a value is held, not whether it is null: if the first document lacks the
      // field, the null that stands for it is kept and later documents do not replace it.
      if (!acc.value) acc.value = v;
      return {};
    case AccKind::kLast:
      acc.value = v;
      return {};
    case AccKind::kStdDevPop:
    case AccKind::kStdDevSamp:
      // Values without a usable number, NaN included, are skipped without an error.
      if (auto d = percentile_f64(v)) acc.doubles.push_back(*d);
      return {};
    default:
      return bare();
  }
}

// Feeds one document to an accumulator, evaluating the argument as its kind requires. Kinds that
// take one plain value pass it on to apply_acc_value, so both routes fold alike.
Result<void> apply_acc(Acc& acc, const BsonValue& arg, const BsonDocument& doc,
                       const BsonDocument& vars) {
  switch (acc.kind) {
    case AccKind::kSum:
    case AccKind::kAvg:
    case AccKind::kMin:
    case AccKind::kMax:
    case AccKind::kFirst:
    case AccKind::kLast:
    case AccKind::kStdDevPop:
    case AccKind::kStdDevSamp: {
      if (acc.kind == AccKind::kSum && is_literal_one(arg)) {
        return acc.num.add(BsonValue(int32_t{1}));
      }
      // Once First holds a value, later documents are not evaluated at all.
      if (acc.kind == AccKind::kFirst && acc.value) return {};
      auto v = eval_arg(arg, doc, vars);
      if (!v) return std::unexpected(std::move(v.error()));
      return apply_acc_value(acc, *v);
    }
    case AccKind::kCount:
      // The argument is not looked at; each document counts as one.
      ++acc.count;
      return {};
    case AccKind::kPush:
    case AccKind::kAddToSet: {
      auto v = shortcut_arg(arg, doc, vars);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) return {};
      if (acc.kind == AccKind::kAddToSet) {
        // A linear search through the kept values, so the cost of each document grows with the
        // size of the set. The first of several equal values is the one that stays.
        for (const BsonValue& kept : acc.values) {
          auto eq = expressions::py_eq(kept, **v);
          if (!eq) return std::unexpected(std::move(eq.error()));
          if (*eq) return {};
        }
      }
      acc.values.push_back(std::move(**v));
      return {};
    }
    case AccKind::kMergeObjects: {
      auto v = shortcut_arg(arg, doc, vars);
      if (!v) return std::unexpected(std::move(v.error()));
      // A missing or null operand adds nothing, while any other value that is not a document is
      // refused.
      if (!*v || (*v)->is_null()) return {};
      if (!(*v)->is_document()) return bare();
      // Fields merge in document order, so {a: 1, b: 1} followed by {b: 2} gives {a: 1, b: 2}.
      for (auto& [name, value] : (*v)->as_document()) acc.merged.set(name, std::move(value));
      return {};
    }
    case AccKind::kPercentile:
    case AccKind::kMedian: {
      // The argument is checked for every document, so a bad one fails
      // as soon as a group sees its first document.
      const bool median = acc.kind == AccKind::kMedian;
      auto spec = percentile_spec(arg, median ? "$median" : "$percentile");
      if (!spec) return std::unexpected(std::move(spec.error()));
      // The ranks are taken from the first document of the group and kept for the rest; $median
      // has none to store.
      if (!median && !acc.ranks) acc.ranks = std::move(spec->ranks);
      auto v = expressions::eval(*spec->input, expressions::EvalContext{doc, vars});
      if (!v) return std::unexpected(std::move(v.error()));
      if (auto d = percentile_f64(*v)) acc.doubles.push_back(*d);
      return {};
    }
    case AccKind::kFirstN:
    case AccKind::kLastN:
    case AccKind::kMaxN:
    case AccKind::kMinN:
      return apply_nelem(acc, arg, doc, vars);
    case AccKind::kTop:
    case AccKind::kBottom:
    case AccKind::kTopN:
    case AccKind::kBottomN:
      return apply_top_bottom(acc, arg, doc, vars);
  }
  return bare();
}

// Turns the state into its result without changing it, since the accumulator is const and its
// values are copied or read.
Result<BsonValue> finalize_window_value(const Acc& acc) {
  switch (acc.kind) {
    case AccKind::kSum:
      return acc.num.into_bson();
    case AccKind::kCount:
      return count_value(acc.count);
    case AccKind::kAvg:
      return avg_value(acc);
    case AccKind::kMin:
    case AccKind::kMax:
    case AccKind::kFirst:
    case AccKind::kLast:
      // Empty when nothing was kept, for instance a $max that saw only nulls; the result is then
      // null.
      return acc.value ? *acc.value : BsonValue();
    case AccKind::kPush:
    case AccKind::kAddToSet:
      return BsonValue(acc.values);
    case AccKind::kMergeObjects:
      return BsonValue(acc.merged);
    case AccKind::kStdDevPop:
      return std_dev_of(acc.doubles, false);
    case AccKind::kStdDevSamp:
      return std_dev_of(acc.doubles, true);
    case AccKind::kPercentile:
      // The ranks are unset when no document was fed, and an empty list stands in for them.
      return percentile_finalize(false, acc.ranks.value_or(std::vector<double>{}), acc.doubles);
    case AccKind::kMedian:
      return percentile_finalize(true, std::nullopt, acc.doubles);
    case AccKind::kFirstN:
      return nelem_result(NElemMode::kFirstN, acc.n, acc.values);
    case AccKind::kLastN:
      return nelem_result(NElemMode::kLastN, acc.n, acc.values);
    case AccKind::kMaxN:
      return nelem_result(NElemMode::kMaxN, acc.n, acc.values);
    case AccKind::kMinN:
      return nelem_result(NElemMode::kMinN, acc.n, acc.values);
    case AccKind::kTop:
      // The single forms use a fixed count of 1 in place of acc.n, which belongs to the N forms.
      return topn_result(TopMode::kTop, 1, acc.descending, acc.entries);
    case AccKind::kBottom:
      return topn_result(TopMode::kBottom, 1, acc.descending, acc.entries);
    case AccKind::kTopN:
      return topn_result(TopMode::kTopN, acc.n, acc.descending, acc.entries);
    case AccKind::kBottomN:
      return topn_result(TopMode::kBottomN, acc.n, acc.descending, acc.entries);
  }
  return bare();
}

// Builds the output document with `_id` first and the accumulators in stage order. Each value is
// checked for depth before it is moved into the document, and the first failure drops the whole
// group.
Result<BsonDocument> finalize(BsonValue id, std::span<const std::pair<std::string, Acc>> accs) {
  BsonDocument out;
  out.reserve(accs.size() + 1);
  // A key or a pushed value may hold whole documents, so stage after stage
  // a pipeline could nest its documents without bound.
  if (auto deep = aggregate::check_write_depth("$group", "_id", id); !deep) {
    return std::unexpected(std::move(deep.error()));
  }
  out.append("_id", std::move(id));
  for (const auto& [name, acc] : accs) {
    auto v = finalize_window_value(acc);
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto deep = aggregate::check_write_depth("$group", name, *v); !deep) {
      return std::unexpected(std::move(deep.error()));
    }
    out.set(name, std::move(*v));
  }
  return out;
}

// stat_f64 without NaN, which has no place in a sorted list and would turn a mean into NaN.
std::optional<double> percentile_f64(const BsonValue& v) {
  auto d = stat_f64(v);
  if (d && std::isnan(*d)) return std::nullopt;
  return d;
}

// The value as a double, or nothing if it is not a number. NaN is passed through, and an int64
// beyond 2^53 may be rounded.
std::optional<double> stat_f64(const BsonValue& v) {
  std::optional<double> d;
  if (v.is_double()) {
    d = v.as_double();
  } else if (v.is_int32()) {
    d = v.as_int32();
  } else if (v.is_int64()) {
    d = static_cast<double>(v.as_int64());
  } else if (v.is_decimal()) {
    const std::string text = v.as_decimal().to_string();
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    // The whole text must have been read as a number; a partial parse gives no value.
    if (end != text.c_str() + text.size() || text.empty()) return std::nullopt;
    d = x;
  }
  return d;
}

}  // namespace morvalen_core::group
