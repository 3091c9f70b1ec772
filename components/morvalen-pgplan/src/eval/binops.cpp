// SQL operators on two folded values.
#include "morvalen_pgplan/binops.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "morvalen_pgplan/array_literal.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "types/datetime_internal.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kBigintOutOfRange = "bigint out of range";
constexpr std::string_view kDateOutOfRange = "date out of range";
constexpr std::string_view kTimestampOutOfRange = "timestamp out of range";
constexpr std::string_view kIntervalOutOfRange = "interval out of range";
// Far beyond every date PostgreSQL holds, yet safe for the day arithmetic.
constexpr int64_t kMaxWideYear = 100'000'000;

bool is_int(const BsonValue& v) { return v.is_int32() || v.is_int64(); }
// Callers must have tested is_int first, as any value that is not an int32 is read as an int64.
int64_t int_of(const BsonValue& v) { return v.is_int32() ? v.as_int32() : v.as_int64(); }

// A numeric comes in two forms: a BSON decimal, or a document with a "__numeric" key.
bool is_numeric(const BsonValue& v) {
  if (v.is_decimal()) return true;
  const BsonDocument* d = v.get_if<BsonDocument>();
  return d != nullptr && d->contains("__numeric");
}

// Stricter than the numeric test: "__record" must be an array and may be accompanied only by
// "__record_types", so a document that merely has such a key among others is not taken for a
// record.
bool is_record(const BsonValue& v) {
  const BsonDocument* d = v.get_if<BsonDocument>();
  if (d == nullptr) return false;
  const BsonValue* fields = d->get("__record");
  if (fields == nullptr || !fields->is_array()) return false;
  return d->size() == 1 || (d->size() == 2 && d->contains("__record_types"));
}

std::optional<Interval> interval_of(const BsonValue& v) {
  if (!v.is_document()) return std::nullopt;
  return Interval::from_bson(v);
}

// PostgreSQL's dates, in days since 1970-01-01: 4714-11-24 BC (Julian
// day 0) to 5874897-12-31.
constexpr int64_t kFirstDateDay = -2'440'588;
constexpr int64_t kLastDateDay = 2'145'042'905;

// A date beyond the calendar's years ("300000-01-01", "5000-01-01 BC"),
// as its days; the calendar arithmetic holds far beyond these.
std::optional<int64_t> wide_date_days(std::string_view text) {
  if (classify_wide_date(text) != WideDateClass::Wide) return std::nullopt;
  const bool bc = text.ends_with(" BC") || text.ends_with(" bc");
  // Cuts the three characters of " BC" and trims what is left, so that the day part ends in a
  // digit when it is read below.
  if (bc) text = dt::trim(text.substr(0, text.size() - 3));
  const size_t d1 = text.find('-');
  const size_t d2 = d1 == std::string_view::npos ? d1 : text.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto year = dt::read_i64(text.substr(0, d1));
  const auto month = dt::read_u32(text.substr(d1 + 1, d2 - d1 - 1));
  const auto day = dt::read_u32(text.substr(d2 + 1));
  if (!year || !month || !day || *year > kMaxWideYear) return std::nullopt;
  // There is no year 0 in the written calendar, so BC years shift by one for the arithmetic: 1 BC
  // becomes 0 and 5000 BC becomes -4999.
  return dt::days_from_civil(bc ? 1 - *year : *year, *month, *day);
}

// Days since 1970-01-01 of a date text, or nothing when it is no date.
std::optional<int64_t> date_days(const BsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = dt::trim(v.as_string());
  auto d = parse_date_era(t);
  // The wide reading is tried only after the ordinary date parser has failed.
  if (!d) return wide_date_days(t);
  return dt::days_from_civil(d->year, d->month, d->day);
}

Result<BsonValue> date_text(int64_t days) {
  // The range check comes first, which also keeps the year small enough for the int32_t cast
  // below.
  if (days > kLastDateDay || days < kFirstDateDay) {
    return std::unexpected(Error::datetime_field_overflow(std::string(kDateOutOfRange)));
  }
  const dt::Civil c = dt::civil_from_days(days);
  return BsonValue(render_date_pg(CalendarDate{static_cast<int32_t>(c.year), c.month, c.day}));
}

