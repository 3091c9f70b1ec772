/*
 * Lets a client make chosen commands fail, stall or run out of time on request.
 * configure_fail_point checks the request and passes it to the registry, which keeps a failCommand
 * entry behind list_mu_ and a time-limit switch behind switch_mu_. match_command decides whether
 * the entry applies to a command and uses up one of its counts; the match then becomes an error in
 * fail_command_error or an addition to a successful reply in add_write_concern_error.
 * max_time_forced_to_expire works on the switch instead and uses up a count there.
 */
#include "morvalen_commands/failpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "morvalen_commands/cursors.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::failpoints {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kFailCommand = "failCommand";
constexpr std::string_view kFailGetMore = "failGetMoreAfterCursorCheckout";
constexpr std::string_view kMaxTimeAlways = "maxTimeAlwaysTimeOut";
constexpr std::string_view kFailMessage = "Failing command due to 'failCommand' failpoint";
constexpr std::string_view kResumableLabel = "ResumableChangeStreamError";

std::optional<int64_t> read_int(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v ? util::as_i64(*v) : std::nullopt;
}

std::vector<std::string> string_elements(const BsonDocument& doc, std::string_view name) {
  std::vector<std::string> out;
  const BsonValue* v = doc.get(name);
  if (!v || !v->is_array()) return out;
  for (const auto& element : v->as_array()) {
    if (element.is_string()) out.push_back(element.as_string());
  }
  return out;
}

// Matches the exact string only, so "off", any other string and a value of another type all count
// as not on.
bool is_always_on(const BsonValue& mode) {
  return mode.is_string() && mode.as_string() == "alwaysOn";
}

// The failCommand entry that name, mode and data describe, or none when
// the mode disarms it or the entry would have no effect.
std::optional<FailCommand> build_entry(std::string_view name, const BsonValue& mode,
                                       const BsonDocument& data) {
  FailCommand entry;
  if (mode.is_document()) {
    // Without "times" the entry has no limit. With {times: 2, skip: 1} match_command lets one
    // matching command pass, fires on the next two and then treats the entry as spent.
    entry.remaining = read_int(mode.as_document(), "times");
    entry.skip = read_int(mode.as_document(), "skip").value_or(0);
  } else if (!is_always_on(mode)) {
    return std::nullopt;
  }
  // This fail point concerns getMore alone, so failCommands in data is not read for it.
  if (name == kFailGetMore) {
    entry.command_names = {"getMore"};
    entry.after_cursor_checkout = true;
  } else {
    // A missing or empty list leaves command_names empty, which match_command takes to mean that
    // any command name matches.
    entry.command_names = string_elements(data, "failCommands");
  }
  if (const BsonValue* app = data.get("appName"); app && app->is_string()) {
    entry.app_name = app->as_string();
  }
  if (auto code = read_int(data, "errorCode")) entry.error_code = static_cast<int32_t>(*code);
  entry.error_labels = string_elements(data, "errorLabels");
  if (const BsonValue* wce = data.get("writeConcernError"); wce && wce->is_document()) {
    entry.write_concern_error = wce->as_document();
  }
  entry.close_connection = util::bool_field(data, "closeConnection", false);
  // Blocking needs both blockConnection set to true and a readable blockTimeMS. A negative time is
  // clamped to 0, which has_effect below counts as no blocking.
  const BsonValue* block = data.get("blockConnection");
  if (block && block->is_bool() && block->as_bool()) {
    if (auto ms = read_int(data, "blockTimeMS")) {
      entry.block_time_ms = std::clamp<int64_t>(*ms, 0, FailPointRegistry::kMaxBlockTimeMs);
    }
  }
  // Labels alone do not arm an entry. An errorCode of 0 does, because the optional is tested for
  // presence and not for its value.
  const bool has_effect = entry.error_code || entry.close_connection || entry.write_concern_error ||
                          entry.block_time_ms != 0;
  if (!has_effect) return std::nullopt;
  return entry;
}

}  // namespace

bool is_known_name(std::string_view name) {
  return name == kFailCommand || name == kFailGetMore || name == kMaxTimeAlways;
}

