#include <sys/uio.h>
#include <unistd.h>
#include <wiredtiger.h>

#include <atomic>
#include <string_view>

#include "morvalen_wt/connection.h"
#include "morvalen_wt/text.h"
#include "session_events.h"

namespace morvalen_wt {

namespace {

std::atomic<PanicHandler> g_panic_handler{nullptr};

// One line on standard error. A failed or short write is dropped: there is
// nowhere left to report it, and reporting it is what must not happen.
void write_line(const char* message) {
  const std::string_view text = message != nullptr ? message : "";
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  (void)::writev(STDERR_FILENO, parts, 2);
}

// Every report is written; a panic then goes to the panic handler, which
// may end the process. Always 0: a handler that fails makes the engine
// report that failure through its default handler.
int report(int error, const char* message) {
  write_line(message);
  if (error == WT_PANIC) {
    if (PanicHandler handler = g_panic_handler.load()) handler(message != nullptr ? message : "");
  }
  return 0;
}

int connection_error(WT_EVENT_HANDLER*, WT_SESSION*, int error, const char* message) {
  return report(error, message);
}

int any_message(WT_EVENT_HANDLER*, WT_SESSION*, const char* message) {
  write_line(message);
  return 0;
}

int session_error(WT_EVENT_HANDLER* handler, WT_SESSION*, int error, const char* message) {
  auto* events = reinterpret_cast<SessionEvents*>(handler);
  if (error == WT_ROLLBACK) {
    // Rollbacks are expected (the store retries write conflicts) and are
    // classified from this message, so they are kept rather than printed.
    events->rollback_message = engine_message_body(message, error);
    return 0;
  }
  return report(error, message);
}

WT_EVENT_HANDLER g_connection_events{connection_error, any_message, nullptr, nullptr};

}  // namespace

void set_panic_handler(PanicHandler handler) { g_panic_handler.store(handler); }

SessionEvents::SessionEvents() : handler{session_error, any_message, nullptr, nullptr} {}

WT_EVENT_HANDLER* connection_events() { return &g_connection_events; }

std::string engine_message_body(const char* report, int error) {
  if (report == nullptr) return {};
  std::string_view text(report);
  // Skip the location: everything up to the first ", <line number>: ".
  for (size_t pos = text.find(", "); pos != std::string_view::npos;
       pos = text.find(", ", pos + 1)) {
    size_t digits = pos + 2;
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits && text.substr(end, 2) == ": ") {
      text.remove_prefix(end + 2);
      break;
    }
  }
  // Drop the engine's text for the code, which the report repeats at its end.
  std::string suffix = std::string(": ") + wiredtiger_strerror(error);
  if (text.size() > suffix.size() && text.ends_with(suffix)) {
    text.remove_suffix(suffix.size());
  }
  return utf8_lossy(text);
}

}  // namespace morvalen_wt