// Follows the first element at each level, which gives the true depth only for rectangular arrays.
// A scalar has depth 0, an empty array 1, and [[1,2],[3,4]] has 2.
size_t array_depth(const BsonValue& v) {
  size_t depth = 0;
  const BsonValue* at = &v;
  while (const BsonArray* a = at->get_if<BsonArray>()) {
    ++depth;
    if (a->empty()) break;
    at = &a->front();
  }
  return depth;
}

Result<BsonValue> concat_arrays(BsonValue left, BsonValue right) {
  // For array concatenation NULL acts as the neutral element, so the other operand is returned
  // whole. That is why eval_binary calls this before its general NULL rule.
  if (left.is_null()) return right;
  if (right.is_null()) return left;
  if (left.is_array() && right.is_array()) {
    // An empty array is neutral as well. It has depth 1, so without this step joining it to a
    // two-dimensional array would add it as an element and fail the rectangular check.
    if (left.as_array().empty()) return right;
    if (right.as_array().empty()) return left;
  }
  const size_t dl = array_depth(left);
  const size_t dr = array_depth(right);
  BsonArray out;
  // Equal depths join the elements: [1,2] || [3] gives [1,2,3]. The caller guarantees at least one
  // array, so equal depths mean both operands are arrays.
  if (dl == dr) {
    out = std::move(left.as_array());
    for (BsonValue& e : right.as_array()) out.push_back(std::move(e));
  } else if (dl == dr + 1) {
    // A difference of one level makes the shallower side a single element: [[1,2]] || [3,4] gives
    // [[1,2],[3,4]], and [1] || 2 gives [1,2].
    out = std::move(left.as_array());
    out.push_back(std::move(right));
  } else if (dr == dl + 1) {
    out.reserve(right.as_array().size() + 1);
    out.push_back(std::move(left));
    for (BsonValue& e : right.as_array()) out.push_back(std::move(e));
  } else {
    return std::unexpected(Error::invalid_text(std::string(kIncompatibleArrays)));
  }
  // Depths alone do not compare lengths: [[1,2]] || [3] passes the tests above but would leave
  // rows of two and one elements, so it is refused here.
  if (!array_rectangular(out)) {
    return std::unexpected(Error::invalid_text(std::string(kIncompatibleArrays)));
  }
  return BsonValue(std::move(out));
}

// The SQL text of one non-null operand of "||".
std::string concat_text(const BsonValue& v) {
  if (v.is_string()) return v.as_string();
  // Direct renderings come first, and the general cast to text is tried only for kinds they do not
  // cover. If that cast fails or gives no string, cast_source_text supplies the text, so this
  // function reports no error.
  if (is_int(v)) return std::to_string(int_of(v));
  if (v.is_double()) return geo::float8_text(v.as_double());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (auto n = numeric::numeric_text(v)) return *n;
  if (auto iv = interval_of(v)) return render_interval(*iv);
  if (auto text = cast_value(v, "text"); text && text->is_string()) return text->as_string();
  return cast_source_text(v);
}

bool is_comparison(std::string_view op) {
  return op == "=" || op == "<" || op == ">" || op == "<>" || op == "!=" || op == "<=" ||
         op == ">=";
}

Result<BsonValue> compare(std::string_view op, const BsonValue& l, const BsonValue& r) {
  // Records are tested before the array and constant rules, because their values sit in an array
  // inside a document and are compared field by field.
  if (is_record(l) && is_record(r)) {
    return record_compare(op, l.as_document().get("__record")->as_array(),
                          r.as_document().get("__record")->as_array(), true);
  }
  // An array against a scalar is a missing operator, as in PostgreSQL, not a comparison that
  // yields false.
  if (l.is_array() != r.is_array()) {
    return std::unexpected(
        Error::undefined_function("operator does not exist: " + inferred_type(l) + " " +
                                  std::string(op) + " " + inferred_type(r)));
  }
  const Ordering o = compare_constants(l, r);
  if (o == Ordering::NotComparable) {
    return std::unexpected(Error::unsupported("comparing " + std::string(value_kind_name(l)) +
                                              " with " + std::string(value_kind_name(r)) +
                                              " using " + std::string(op)));
  }
  // The ordering is computed once and then read according to the operator, so all comparison
  // operators agree with each other.
  return BsonValue(ordering_holds(op, o));
}