// Each call replaces the earlier setting. The two list-based fail points share one list, so
// configuring either of them drops the other, while the time-limit switch is kept apart. Other
// names change nothing.
void FailPointRegistry::configure(std::string_view name, const BsonValue& mode,
                                  const BsonDocument& data) {
  if (name == kMaxTimeAlways) {
    bool on = false;
    int64_t remaining = 0;
    if (mode.is_document()) {
      auto times = read_int(mode.as_document(), "times");
      // Here a document without "times", or with a count of zero or less, turns the switch off; in
      // build_entry a missing "times" means no limit.
      if (times && *times > 0) {
        on = true;
        remaining = *times;
      }
    } else if (is_always_on(mode)) {
      on = true;
      // -1 stands for no limit: consume_max_time_always counts down positive values only.
      remaining = -1;
    }
    std::lock_guard lock(switch_mu_);
    max_time_remaining_ = remaining;
    // Set once, so that a command reading it without the lock never sees
    // a switch that stays on pass through off.
    max_time_on_.store(on, std::memory_order_release);
    return;
  }
  if (name != kFailCommand && name != kFailGetMore) return;
  // Built before the lock is taken, so that match_command waits only for the swap itself.
  std::optional<FailCommand> entry = build_entry(name, mode, data);
  std::lock_guard lock(list_mu_);
  // The old entry goes even when no new one was built; this is how mode "off" disarms the fail
  // point.
  list_.clear();
  if (entry) list_.push_back(std::move(*entry));
  list_armed_.store(!list_.empty(), std::memory_order_release);
}

std::optional<FailPointMatch> FailPointRegistry::match_command(
    std::string_view command, const std::optional<std::string>& app_name) {
  // Both spellings of these commands are folded into one, so an entry that lists findAndModify
  // also fires for findandmodify.
  if (command == "findandmodify") command = "findAndModify";
  if (command == "ismaster") command = "isMaster";
  // Held through the whole search, since matching changes the counters: two commands at once
  // cannot both take the last use.
  std::lock_guard lock(list_mu_);
  for (FailCommand& entry : list_) {
    if (!entry.command_names.empty() &&
        std::find(entry.command_names.begin(), entry.command_names.end(), command) ==
            entry.command_names.end()) {
      continue;
    }
    // An entry bound to an application never fires for a connection that gave no application name.
    if (entry.app_name && (!app_name || *app_name != *entry.app_name)) continue;
    // Reached only after the name and application tests, so commands that the entry does not
    // concern do not use up its skips.
    if (entry.skip > 0) {
      --entry.skip;
      continue;
    }
    if (entry.remaining) {
      // A count that is not positive is spent: it never fires again.
      if (*entry.remaining <= 0) continue;
      --*entry.remaining;
    }
    return FailPointMatch{entry.error_labels,  entry.write_concern_error,   entry.error_code,
                          entry.block_time_ms, entry.after_cursor_checkout, entry.close_connection};
  }
  return std::nullopt;
}

// Read without the lock, so the answer may be out of date by the time it is used.
// consume_max_time_always checks the switch again under the lock before it takes a count.
bool FailPointRegistry::max_time_always_on() const {
  return max_time_on_.load(std::memory_order_acquire);
}

bool FailPointRegistry::consume_max_time_always() {
  std::lock_guard lock(switch_mu_);
  if (!max_time_on_.load(std::memory_order_relaxed)) return false;
  // With a count of 2, the first call leaves 1 and the switch on, the second turns the switch off
  // and leaves 0, and a third returns false.
  if (max_time_remaining_ > 0) {
    if (max_time_remaining_ == 1) max_time_on_.store(false, std::memory_order_release);
    --max_time_remaining_;
  }
  return true;
}

// Returns a copy, so the caller can read it without the lock and sees the counters as they stood
// at the call.
std::vector<FailCommand> FailPointRegistry::entries() const {
  std::lock_guard lock(list_mu_);
  return list_;
}

std::optional<std::string> failpoint_app_name(std::string_view command, const BsonDocument& body,
                                              const std::optional<BsonDocument>& stored_metadata) {
  const BsonDocument* metadata = stored_metadata ? &*stored_metadata : nullptr;
  // A handshake command may carry the client document in its own body; that one wins over the
  // stored metadata, which is the fallback.
  if (command == "hello" || command == "isMaster" || command == "ismaster") {
    const BsonValue* client = body.get("client");
    if (client && client->is_document()) metadata = &client->as_document();
  }
  if (!metadata) return std::nullopt;
  const BsonValue* application = metadata->get("application");
  if (!application || !application->is_document()) return std::nullopt;
  const BsonValue* name = application->as_document().get("name");
  if (!name || !name->is_string()) return std::nullopt;
  return name->as_string();
}

std::string fail_code_name(int32_t code) { return util::error_code_name(code); }

