// Helpers shared by the date operator files.
#pragma once

#include <cstdint>
#include <optional>

#include "morvalen_core/calendar.h"
#include "morvalen_core/expressions_dates.h"

namespace morvalen_core::expressions::dates {

// Results of the arithmetic and parsing operators must lie within the years
// 1 to 9999.
inline constexpr int64_t kMinSupportedMs = -62'135'596'800'000;
inline constexpr int64_t kMaxSupportedMs = 253'402'300'799'999;

inline bool in_supported_range(int64_t ms) {
  return ms >= kMinSupportedMs && ms <= kMaxSupportedMs;
}

inline Fallback bare() { return Fallback::bare(); }

// A 128-bit value that fits 64 bits.
inline std::optional<int64_t> narrow(__int128 v) {
  if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A named field of an operand document, or null when absent.
inline const BsonValue* field(const BsonDocument& doc, std::string_view name) {
  return doc.get(name);
}

// Evaluates an optional argument field; absent counts as null.
inline Result<BsonValue> eval_field_or_null(const BsonDocument& doc, std::string_view name,
                                            const EvalContext& ctx) {
  const BsonValue* f = doc.get(name);
  if (f == nullptr) return BsonValue(BsonNull{});
  return eval(*f, ctx);
}

// Local milliseconds as a day number and a millisecond of the day.
struct LocalDay {
  int64_t day;
  int64_t ms_of_day;
};
inline LocalDay split_local(int64_t local_ms) {
  return {calendar::floor_div(local_ms, calendar::kMillisPerDay),
          calendar::floor_mod(local_ms, calendar::kMillisPerDay)};
}

// instant + offset, declining where that leaves 64 bits.
inline Result<int64_t> add_offset(int64_t instant, int64_t offset) {
  int64_t out = 0;
  if (__builtin_add_overflow(instant, offset, &out)) return std::unexpected(bare());
  return out;
}

// English month names, January first.
inline constexpr std::string_view kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::string_view kMonthFull[] = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};

// The week of the year with weeks beginning on Sunday: 0 before the first
// Sunday of the year.
int sunday_week(int64_t day, int64_t year);

}  // namespace morvalen_core::expressions::dates