// Interval ± interval, checked: a sum past the fields' range is an error
// rather than a wrapped value.
Result<BsonValue> add_intervals(const Interval& l, const Interval& r, int sign) {
  int32_t months = 0;
  int32_t days = 0;
  int64_t micros = 0;
  // The first field that overflows stops the chain and the partial sums are discarded. Subtraction
  // has its own calls because negating the right side first would overflow for the smallest value
  // of a field.
  const bool overflow = sign > 0 ? (__builtin_add_overflow(l.months, r.months, &months) ||
                                    __builtin_add_overflow(l.days, r.days, &days) ||
                                    __builtin_add_overflow(l.micros, r.micros, &micros))
                                 : (__builtin_sub_overflow(l.months, r.months, &months) ||
                                    __builtin_sub_overflow(l.days, r.days, &days) ||
                                    __builtin_sub_overflow(l.micros, r.micros, &micros));
  if (overflow)
    return std::unexpected(Error::datetime_field_overflow(std::string(kIntervalOutOfRange)));
  return Interval{months, days, micros}.to_bson();
}

// Rule of date and time addition and subtraction; nothing when no sub-rule
// applies.
std::optional<Result<BsonValue>> datetime_add(std::string_view op, const BsonValue& l,
                                              const BsonValue& r) {
  // Callers pass only "+" or "-", so anything other than "+" can count as subtraction.
  const int sign = op == "+" ? 1 : -1;
  const auto li = interval_of(l);
  const auto ri = interval_of(r);
  // Rules run from the most specific: two intervals, an instant with an interval, a date with a
  // day count, then two dates. An empty result means that none applied and eval_binary goes on to
  // arithmetic, while an error inside the result ends the evaluation.
  if (li && ri) return add_intervals(*li, *ri, sign);
  if (!li && ri) {
    if (auto instant = instant_micros(l)) {
      auto moved = add_interval_to_micros(*instant, *ri, sign);
      if (!moved) {
        return std::unexpected(Error::datetime_field_overflow(std::string(kTimestampOutOfRange)));
      }
      return BsonValue(render_timestamp(*moved));
    }
  }
  const auto ld = date_days(l);
  if (ld && is_int(r)) {
    // A day count of any size stays exact in 128 bits; date_text refuses
    // what the calendar cannot hold.
    const __int128 days = __int128{*ld} + __int128{sign} * int_of(r);
    if (days > std::numeric_limits<int64_t>::max() || days < std::numeric_limits<int64_t>::min()) {
      return std::unexpected(Error::datetime_field_overflow(std::string(kDateOutOfRange)));
    }
    return date_text(static_cast<int64_t>(days));
  }
  // A day count may stand on the left only for addition, since an integer minus a date has no
  // meaning.
  if (sign > 0 && is_int(l)) {
    if (auto rd = date_days(r)) {
      const __int128 days = __int128{*rd} + int_of(l);
      if (days > std::numeric_limits<int64_t>::max() ||
          days < std::numeric_limits<int64_t>::min()) {
        return std::unexpected(Error::datetime_field_overflow(std::string(kDateOutOfRange)));
      }
      return date_text(static_cast<int64_t>(days));
    }
  }
  if (sign < 0 && ld) {
    // Subtracting two dates gives a plain number of days: 2024-03-01 minus 2024-02-28 is 2,
    // because of the leap day.
    if (auto rd = date_days(r)) return BsonValue(static_cast<int32_t>(*ld - *rd));
  }
  return std::nullopt;
}

// Gives the multiplier as a double, and nothing for a value that cannot scale an interval, so
// interval_scale can go on to its next rule.
std::optional<double> interval_factor(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (is_int(v)) return static_cast<double>(int_of(v));
  if (v.is_decimal()) {
    auto text = numeric::numeric_text(v);
    if (!text) return std::nullopt;
    return numeric::numeric_text_to_f64(*text);
  }
  return std::nullopt;
}