bool is_resumable_change_stream_code(int32_t code) {
  static constexpr std::array<int32_t, 16> kCodes = {
      6, 7, 63, 89, 91, 133, 150, 189, 234, 262, 9001, 10107, 11600, 11602, 13435, 13436};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// Without a configured code the error carries code 0. The configured labels are copied first, so
// that the match itself stays unchanged.
CommandError fail_command_error(const FailPointMatch& match) {
  const int32_t code = match.error_code.value_or(0);
  CommandError error(code, fail_code_name(code), std::string(kFailMessage));
  std::vector<std::string> labels = match.error_labels;
  // The label is added only for a failure after cursor checkout with a listed code, and the search
  // keeps it from appearing twice when the configuration already names it.
  if (match.after_cursor_checkout && is_resumable_change_stream_code(code) &&
      std::find(labels.begin(), labels.end(), kResumableLabel) == labels.end()) {
    labels.emplace_back(kResumableLabel);
  }
  // Returning here keeps an empty errorLabels array out of the reply.
  if (labels.empty()) return error;
  BsonArray array(labels.begin(), labels.end());
  return std::move(error).with_extra(BsonDocument{{"errorLabels", std::move(array)}});
}

// Changes only a reply whose ok is the double 1.0, so a failed command keeps its own error. A
// writeConcernError already in the reply is kept, and in that case no labels are added either.
void add_write_concern_error(const FailPointMatch& match, BsonDocument& reply) {
  if (!match.write_concern_error) return;
  const BsonValue* ok = reply.get("ok");
  if (!ok || !ok->is_double() || ok->as_double() != 1.0) return;
  if (reply.contains("writeConcernError")) return;
  reply.append("writeConcernError", *match.write_concern_error);
  if (!match.error_labels.empty() && !reply.contains("errorLabels")) {
    reply.append("errorLabels", BsonArray(match.error_labels.begin(), match.error_labels.end()));
  }
}

}  // namespace morvalen_commands::failpoints

namespace morvalen_commands {

HandlerResult configure_fail_point(const morvalen_core::BsonDocument& body, CommandContext& ctx) {
  // With test commands disabled the answer is that of an unknown command, given before any
  // argument is looked at.
  if (ctx.fail_points && !ctx.fail_points->test_commands_enabled()) {
    return std::unexpected(
        CommandError(59, "CommandNotFound", "no such command: 'configureFailPoint'"));
  }
  const morvalen_core::BsonValue* name = body.get("configureFailPoint");
  if (!name || !name->is_string()) {
    return std::unexpected(CommandError::bad_value("configureFailPoint requires a string name"));
  }
  const morvalen_core::BsonValue* mode_field = body.get("mode");
  // A request without a mode is treated as "off", so naming a fail point alone disarms it.
  morvalen_core::BsonValue mode = mode_field ? *mode_field : morvalen_core::BsonValue("off");
  // A name that is not a fail point of this server would be set and never
  // fire: the caller learns so at once.
  if (!failpoints::is_known_name(name->as_string())) {
    return std::unexpected(CommandError::bad_value(
        fmt::format("{}{}", failpoints::kUnknownFailPoint, name->as_string())));
  }
  morvalen_core::BsonDocument data = util::doc_field(body, "data");
  // Without a registry the request is still validated and answered with ok, but nothing is armed.
  if (ctx.fail_points) ctx.fail_points->configure(name->as_string(), mode, data);
  return morvalen_core::BsonDocument{{"ok", 1.0}};
}

bool max_time_forced_to_expire(std::string_view name, const morvalen_core::BsonDocument& body,
                               const CommandContext& ctx) {
  // The switch is read first, so while it is off a command pays for neither a field search nor a
  // lock.
  if (!ctx.fail_points || !ctx.fail_points->max_time_always_on()) return false;
  if (name != "getMore") {
    const morvalen_core::BsonValue* max_time = body.get("maxTimeMS");
    auto limit = max_time ? util::as_i64(*max_time) : std::nullopt;
    // The consuming call must stay last: it uses up a count, which only a command with a positive
    // maxTimeMS may do.
    return limit && *limit > 0 && ctx.fail_points->consume_max_time_always();
  }
  const morvalen_core::BsonValue* cursor = body.get("getMore");
  auto id = cursor ? util::as_i64(*cursor) : std::nullopt;
  // A getMore is judged by whether its cursor is time-limited, not by a maxTimeMS of its own. An
  // unreadable id or an unlimited cursor leaves the count untouched.
  if (!id || !ctx.cursors || !ctx.cursors->is_time_limited(*id)) return false;
  return ctx.fail_points->consume_max_time_always();
}

}  // namespace morvalen_commands
