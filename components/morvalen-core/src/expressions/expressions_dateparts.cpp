// Date part operators: single calendar fields of an instant, $dateToParts,
// $dateFromParts and the two halves of a timestamp.
#include <cmath>
#include <limits>

#include "expressions_dates_internal.h"

namespace morvalen_core::expressions {

namespace cal = calendar;
using dates::bare;

namespace {

// Takes instants apart into calendar fields and puts them together again. The reading operators
// evaluate the date, add the timezone offset to get local milliseconds, and let local_field pick a
// value by selector number, so $dateToParts and the single-field operators share one set of rules.
// $dateFromParts goes the other way: it sums its components in 128 bits, so that large ones carry
// over, narrows the sum and only then converts local time to an instant. In each of these a null
// date or component gives null.
constexpr std::string_view kNotADate = "can't convert from BSON type {} to Date";
constexpr int32_t kNotADateCode = 16006;

// ISO week computations are defined only for these years.
constexpr int64_t kMinIsoYear = -262'143;
constexpr int64_t kMaxIsoYear = 262'142;

bool in_iso_range(int64_t year) { return year >= kMinIsoYear && year <= kMaxIsoYear; }

// The operand of a single-field operator: a document with `date` (and
// maybe `timezone`) unless it is an operator call; anything else is the date
// expression itself.
struct DatePartArgs {
  const BsonValue* date;
  // Stays null when the operand is the date expression itself.
  const BsonValue* tz = nullptr;
};

DatePartArgs read_date_part_args(const BsonValue& arg) {
  if (arg.is_document()) {
    const BsonDocument& doc = arg.as_document();
    // A single field whose name starts with "$" is an expression such as {$add: ...}, not an
    // argument document, so it is evaluated whole. A document that lacks `date` is treated the
    // same way.
    const bool operator_call = doc.size() == 1 && doc.at(0).first.starts_with('$');
    if (!operator_call) {
      if (const BsonValue* date = doc.get("date")) return {date, doc.get("timezone")};
    }
  }
  return {&arg};
}

// One selected field of a local time; none when the ISO range is left.
std::optional<int32_t> local_field(int64_t local_ms, int selector) {
  const auto [day, ms] = dates::split_local(local_ms);
  switch (selector) {
    case 3:
      return static_cast<int32_t>(ms / 3'600'000);
    case 4:
      return static_cast<int32_t>(ms / 60'000 % 60);
    case 5:
      return static_cast<int32_t>(ms / 1000 % 60);
    case 6:
      return static_cast<int32_t>(ms % 1000);
    case 7:
      // Day 0, 1970-01-01, was a Thursday: (0 + 4) mod 7 + 1 gives 5, with Sunday as 1.
      return static_cast<int32_t>(cal::floor_mod(day + 4, 7) + 1);
    case 11:
      // The same Thursday gives (0 + 3) mod 7 + 1 = 4, with Monday as 1.
      return static_cast<int32_t>(cal::floor_mod(day + 3, 7) + 1);
    default:
      break;
  }
  const cal::CivilDate date = cal::civil_from_days(day);
  switch (selector) {
    case 0:
      // Milliseconds in 64 bits reach roughly 292 million years either way, so the year fits 32
      // bits.
      return static_cast<int32_t>(date.year);
    case 1:
      return date.month;
    case 2:
      return date.day;
    case 8:
      return static_cast<int32_t>(day - cal::days_from_civil(date.year, 1, 1) + 1);
    case 9:
      return dates::sunday_week(day, date.year);
    case 10:
    case 12: {
      if (!in_iso_range(date.year)) return std::nullopt;
      const cal::IsoWeekDate iso = cal::iso_week_date(day);
      return selector == 10 ? iso.week : static_cast<int32_t>(iso.year);
    }
    default:
      return std::nullopt;
  }
}

// A $dateFromParts component: none means null (the whole result is null).
Result<std::optional<int64_t>> dfp_comp(const BsonDocument& doc, std::string_view name,
                                        int64_t default_value, const EvalContext& ctx) {
  const BsonValue* f = doc.get(name);
  // An absent field takes the default, unlike a field that evaluates to null, which ends in the
  // empty optional below.
  if (f == nullptr) return default_value;
  auto v = eval(*f, ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return std::optional<int64_t>();
  if (v->is_int32()) return int64_t{v->as_int32()};
  if (v->is_int64()) return v->as_int64();
  if (v->is_double()) {
    const double d = v->as_double();
    // Whole doubles such as 3.0 are taken; 3.5, NaN and the infinities decline.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::unexpected(bare());
    // Casting a double outside the 64-bit range is undefined in C++, so such values are pinned to
    // the nearest limit before the cast.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::unexpected(bare());
}

}  // namespace

int dates::sunday_week(int64_t day, int64_t year) {
  const int64_t jan1 = cal::days_from_civil(year, 1, 1);
  // Days from January 1 to the first Sunday; the outer remainder turns 7 into 0 when the year
  // starts on one. In 2024 January 1 is a Monday, which gives 6, so January 6 is in week 0 and
  // January 7 opens week 1.
  const int64_t first_sunday = (7 - cal::floor_mod(jan1 + 4, 7)) % 7;
  // The day has to lie in the given year, since k is taken as a count from its January 1.
  const int64_t k = day - jan1;
  return k < first_sunday ? 0 : static_cast<int>((k - first_sunday) / 7 + 1);
}

// Gives the instant held by a date, a timestamp or an ObjectId, and none for other types. An array
// with one element stands for that element; an empty or longer one has no instant.
std::optional<int64_t> timestamp_bearing_millis(const BsonValue& v) {
  const BsonValue* cur = &v;
  // One-element arrays nest; the BSON reader's depth cap bounds the loop.
  while (cur->is_array() && cur->as_array().size() == 1) cur = &cur->as_array().front();
  switch (cur->type()) {
    case BsonType::kDateTime:
      return cur->as_date_time().millis;
    case BsonType::kTimestamp:
      return int64_t{cur->as_timestamp().seconds} * 1000;
    case BsonType::kObjectId: {
      const auto& b = cur->as_object_id().bytes;
      // The first four bytes of an ObjectId are its creation time in seconds, most significant
      // byte first. They are widened before the shift so that the top byte does not reach a sign
      // bit.
      const uint32_t seconds =
          (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
      return int64_t{seconds} * 1000;
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> civil_millis(int64_t year, int64_t month, int64_t day, int64_t hour,
                                    int64_t minute, int64_t second, int64_t millisecond) {
  // Second 60 is let through and rolls over, so 23:59:60 becomes midnight of the next day. The
  // millisecond has no range test and is simply added.
  if (month < 1 || month > 12 || day < 1 ||
      day > cal::days_in_month(year, static_cast<int>(month)) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  // Years beyond what 64-bit milliseconds reach cannot give an instant.
  constexpr int64_t kYearLimit = 300'000'000;
  if (year < -kYearLimit || year > kYearLimit) return std::nullopt;
  // Near the year limit the product passes 64 bits: 300 million years are about 9.47e18 ms, above
  // the maximum of about 9.22e18. The sum is therefore made in 128 bits and narrow decides whether
  // it fits.
  const __int128 ms = static_cast<__int128>(cal::days_from_civil(year, static_cast<int>(month),
                                                                 static_cast<int>(day))) *
                          cal::kMillisPerDay +
                      hour * 3'600'000 + minute * 60'000 + second * 1000 +
                      static_cast<__int128>(millisecond);
  return dates::narrow(ms);
}

Result<BsonValue> date_part(const BsonValue& arg, const EvalContext& ctx, int selector) {
  const DatePartArgs args = read_date_part_args(arg);
  auto v = eval(*args.date, ctx);
  if (!v) return v;
  // Null returns before the timezone is looked at, so a null date wins over a bad timezone.
  if (v->is_null()) return BsonValue(BsonNull{});
  const std::optional<int64_t> ms = timestamp_bearing_millis(*v);
  if (!ms)
    return std::unexpected(wrong_type(kNotADateCode, kNotADate, *args.date, *v, ctx.current));
  // The offset is asked for at this instant, because a zone's offset can change over the year.
  auto offset = timezone_offset_ms(args.tz, *ms);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto local = dates::add_offset(*ms, *offset);
  if (!local) return std::unexpected(std::move(local.error()));
  const std::optional<int32_t> out = local_field(*local, selector);
  if (!out) return std::unexpected(bare());
  return BsonValue(*out);
}

Result<BsonValue> op_date_to_parts(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  auto v = dates::eval_field_or_null(doc, "date", ctx);
  if (!v) return v;
  if (v->is_null()) return BsonValue(BsonNull{});
  // Stricter than date_part: timestamps, ObjectIds and one-element arrays are not accepted here.
  if (v->type() != BsonType::kDateTime) return std::unexpected(bare());
  const int64_t ms = v->as_date_time().millis;
  auto offset = timezone_offset_ms(doc.get("timezone"), ms);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto local = dates::add_offset(ms, *offset);
  if (!local) return std::unexpected(std::move(local.error()));
  bool iso = false;
  if (const BsonValue* flag = doc.get("iso8601")) {
    auto f = eval(*flag, ctx);
    if (!f) return f;
    if (!f->is_bool()) return std::unexpected(bare());
    iso = f->as_bool();
  }
  static constexpr std::string_view kCivilNames[] = {"year", "month", "day"};
  static constexpr std::string_view kIsoNames[] = {"isoWeekYear", "isoWeek", "isoDayOfWeek"};
  static constexpr int kCivilSelectors[] = {0, 1, 2};
  // Listed in the order of kIsoNames, which is not numeric order.
  static constexpr int kIsoSelectors[] = {12, 10, 11};
  static constexpr std::string_view kTimeNames[] = {"hour", "minute", "second", "millisecond"};
  BsonDocument out;
  for (int i = 0; i < 3; ++i) {
    auto f = local_field(*local, iso ? kIsoSelectors[i] : kCivilSelectors[i]);
    if (!f) return std::unexpected(bare());
    out.append(std::string(iso ? kIsoNames[i] : kCivilNames[i]), BsonValue(*f));
  }
  for (int i = 0; i < 4; ++i) {
    // Selectors 3 to 6 return a value for any local time, so the result is used without a test.
    out.append(std::string(kTimeNames[i]), BsonValue(*local_field(*local, 3 + i)));
  }
  return BsonValue(std::move(out));
}

Result<BsonValue> op_date_from_parts(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  // Components in their evaluation order; a null ends the operator at once.
  int64_t values[7] = {};
  // False means the component was null; the caller then returns null without evaluating the
  // components after it.
  auto read = [&](int slot, std::string_view name, int64_t def) -> Result<bool> {
    auto c = dfp_comp(doc, name, def, ctx);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!c->has_value()) return false;
    values[slot] = **c;
    return true;
  };
  static constexpr std::string_view kTime[] = {"hour", "minute", "second", "millisecond"};
  for (int i = 0; i < 4; ++i) {
    auto r = read(3 + i, kTime[i], 0);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return BsonValue(BsonNull{});
  }
  const bool iso_form = doc.get("isoWeekYear") != nullptr || doc.get("isoWeek") != nullptr ||
                        doc.get("isoDayOfWeek") != nullptr;
  static constexpr std::string_view kIso[] = {"isoWeekYear", "isoWeek", "isoDayOfWeek"};
  static constexpr std::string_view kCivil[] = {"year", "month", "day"};
  const auto& names = iso_form ? kIso : kCivil;
  // The leading year is required in either form, although read would otherwise fill in 1.
  if (doc.get(names[0]) == nullptr) return std::unexpected(bare());
  for (int i = 0; i < 3; ++i) {
    auto r = read(i, names[i], 1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return BsonValue(BsonNull{});
  }
  const int64_t year = values[0];
  if (year < 1 || year > 9999) return std::unexpected(bare());
  __int128 days = 0;
  if (iso_form) {
    // Week and day are plain distances from Monday of week 1, so values beyond the year carry on:
    // week 2, day 3 adds 7 + 2 = 9 days.
    days = static_cast<__int128>(cal::days_from_iso_week(year, 1, 1)) +
           (static_cast<__int128>(values[1]) - 1) * 7 + (static_cast<__int128>(values[2]) - 1);
  } else {
    // Counts months from year 0 so that any month number carries into the year. Month 14 of 2023
    // gives 24289, which is year 2024 with remainder 1, so February 2024; month 0 gives December
    // 2022.
    const __int128 t = static_cast<__int128>(year) * 12 + values[1] - 1;
    // Division in C++ rounds toward zero, so negative totals take the second form, which rounds
    // down.
    const __int128 ny = t >= 0 ? t / 12 : -((-t + 11) / 12);
    if (ny < 1 || ny > 9999) return std::unexpected(bare());
    const int nm = static_cast<int>(t - ny * 12) + 1;
    // The day is added to the first of the month, so day 0 is the last day of the month before.
    days = static_cast<__int128>(cal::days_from_civil(static_cast<int64_t>(ny), nm, 1)) +
           values[2] - 1;
  }
  const __int128 local = days * cal::kMillisPerDay + static_cast<__int128>(values[3]) * 3'600'000 +
                         static_cast<__int128>(values[4]) * 60'000 +
                         static_cast<__int128>(values[5]) * 1000 + values[6];
  const std::optional<int64_t> local_ms = dates::narrow(local);
  if (!local_ms) return std::unexpected(bare());
  auto instant = tz_instant_from_local_ms(doc.get("timezone"), *local_ms);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return BsonValue(BsonDateTime{*instant});
}

Result<BsonValue> op_ts_field(const BsonValue& arg, const EvalContext& ctx, bool second) {
  auto v = eval(arg, ctx);
  if (!v) return v;
  if (v->is_null()) return BsonValue(BsonNull{});
  if (v->type() == BsonType::kTimestamp) {
    const BsonTimestamp ts = v->as_timestamp();
    // Either half is returned as a 64-bit integer.
    return BsonValue(int64_t{second ? ts.seconds : ts.increment});
  }
  return std::unexpected(
      wrong_type(second ? 5687301 : 5687302,
                 second ? " Argument to $tsSecond must be a timestamp, but is {}"
                        : " Argument to $tsIncrement must be a timestamp, but is {}",
                 arg, *v, ctx.current));
}

}  // namespace morvalen_core::expressions
