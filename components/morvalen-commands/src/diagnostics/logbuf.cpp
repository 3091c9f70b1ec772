/*
 * Keeps the most recent log entries in memory and turns them into text lines for the getLog reply.
 * append stamps a message with the wall clock and push stores it, both ending under one mutex;
 * get_log takes a copy through tail and formats it after the lock is released.
 */
#include "morvalen_commands/logbuf.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "morvalen_core/calendar.h"

namespace morvalen_commands::logbuf {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;

namespace {

int64_t wall_clock_ms() {
  using namespace std::chrono;
  // Nanosecond ticks cover ±292 years, so the millisecond value cannot
  // leave the 64-bit range; floor keeps times before 1970 negative.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void LogBuffer::append(std::string_view component, std::string_view message) {
  push(LogEntry{"I", std::string(component), std::string(message), wall_clock_ms()});
}

void LogBuffer::push(LogEntry entry) {
  std::lock_guard lock(mu_);
  // The oldest entry makes room first, so the buffer never grows past kMaxEntries.
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::tail(std::optional<size_t> limit) const {
  std::lock_guard lock(mu_);
  size_t count = entries_.size();
  // A limit above the size is ignored. With five entries and a limit of 2 the last two are
  // returned, older one first.
  if (limit && *limit < count) count = *limit;
  return std::vector<LogEntry>(entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end());
}

std::string format_timestamp(int64_t time_ms) {
  const auto t = morvalen_core::calendar::civil_from_millis(time_ms);
  // The format has four year digits, so a year outside 0 to 9999 gives an empty string.
  if (t.date.year < 0 || t.date.year > 9999) return {};
  const int ms = t.millisecond;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month,
                                t.date.day, t.hour, t.minute, t.second);
  if (ms != 0) {
    // Padding comes before trimming: 5 ms gives "005" and 120 ms gives "12". As ms is not zero, a
    // digit other than 0 always stops the loop.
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
  // Counted before lines is moved into the reply.
  const auto total = static_cast<int32_t>(lines.size());
  return morvalen_core::BsonDocument{
      {"totalLinesWritten", total}, {"log", std::move(lines)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
