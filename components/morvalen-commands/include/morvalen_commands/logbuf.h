// The in-memory ring of the most recent server log lines, read by getLog.
// Only what the server explicitly appends is held here; it is separate from
// the logging that goes to standard error.
//
// Thread safety: LogBuffer guards its ring with one mutex, held only to
// push or copy entries, never across formatting or a storage call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::logbuf {

// One log line.
struct LogEntry {
  std::string severity;   // one letter
  std::string component;  // seven characters, e.g. "CONTROL", "NETWORK"
  std::string message;
  int64_t time_ms = 0;  // wall clock, milliseconds since the Unix epoch
};

class LogBuffer {
 public:
  static constexpr size_t kMaxEntries = 5000;

  LogBuffer() = default;
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Records one informational line stamped with the current wall-clock
  // time; the oldest line goes once the ring is full.
  void append(std::string_view component, std::string_view message);
  // Copies of the last `limit` entries (all when none or not smaller than
  // the number held), oldest first.
  std::vector<LogEntry> tail(std::optional<size_t> limit = std::nullopt) const;

 private:
  void push(LogEntry entry);

  mutable std::mutex mu_;
  std::deque<LogEntry> entries_;  // guarded by mu_
};

// An RFC 3339 UTC date-time with the fewest fraction digits that state the
// milliseconds exactly (none for a whole second), e.g.
// 2000-01-01T00:00:00.12Z. Empty outside the years 0000 to 9999.
std::string format_timestamp(int64_t time_ms);

// The line getLog reports: timestamp, severity, component and message,
// separated by single spaces.
std::string format_line(const LogEntry& entry);

}  // namespace morvalen_commands::logbuf

namespace morvalen_commands::diagnostics {

// The getLog handler: every request, whatever it names, gets the whole
// ring as {totalLinesWritten, log, ok}.
HandlerResult get_log(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::diagnostics
