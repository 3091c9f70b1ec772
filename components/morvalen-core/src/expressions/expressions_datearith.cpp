// Date arithmetic: $dateAdd, $dateSubtract, $dateDiff and $dateTrunc. All
// unit arithmetic runs on 128-bit integers and is checked: a value that
// would leave the supported range or 64 bits makes the operator decline.
#include <cmath>

#include "expressions_dates_internal.h"

namespace morvalen_core::expressions {

namespace cal = calendar;
using dates::bare;

namespace {

using i128 = __int128;

// Midnight UTC of 2000-01-01, that is 10,957 days of 86,400,000 ms. Read as local time, it is the
// origin from which the hour, minute, second and millisecond bins are counted.
constexpr int64_t kEpoch2000Ms = 946'684'800'000;
constexpr int64_t kDay2000 = 10'957;  // 2000-01-01
// The two ends of the signed 128-bit range, which date_int returns for doubles too large to
// convert.
constexpr i128 kI128Max = ~(static_cast<i128>(1) << 127);
constexpr i128 kI128Min = static_cast<i128>(1) << 127;

// Years beyond this cannot reach the supported range; checking them first
// keeps the calendar arithmetic exact.
constexpr i128 kYearLimit = 1'000'000;

// Division rounding toward negative infinity, where C++ rounds toward zero; dates before 2000 and
// negative month counts need it. For -1 and 12 the quotient is 0 with remainder -1, the signs
// differ, so the result is -1 and floor_mod gives 11. The divisor must not be zero.
i128 floor_div(i128 a, i128 b) {
  const i128 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
i128 floor_mod(i128 a, i128 b) { return a - floor_div(a, b) * b; }

struct UnitLength {
  std::string_view name;
  int64_t ms;
};
// Only units with a constant length belong here. Month, quarter and year are absent, so a lookup
// for them comes back empty, just as it does for an unknown name.
constexpr UnitLength kFixedUnits[] = {
    {"week", 604'800'000}, {"day", 86'400'000}, {"hour", 3'600'000},
    {"minute", 60'000},    {"second", 1000},    {"millisecond", 1},
};

std::optional<int64_t> fixed_unit_ms(std::string_view unit) {
  for (const UnitLength& u : kFixedUnits) {
    if (u.name == unit) return u.ms;
  }
  return std::nullopt;
}

// The comparison is done in 128 bits before the cast, so a huge value cannot wrap into the range.
// Both limits are themselves accepted.
Result<int64_t> in_range(i128 ms) {
  if (ms < dates::kMinSupportedMs || ms > dates::kMaxSupportedMs) return std::unexpected(bare());
  return static_cast<int64_t>(ms);
}

// Moves by whole months, keeps the time of day and clamps the day to the target month: 31 January
// plus 1 month gives t = 1, month 2 and day 28 or 29. From January, -1 month gives t = -1, which
// floors to the previous year and month 12.
Result<int64_t> add_months(int64_t start_ms, i128 months) {
  const auto [day, ms_of_day] = dates::split_local(start_ms);
  const cal::CivilDate date = cal::civil_from_days(day);
  i128 t = 0;
  if (__builtin_add_overflow(static_cast<i128>(date.month - 1), months, &t)) {
    return std::unexpected(bare());
  }
  const i128 year = static_cast<i128>(date.year) + floor_div(t, 12);
  // Checked in 128 bits before the year is narrowed for the calendar calls below.
  if (year < 1 || year > 9999) return std::unexpected(bare());
  const int month = static_cast<int>(floor_mod(t, 12)) + 1;
  const int dim = cal::days_in_month(static_cast<int64_t>(year), month);
  const int target_day = std::min(date.day, dim);
  return in_range(
      static_cast<i128>(cal::days_from_civil(static_cast<int64_t>(year), month, target_day)) *
          cal::kMillisPerDay +
      ms_of_day);
}

// Shifts on whatever clock start_ms is given in, UTC or local, and returns the same clock. Year,
// quarter and month go through the calendar; the rest are a multiple of a fixed length. An unknown
// unit declines at the length lookup.
Result<int64_t> shift_date(int64_t start_ms, std::string_view unit, i128 amount) {
  i128 months = 0;
  if (unit == "year" || unit == "quarter" || unit == "month") {
    const int factor = unit == "year" ? 12 : unit == "quarter" ? 3 : 1;
    if (__builtin_mul_overflow(amount, factor, &months)) return std::unexpected(bare());
    return add_months(start_ms, months);
  }
  const std::optional<int64_t> len = fixed_unit_ms(unit);
  if (!len) return std::unexpected(bare());
  i128 delta = 0;
  if (__builtin_mul_overflow(amount, static_cast<i128>(*len), &delta)) {
    return std::unexpected(bare());
  }
  i128 out = 0;
  if (__builtin_add_overflow(delta, static_cast<i128>(start_ms), &out)) {
    return std::unexpected(bare());
  }
  return in_range(out);
}

// The first day of a week for each startOfWeek name.
Result<int64_t> week_reference_days(const std::optional<std::string>& start_of_week) {
  // Without startOfWeek, weeks begin on Sunday: day 10,958 is 2000-01-02.
  if (!start_of_week) return kDay2000 + 1;
  // Day numbers of the first seven days of 2000, one for each weekday. 2000-01-01 was a Saturday,
  // hence 10957 there. Names are lower case because the comparison below folds only the given
  // text.
  static constexpr std::pair<std::string_view, int64_t> kDays[] = {
      {"sunday", 10958},   {"monday", 10959}, {"tuesday", 10960},  {"wednesday", 10961},
      {"thursday", 10962}, {"friday", 10963}, {"saturday", 10957},
  };
  const std::string& given = *start_of_week;
  // Ignores case for ASCII letters and needs the full name: "Monday" matches, "mon" fails on
  // length.
  auto same = [&given](std::string_view name) {
    if (given.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const char c =
          given[i] >= 'A' && given[i] <= 'Z' ? static_cast<char>(given[i] + 32) : given[i];
      if (c != name[i]) return false;
    }
    return true;
  };
  for (const auto& [name, day] : kDays) {
    if (same(name)) return day;
  }
  return std::unexpected(bare());
}

// startOfWeek when present: evaluated, and it must be a string.
Result<std::optional<std::string>> start_of_week_arg(const BsonDocument& doc,
                                                     const EvalContext& ctx) {
  // This runs whatever the unit is, so a value that is not a string, null included, declines even
  // for hours. The name itself is looked up only when the unit is week.
  const BsonValue* f = doc.get("startOfWeek");
  if (f == nullptr) return std::optional<std::string>();
  auto v = eval(*f, ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_string()) return std::unexpected(bare());
  return std::optional<std::string>(v->as_string());
}

// The calendar-unit position of a bin start, as local milliseconds at
// midnight of a day number.
Result<int64_t> local_midnight(i128 day) {
  // A day this far out cannot land in the supported range whatever the zone.
  if (day < -800'000 || day > 3'000'000) return std::unexpected(bare());
  return static_cast<int64_t>(day * cal::kMillisPerDay);
}

// Numbers the bin that holds the instant. Bin 0 starts at the 2000 reference point and earlier
// bins are negative. bin must be positive. bin_start turns the number back into a date, so both
// must use the same reference points.
Result<i128> date_bin_index(int64_t instant, std::string_view unit, i128 bin, const BsonValue* tz,
                            const std::optional<std::string>& start_of_week) {
  if (const auto len = subday_unit_ms(unit)) {
    // Units below a day are measured as elapsed time from local midnight of 2000-01-01. In UTC
    // with 2-hour bins, 05:30 that day is 19,800,000 / 7,200,000, which floors to bin 2.
    auto r = tz_instant_from_local_ms(tz, kEpoch2000Ms);
    if (!r) return std::unexpected(std::move(r.error()));
    i128 bin_len = 0;
    if (__builtin_mul_overflow(bin, static_cast<i128>(*len), &bin_len) || bin_len > INT64_MAX) {
      return std::unexpected(bare());
    }
    return floor_div(static_cast<i128>(instant) - *r, bin_len);
  }
  // Day and longer units depend on the local calendar date, so the offset in force at this instant
  // is applied before the day number is taken.
  auto offset = timezone_offset_ms(tz, instant);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto local = dates::add_offset(instant, *offset);
  if (!local) return std::unexpected(std::move(local.error()));
  const int64_t d = dates::split_local(*local).day;
  const cal::CivilDate date = cal::civil_from_days(d);
  if (unit == "day") return floor_div(static_cast<i128>(d) - kDay2000, bin);
  if (unit == "week") {
    auto ref = week_reference_days(start_of_week);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // Whole weeks first, then bins. Dividing in two steps avoids forming 7 * bin, which could
    // overflow for a very large binSize.
    return floor_div(floor_div(static_cast<i128>(d) - *ref, 7), bin);
  }
  const i128 year = date.year;
  // 24001 is 2000 * 12 + 1, so January 2000 is month 0 and March 2001 is 24012 + 3 - 24001 = 14.
  if (unit == "month") return floor_div(year * 12 + date.month - 24001, bin);
  // The same idea in quarters: the first quarter of 2000 is 0, and May 1999 is 1 + 7996 - 8000 =
  // -3.
  if (unit == "quarter") return floor_div((date.month - 1) / 3 + year * 4 - 8000, bin);
  if (unit == "year") return floor_div(year - 2000, bin);
  // Unknown unit names end up here, which is what rejects them for $dateDiff and $dateTrunc.
  return std::unexpected(bare());
}

// The first instant of bin `index`.
Result<int64_t> bin_start(i128 index, std::string_view unit, i128 bin, const BsonValue* tz,
                          const std::optional<std::string>& start_of_week) {
  // Distance of the bin start from the reference, in units. With an enormous bin, a date before
  // 2000 has index -1 and lands far out of range, so it declines; a later date has index 0 and
  // gives the reference itself.
  i128 n = 0;
  if (__builtin_mul_overflow(index, bin, &n)) return std::unexpected(bare());
  if (const auto len = subday_unit_ms(unit)) {
    auto r = tz_instant_from_local_ms(tz, kEpoch2000Ms);
    if (!r) return std::unexpected(std::move(r.error()));
    i128 delta = 0;
    if (__builtin_mul_overflow(n, static_cast<i128>(*len), &delta)) return std::unexpected(bare());
    i128 out = 0;
    if (__builtin_add_overflow(delta, static_cast<i128>(*r), &out)) return std::unexpected(bare());
    return in_range(out);
  }
  i128 day = 0;
  if (unit == "day" || unit == "week") {
    i128 ref = kDay2000;
    i128 days = n;
    if (unit == "week") {
      auto r = week_reference_days(start_of_week);
      if (!r) return std::unexpected(std::move(r.error()));
      ref = *r;
      if (__builtin_mul_overflow(n, 7, &days)) return std::unexpected(bare());
    }
    if (__builtin_add_overflow(days, ref, &day)) return std::unexpected(bare());
  } else {
    // Quarters and years are converted to months since January 2000. Quarter -3 gives -9 months,
    // which floors to year 1999 with remainder 3, so 1 April 1999. Any other unit would be taken
    // as months here, so date_bin_index has to run first.
    i128 months = n;
    if (unit == "quarter" && __builtin_mul_overflow(n, 3, &months)) return std::unexpected(bare());
    if (unit == "year" && __builtin_mul_overflow(n, 12, &months)) return std::unexpected(bare());
    const i128 year = 2000 + floor_div(months, 12);
    if (year < -kYearLimit || year > kYearLimit) return std::unexpected(bare());
    day = cal::days_from_civil(static_cast<int64_t>(year),
                               static_cast<int>(floor_mod(months, 12)) + 1, 1);
  }
  auto local = local_midnight(day);
  if (!local) return local;
  // The conversion receives only the local midnight, so the offset used for the input date is not
  // carried over to the bin start.
  auto instant = tz_instant_from_local_ms(tz, *local);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return in_range(*instant);
}

}  // namespace

// Accepts integers and doubles with no fraction: 2.0 is 2, while 2.5, NaN, infinities and other
// types give nothing.
std::optional<i128> date_int(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (v.is_double()) {
    const double d = v.as_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // The constant is 2^127. Casting a double at or beyond it would be undefined behaviour, so
    // such values are clamped first.
    if (d >= 1.7014118346046923e38) return kI128Max;
    if (d <= -1.7014118346046923e38) return kI128Min;
    return static_cast<i128>(d);
  }
  return std::nullopt;
}

// Day and week have fixed lengths but follow the local calendar, so they are left out. An empty
// result therefore means a calendar unit or an unknown name.
std::optional<int64_t> subday_unit_ms(std::string_view unit) {
  if (unit == "week" || unit == "day") return std::nullopt;
  return fixed_unit_ms(unit);
}

Result<BsonValue> op_date_add(const BsonValue& arg, const EvalContext& ctx, int sign) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto start = dates::eval_field_or_null(doc, "startDate", ctx);
  if (!start) return start;
  auto amount = dates::eval_field_or_null(doc, "amount", ctx);
  if (!amount) return amount;
  // Both fields are evaluated before this test, so an error in amount wins over a null startDate.
  // A null result skips the checks on unit and timezone.
  if (start->is_null() || amount->is_null()) return BsonValue(BsonNull{});
  if (start->type() != BsonType::kDateTime) return std::unexpected(bare());
  const BsonValue* unit_expr = doc.get("unit");
  if (unit_expr == nullptr) return std::unexpected(bare());
  auto unit = eval(*unit_expr, ctx);
  if (!unit) return unit;
  if (!unit->is_string()) return std::unexpected(bare());
  const std::optional<i128> n = date_int(*amount);
  if (!n) return std::unexpected(bare());
  i128 signed_amount = 0;
  // Negating the lowest 128-bit value, which date_int can return, would overflow.
  if (__builtin_mul_overflow(*n, static_cast<i128>(sign), &signed_amount)) {
    return std::unexpected(bare());
  }
  const BsonValue* tz = doc.get("timezone");
  // The zone is validated even for hours and shorter units, whose result it does not change.
  if (auto ok = validate_timezone(tz); !ok) return std::unexpected(std::move(ok.error()));
  const int64_t start_ms = start->as_date_time().millis;
  const std::string& unit_name = unit->as_string();
  if (tz != nullptr && tz->is_string() && !subday_unit_ms(unit_name)) {
    // Calendar units follow the local clock: a day later keeps the time of
    // day across a daylight-saving change.
    auto offset = timezone_offset_ms(tz, start_ms);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto local = dates::add_offset(start_ms, *offset);
    if (!local) return std::unexpected(std::move(local.error()));
    auto shifted = shift_date(*local, unit_name, signed_amount);
    if (!shifted) return std::unexpected(std::move(shifted.error()));
    auto instant = tz_instant_from_local_ms(tz, *shifted);
    if (!instant) return std::unexpected(std::move(instant.error()));
    // shift_date checked the local value; going back to an instant can cross the limit again.
    auto checked = in_range(*instant);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return BsonValue(BsonDateTime{*checked});
  }
  auto shifted = shift_date(start_ms, unit_name, signed_amount);
  if (!shifted) return std::unexpected(std::move(shifted.error()));
  return BsonValue(BsonDateTime{*shifted});
}

// Counts unit boundaries crossed, not elapsed time: 10:59 to 11:01 is 1 hour, and 31 December
// 23:59 to midnight is 1 year. The result is negative when endDate is in an earlier bin.
Result<BsonValue> op_date_diff(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  const BsonValue* start_expr = doc.get("startDate");
  const BsonValue* end_expr = doc.get("endDate");
  const BsonValue* unit_expr = doc.get("unit");
  if (start_expr == nullptr || end_expr == nullptr || unit_expr == nullptr) {
    return std::unexpected(bare());
  }
  auto start = eval(*start_expr, ctx);
  if (!start) return start;
  auto end = eval(*end_expr, ctx);
  if (!end) return end;
  if (start->is_null() || end->is_null()) return BsonValue(BsonNull{});
  if (start->type() != BsonType::kDateTime || end->type() != BsonType::kDateTime) {
    return std::unexpected(bare());
  }
  auto unit = eval(*unit_expr, ctx);
  if (!unit) return unit;
  if (!unit->is_string()) return std::unexpected(bare());
  const BsonValue* tz = doc.get("timezone");
  if (auto ok = validate_timezone(tz, "$dateDiff"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto start_of_week = start_of_week_arg(doc, ctx);
  if (!start_of_week) return std::unexpected(std::move(start_of_week.error()));
  // Bin size 1 makes the index a plain unit count. Both calls share unit, zone and week start, so
  // the reference point cancels in the subtraction.
  auto a = date_bin_index(start->as_date_time().millis, unit->as_string(), 1, tz, *start_of_week);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = date_bin_index(end->as_date_time().millis, unit->as_string(), 1, tz, *start_of_week);
  if (!b) return std::unexpected(std::move(b.error()));
  const std::optional<int64_t> diff = dates::narrow(*b - *a);
  if (!diff) return std::unexpected(bare());
  return BsonValue(*diff);
}

// Bins are counted from 2000, not from the start of the date's own year. With unit month and
// binSize 5, 15 March 2001 is month 14, so bin 2, which starts at month 10: 1 November 2000.
Result<BsonValue> op_date_trunc(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto date = dates::eval_field_or_null(doc, "date", ctx);
  if (!date) return date;
  if (date->is_null()) return BsonValue(BsonNull{});
  if (date->type() != BsonType::kDateTime) return std::unexpected(bare());
  const BsonValue* unit_expr = doc.get("unit");
  if (unit_expr == nullptr) return std::unexpected(bare());
  auto unit = eval(*unit_expr, ctx);
  if (!unit) return unit;
  if (!unit->is_string()) return std::unexpected(bare());
  i128 bin = 1;
  if (const BsonValue* bin_expr = doc.get("binSize")) {
    auto v = eval(*bin_expr, ctx);
    if (!v) return v;
    const std::optional<i128> n = date_int(*v);
    // A positive size keeps the divisor in date_bin_index from being zero. A binSize that
    // evaluates to null declines, unlike an absent one, which means 1.
    if (!n || *n <= 0) return std::unexpected(bare());
    bin = *n;
  }
  const BsonValue* tz = doc.get("timezone");
  if (auto ok = validate_timezone(tz, "$dateTrunc"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto start_of_week = start_of_week_arg(doc, ctx);
  if (!start_of_week) return std::unexpected(std::move(start_of_week.error()));
  const std::string& unit_name = unit->as_string();
  auto index = date_bin_index(date->as_date_time().millis, unit_name, bin, tz, *start_of_week);
  if (!index) return std::unexpected(std::move(index.error()));
  auto start = bin_start(*index, unit_name, bin, tz, *start_of_week);
  if (!start) return std::unexpected(std::move(start.error()));
  return BsonValue(BsonDateTime{*start});
}

}  // namespace morvalen_core::expressions
