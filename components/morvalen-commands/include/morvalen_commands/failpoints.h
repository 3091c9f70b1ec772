// Fail points: the switches a test harness sets with configureFailPoint to
// make chosen commands fail, stall, close their connection or carry a
// write-concern error, and to force every time-limited command to expire.
//
// Thread safety: FailPointRegistry guards the failCommand list and the
// maxTimeAlwaysTimeOut switch with one mutex each; no operation holds both,
// and neither is held across a sleep, a handler or a storage call. Two
// flags, written under those mutexes, tell a command without either lock
// whether anything is armed at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::failpoints {

// One configured failCommand (or failGetMoreAfterCursorCheckout) entry.
struct FailCommand {
  std::optional<int64_t> remaining;  // absent: unlimited
  int64_t skip = 0;
  std::vector<std::string> command_names;  // empty: every command
  std::vector<std::string> error_labels;
  std::optional<std::string> app_name;
  std::optional<morvalen_core::BsonDocument> write_concern_error;
  std::optional<int32_t> error_code;
  int64_t block_time_ms = 0;
  bool after_cursor_checkout = false;
  bool close_connection = false;
};

// What dispatch applies when an entry fires.
struct FailPointMatch {
  std::vector<std::string> error_labels;
  std::optional<morvalen_core::BsonDocument> write_concern_error;
  std::optional<int32_t> error_code;
  int64_t block_time_ms = 0;
  bool after_cursor_checkout = false;
  bool close_connection = false;
};

class FailPointRegistry {
 public:
  // The longest delay an entry may impose on a command; longer requests
  // are cut to it so that a stray configuration cannot park connection
  // threads indefinitely.
  static constexpr int64_t kMaxBlockTimeMs = 60'000;

  // With test commands disabled, configureFailPoint is refused and nothing
  // can be armed.
  explicit FailPointRegistry(bool test_commands_enabled = true)
      : test_commands_enabled_(test_commands_enabled) {}
  FailPointRegistry(const FailPointRegistry&) = delete;
  FailPointRegistry& operator=(const FailPointRegistry&) = delete;

  bool test_commands_enabled() const { return test_commands_enabled_; }

  // Arms or clears the named fail point; unknown names change nothing
  // (configureFailPoint refuses them before it gets here).
  void configure(std::string_view name, const morvalen_core::BsonValue& mode,
                 const morvalen_core::BsonDocument& data);
  // The first entry that fires for this command, using up skip and
  // activation counts of the entries the command reaches.
  std::optional<FailPointMatch> match_command(std::string_view command,
                                              const std::optional<std::string>& app_name);
  // Whether a failCommand entry is configured, read without the lock: with
  // none, no command matches and dispatch need not look for its client's
  // application name either.
  bool command_entry_armed() const { return list_armed_.load(std::memory_order_acquire); }
  bool max_time_always_on() const;
  // True while maxTimeAlwaysTimeOut is on; each true answer uses up one
  // activation of a counted switch.
  bool consume_max_time_always();

  // The failCommand list as configured (for inspection).
  std::vector<FailCommand> entries() const;

 private:
  const bool test_commands_enabled_;

  mutable std::mutex list_mu_;
  std::vector<FailCommand> list_;  // guarded by list_mu_; at most one entry
  std::atomic<bool> list_armed_{false};  // !list_.empty(), written under list_mu_

  mutable std::mutex switch_mu_;
  // Written under switch_mu_; read without it by max_time_always_on, which
  // every command asks.
  std::atomic<bool> max_time_on_{false};
  int64_t max_time_remaining_ = 0;  // guarded by switch_mu_; -1 is unlimited
};

// The client's application name: for hello/isMaster/ismaster from the
// request's `client` document when it has one, otherwise from the metadata
// the connection's latest hello stored.
std::optional<std::string> failpoint_app_name(
    std::string_view command, const morvalen_core::BsonDocument& body,
    const std::optional<morvalen_core::BsonDocument>& stored_metadata);

// The codeName of a fail-point error code, as util::error_code_name gives.
std::string fail_code_name(int32_t code);

// configureFailPoint's refusal of a name that is no fail point, followed
// by that name.
inline constexpr std::string_view kUnknownFailPoint = "Cannot find a fail point named ";

// Whether configureFailPoint knows the name: failCommand,
// failGetMoreAfterCursorCheckout and maxTimeAlwaysTimeOut.
bool is_known_name(std::string_view name);

// Codes after which a change stream may resume.
bool is_resumable_change_stream_code(int32_t code);

// The error a match with an error code answers for the command, labels
// included.
CommandError fail_command_error(const FailPointMatch& match);

// Adds a match's write-concern error (and then its labels) to a successful
// reply that carries none.
void add_write_concern_error(const FailPointMatch& match, morvalen_core::BsonDocument& reply);

}  // namespace morvalen_commands::failpoints

namespace morvalen_commands {

// The configureFailPoint handler.
HandlerResult configure_fail_point(const morvalen_core::BsonDocument& body, CommandContext& ctx);

// Whether maxTimeAlwaysTimeOut forces this command to expire now: a command
// with a positive maxTimeMS, or a getMore on a cursor opened under one.
// Uses up one activation of a counted switch when it answers true.
bool max_time_forced_to_expire(std::string_view name, const morvalen_core::BsonDocument& body,
                               const CommandContext& ctx);

}  // namespace morvalen_commands