// A scaled field: NaN, or anything past the field's range, is an error
// rather than a made-up or clamped value.
template <typename T>
std::optional<T> field_of(double v) {
  // Written as a negated range test because comparisons with NaN are false, so NaN fails too. The
  // upper bound is strict because the int64_t maximum rounds up to 2^63 as a double, a value the
  // cast could not hold.
  if (!(v >= static_cast<double>(std::numeric_limits<T>::min()) &&
        v < static_cast<double>(std::numeric_limits<T>::max()))) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

Result<BsonValue> scale_interval(const Interval& iv, double f) {
  // Fractions carry downwards, with 30 days to a month and 24 hours to a day: 1 month times 1.5
  // gives 1 month 15 days, and 1 day times 0.5 gives 12 hours. Truncating toward zero keeps the
  // carried part's sign, so -1 month times 1.5 gives -1 month -15 days.
  const double mf = iv.months * f;
  const double months = std::trunc(mf);
  const double df = (mf - months) * 30 + iv.days * f;
  const double days = std::trunc(df);
  const double uf = (df - days) * 86'400'000'000.0 + static_cast<double>(iv.micros) * f;
  const auto m = field_of<int32_t>(months);
  const auto d = field_of<int32_t>(days);
  // Microseconds are the smallest unit, so what remains is rounded instead of being carried
  // further.
  const auto u = field_of<int64_t>(std::round(uf));
  if (!m || !d || !u) {
    return std::unexpected(Error::datetime_field_overflow(std::string(kIntervalOutOfRange)));
  }
  return Interval{*m, *d, *u}.to_bson();
}

std::optional<Result<BsonValue>> interval_scale(std::string_view op, const BsonValue& l,
                                                const BsonValue& r) {
  const auto li = interval_of(l);
  if (li) {
    if (auto f = interval_factor(r)) {
      if (op == "/") {
        // Zero is refused before the reciprocal is taken, as 1 / 0 would give infinity and be
        // reported as an interval out of range.
        if (*f == 0) return std::unexpected(Error::division_by_zero());
        return scale_interval(*li, 1 / *f);
      }
      return scale_interval(*li, *f);
    }
  }
  // Multiplication also works with the interval on the right; division does not, because a number
  // divided by an interval has no meaning.
  if (op == "*" && !li) {
    if (auto ri = interval_of(r)) {
      if (auto f = interval_factor(l)) return scale_interval(*ri, *f);
    }
  }
  return std::nullopt;
}

// Both integers and numerics become decimal text here, so mixed arithmetic such as 1 + 0.1 never
// passes through a double.
std::optional<std::string> exact_text(const BsonValue& v) {
  if (is_int(v)) return std::to_string(int_of(v));
  return numeric::numeric_text(v);
}

Result<BsonValue> integer_arith(std::string_view op, const BsonValue& l, const BsonValue& r) {
  // Both operands are widened to 64 bits, so int32 inputs cannot overflow in the calculation
  // itself.
  const int64_t a = int_of(l);
  const int64_t b = int_of(r);
  int64_t out = 0;
  // Built only on overflow: this runs once per row of a per-row expression.
  // Only an int8 operand can take the 64-bit arithmetic past its limits.
  const auto out_of_range = [] {
    return Error::numeric_out_of_range(std::string(kBigintOutOfRange));
  };
  if (op == "+") {
    if (__builtin_add_overflow(a, b, &out)) return std::unexpected(out_of_range());
  } else if (op == "-") {
    if (__builtin_sub_overflow(a, b, &out)) return std::unexpected(out_of_range());
  } else if (op == "*") {
    if (__builtin_mul_overflow(a, b, &out)) return std::unexpected(out_of_range());
  } else if (op == "/" || op == "%") {
    if (b == 0) return std::unexpected(Error::division_by_zero());
    // Every integer leaves no remainder by -1; only the quotient of the
    // smallest bigint by -1 has no bigint.
    if (b == -1) {
      if (op == "%") {
        out = 0;
      } else if (a == std::numeric_limits<int64_t>::min()) {
        return std::unexpected(out_of_range());
      } else {
        out = -a;
      }
    } else {
      // C++ division truncates toward zero as PostgreSQL's does, and the remainder takes the
      // dividend's sign: -7 / 2 gives -3 and -7 % 2 gives -1.
      out = op == "/" ? a / b : a % b;
    }
  } else {
    return std::unexpected(Error::unsupported("operator " + std::string(op)));
  }
  // The result is an int32 only when both operands were and the value fits. So 2 + 3 stays int32,
  // while int32 2147483647 + 1 comes back as the int64 2147483648.
  if (l.is_int32() && r.is_int32() && out >= std::numeric_limits<int32_t>::min() &&
      out <= std::numeric_limits<int32_t>::max()) {
    return BsonValue(static_cast<int32_t>(out));
  }
  return BsonValue(out);
}

std::optional<double> float_reading(const BsonValue& v, bool any_double) {
  if (v.is_double()) return v.as_double();
  if (is_int(v)) return static_cast<double>(int_of(v));
  // A numeric is read as a double only if the other operand is one. Without a double it gives
  // nothing, and eval_binary reports the operator as unsupported instead of silently losing
  // precision.
  if (any_double && is_numeric(v)) {
    if (auto text = numeric::numeric_text(v)) return numeric::numeric_text_to_f64(*text);
  }
  return std::nullopt;
}

// The remainder operator "%" is left out, so it does not reach the exact decimal arithmetic.
bool one_char_arith(std::string_view op) {
  return op == "+" || op == "-" || op == "*" || op == "/";
}

}  // namespace

