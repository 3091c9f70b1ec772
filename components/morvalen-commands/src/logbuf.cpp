/*
 * Keeps recent log lines in memory and serves them to a client. Entries are stored with a raw
 * millisecond time under the buffer's mutex and formatted only when read, on a copy, so formatting
 * does not hold up writers. The timestamp code works out the calendar date itself, including for
 * times before 1970.
 */
#include "morvalen_commands/logbuf.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace morvalen_commands::logbuf {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

int64_t wall_clock_ms() {
  using namespace std::chrono;
  // Nanosecond ticks cover ±292 years, so the millisecond value cannot
  // leave the 64-bit range; floor keeps times before 1970 negative.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Moves day zero to 0000-03-01, so that a leap day is the last day of its counted year. Day 0
  // becomes 719468: era 4, day 135080 of it, year 369, day 306, month index 10, which comes out as
  // 1970-01-01.
  days += 719468;
  // Division rounds toward zero, so negative days are shifted first to get the floor; this keeps
  // doe within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, and 153 is the length of five successive months from there.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year but belong to the next calendar year.
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void LogBuffer::append(std::string_view component, std::string_view message) {
  push(LogEntry{"I", std::string(component), std::string(message), wall_clock_ms()});
}

void LogBuffer::push(LogEntry entry) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::tail(std::optional<size_t> limit) const {
  std::lock_guard lock(mu_);
  size_t count = entries_.size();
  // Clamped because a larger limit would put the start iterator before the first entry.
  if (limit && *limit < count) count = *limit;
  return std::vector<LogEntry>(entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end());
}

std::string format_timestamp(int64_t time_ms) {
  // Split into whole days and a non-negative remainder within the day.
  int64_t days = time_ms / kMsPerDay;
  int64_t in_day = time_ms % kMsPerDay;
  // For -1 ms the remainder -1 becomes 86399999 and the day -1, giving 1969-12-31T23:59:59.999Z.
  if (in_day < 0) {
    in_day += kMsPerDay;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // Years that do not fit four digits yield an empty string.
  if (year < 0 || year > 9999) return {};
  const int64_t ms = in_day % 1000;
  const int64_t secs = in_day / 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  // Trailing zeros are dropped, so 120 ms prints as ".12". The loop stops because a nonzero value
  // has a nonzero digit.
  if (ms != 0) {
    std::string fraction = fmt::format("{:03}", ms);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::string format_line(const LogEntry& entry) {
  return fmt::format("{} {} {} {}", format_timestamp(entry.time_ms), entry.severity,
                     entry.component, entry.message);
}

}  // namespace morvalen_commands::logbuf

namespace morvalen_commands::diagnostics {

HandlerResult get_log(const morvalen_core::BsonDocument& /*body*/, CommandContext& ctx) {
  morvalen_core::BsonArray lines;
  if (ctx.log_buffer) {
    std::vector<logbuf::LogEntry> entries = ctx.log_buffer->tail();
    lines.reserve(entries.size());
    for (const auto& entry : entries) lines.emplace_back(logbuf::format_line(entry));
  }
  // Read before lines is moved into the reply below.
  const auto total = static_cast<int32_t>(lines.size());
  return morvalen_core::BsonDocument{
      {"totalLinesWritten", total}, {"log", std::move(lines)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