// Tries the rules in a fixed order: array concatenation, NULL, other concatenation, comparison,
// dates and intervals, exact numerics, integers, then doubles. Each step relies on the earlier
// ones having taken their cases, so moving one can change the result.
Result<BsonValue> eval_binary(std::string_view op, BsonValue left, BsonValue right) {
  if (op == "||" && (left.is_array() || right.is_array())) {
    return concat_arrays(std::move(left), std::move(right));
  }
  // From here on neither operand is NULL, which the later steps take for granted. Comparisons with
  // NULL also end here, giving NULL and not false.
  if (left.is_null() || right.is_null()) return BsonValue();
  if (op == "||") {
    const BsonBinary* lb = left.get_if<BsonBinary>();
    const BsonBinary* rb = right.get_if<BsonBinary>();
    // Bytes are joined as bytes only when both sides are binary; a binary joined with anything
    // else goes through text.
    if (lb != nullptr && rb != nullptr) {
      BsonBinary out{0, lb->bytes + rb->bytes};
      return BsonValue(std::move(out));
    }
    return BsonValue(concat_text(left) + concat_text(right));
  }
  if (is_comparison(op)) return compare(op, left, right);
  if (op == "+" || op == "-") {
    if (auto r = datetime_add(op, left, right)) return std::move(*r);
  }
  if (op == "*" || op == "/") {
    if (auto r = interval_scale(op, left, right)) return std::move(*r);
  }
  // A double on either side rules out exact arithmetic, because PostgreSQL computes numeric with
  // float8 as float8.
  if (one_char_arith(op) && (is_numeric(left) || is_numeric(right)) && !left.is_double() &&
      !right.is_double()) {
    auto a = exact_text(left);
    auto b = exact_text(right);
    if (a && b) {
      auto r = numeric::decimal_arith(op, *a, *b);
      if (!r) return std::unexpected(std::move(r.error()));
      // An empty inner result means that decimal_arith gave no value, and evaluation falls through
      // to the checks below.
      if (*r) return std::move(**r);
    }
  }
  if (is_int(left) && is_int(right)) return integer_arith(op, left, right);
  const bool any_double = left.is_double() || right.is_double();
  const auto a = float_reading(left, any_double);
  const auto b = float_reading(right, any_double);
  // Two integers were handled above, so passing this check means that at least one operand is a
  // double.
  if (!a || !b) {
    return std::unexpected(
        Error::unsupported("operator " + std::string(op) + " on these operands"));
  }
  if (op == "+") return BsonValue(*a + *b);
  if (op == "-") return BsonValue(*a - *b);
  if (op == "*") return BsonValue(*a * *b);
  if (op == "/") {
    // Checked explicitly because floating-point division would give infinity or NaN where SQL
    // requires an error. The comparison also catches negative zero.
    if (*b == 0.0) return std::unexpected(Error::division_by_zero());
    return BsonValue(*a / *b);
  }
  return std::unexpected(Error::unsupported("operator " + std::string(op)));
}

}  // namespace morvalen_pgplan
