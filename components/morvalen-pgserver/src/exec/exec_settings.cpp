// Session settings: SET, RESET and SHOW, SET TRANSACTION and SET SESSION
// CHARACTERISTICS.
//
// A transaction block's settings are transactional: ROLLBACK puts back the
// settings as BEGIN found them, ROLLBACK TO as the savepoint found them,
// and COMMIT keeps what SET stored. SET LOCAL lasts to the end of its
// transaction, COMMIT or ROLLBACK, which puts back the value it replaced.
#include <utility>

#include "executor_internal.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::Tag;

constexpr std::string_view kTagSet = "SET";
constexpr std::string_view kTagReset = "RESET";
constexpr std::string_view kOutsideBlockState = "25P01";
constexpr std::string_view kSetLocalOutsideBlock =
    "SET LOCAL can only be used in transaction blocks";
constexpr std::string_view kSetTransactionOutsideBlock =
    "SET TRANSACTION can only be used in transaction blocks";
constexpr std::string_view kClientEncoding = "client_encoding";
constexpr std::pair<std::string_view, std::string_view> kTransactionDefaults[] = {
    {"transaction_isolation", "default_transaction_isolation"},
    {"transaction_read_only", "default_transaction_read_only"},
    {"transaction_deferrable", "default_transaction_deferrable"},
};

const char* on_off(bool b) { return b ? "on" : "off"; }

// Removes `name` from the settings map.
void erase_setting(PgHandler& s, const std::string& name) {
  std::lock_guard lock(s.settings()->mu);
  s.settings()->edit().erase(name);
}

// Outside a block the next transaction is the next statement's: a new
// default transaction mode applies to it at once.
void follow_transaction_default(PgHandler& s, const std::string& name, const std::string& value) {
  if (s.in_transaction.load()) return;
  for (const auto& [current, default_name] : kTransactionDefaults)
    if (name == default_name) s.store_setting(std::string(current), value);
}

// After a change of `name`: a SET LOCAL records the value to put back,
// once per transaction; a plain SET or RESET of a name that SET LOCAL
// changed becomes the value its transaction's end keeps.
void remember_change(PgHandler& s, const std::string& name, bool local,
                     std::optional<std::string> before) {
  std::optional<std::string> now = local ? std::nullopt : s.setting(name);
  std::lock_guard lock(s.local_setting_undo.mu);
  auto& undo = s.local_setting_undo.value;
  if (local) {
    undo.try_emplace(name, std::move(before));
  } else if (auto it = undo.find(name); it != undo.end()) {
    it->second = std::move(now);
  }
}

// RESET name, and SET name TO DEFAULT.
void reset_one(PgHandler& s, const std::string& name, bool local) {
  std::optional<std::string> before = s.setting(name);
  Settings defaults = default_settings();
  defaults[std::string(kClientEncoding)] = s.startup_client_encoding;
  auto it = defaults.find(name);
  if (it != defaults.end()) {
    s.store_setting(name, it->second);
    s.note_reportable_guc(name, it->second);
    follow_transaction_default(s, name, it->second);
  } else {
    erase_setting(s, name);
  }
  remember_change(s, name, local, std::move(before));
}

// Sets `name`, reporting it when it is reportable.
halvern::Result<void> set_one(PgHandler& s, const std::string& name, std::string_view value) {
  if (name == "client_encoding") return s.apply_client_encoding(value);
  auto stored = setting_value_to_store(name, value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  s.store_setting(name, *stored);
  s.note_reportable_guc(name, *stored);
  follow_transaction_default(s, name, *stored);
  return {};
}

// The session's identity never changes after start-up: privileges follow
// the role that logged in. SET ROLE and SET SESSION AUTHORIZATION to
// another role are refused rather than answered and ignored; naming the
// session's own role, NONE or DEFAULT changes nothing and is allowed.
halvern::Result<void> refuse_identity_change(PgHandler& session,
                                             const morvalen_pgplan::Statement::Set& s) {
  const bool role = s.name == "role";
  if (!role && s.name != "session_authorization") return {};
  if (s.value.empty() || s.value == session.session_user_name() || (role && s.value == "none"))
    return {};
  return std::unexpected(exec::not_supported_yet(role ? "SET ROLE" : "SET SESSION AUTHORIZATION"));
}

}  // namespace

SettingsSnapshot PgHandler::settings_snapshot() const {
  SettingsSnapshot out;
  {
    std::lock_guard lock(settings_->mu);
    out.values = settings_->map();
    out.generation = settings_->generation();
  }
  std::lock_guard lock(local_setting_undo.mu);
  out.local_undo = local_setting_undo.value;
  return out;
}

void PgHandler::restore_settings(const SettingsSnapshot& snapshot) {
  Settings now;
  {
    std::lock_guard lock(settings_->mu);
    now = settings_->map();
  }
  for (const auto& [name, value] : now)
    if (!snapshot.values.contains(name)) erase_setting(*this, name);
  for (const auto& [name, value] : snapshot.values) {
    auto it = now.find(name);
    if (it != now.end() && it->second == value) continue;
    store_setting(name, value);
    // The client learns of the value put back, client_encoding included:
    // it decodes every later text by it.
    note_reportable_guc(name, value);
  }
  std::lock_guard lock(local_setting_undo.mu);
  local_setting_undo.value = snapshot.local_undo;
}

void PgHandler::remember_local_setting(const std::string& name, std::optional<std::string> before) {
  remember_change(*this, name, true, std::move(before));
}

void PgHandler::settings_transaction_ended() {
  std::map<std::string, std::optional<std::string>> undo;
  {
    std::lock_guard lock(local_setting_undo.mu);
    undo.swap(local_setting_undo.value);
  }
  for (auto& [name, value] : undo) {
    if (setting(name) == value) continue;
    if (!value) {
      erase_setting(*this, name);
      continue;
    }
    store_setting(name, *value);
    note_reportable_guc(name, *value);
  }
  // Every end, the implicit ones included, gives the next transaction the
  // session's defaults.
  reset_transaction_gucs();
  std::optional<SettingsSnapshot> ended;
  {
    std::lock_guard lock(block_settings.mu);
    ended = std::exchange(block_settings.value, std::nullopt);
  }
  if (!ended) return;
  std::lock_guard lock(spare_block_settings.mu);
  spare_block_settings.value = std::move(ended);
}

namespace exec {

ExecResult branch(ExecContext& cx, St::Show&& s) {
  PgHandler& session = cx.session;
  const std::string name = canonical_setting(s.name);
  auto value = session.setting(name);
  if (!value)
    return std::unexpected(
        user_error("42704", "unrecognized configuration parameter \"" + s.name + "\""));
  auto field = field_sourced(session, name, wire_type("text"), -1, std::nullopt);
  auto schema = std::make_shared<const std::vector<halvern::api::results::FieldInfo>>(
      std::vector<halvern::api::results::FieldInfo>{std::move(field)});
  return rows_response(show_rows(std::move(schema), std::move(*value)));
}

ExecResult branch(ExecContext& cx, St::Set&& s) {
  PgHandler& session = cx.session;
  if (auto allowed = refuse_identity_change(session, s); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (s.local && !session.in_transaction.load()) {
    session.warning(kOutsideBlockState, std::string(kSetLocalOutsideBlock));
    return completed(Tag(std::string(kTagSet)));
  }
  const std::string name = canonical_setting(s.name);
  // The planner gives SET ... TO DEFAULT an empty value.
  if (s.value.empty()) {
    reset_one(session, name, s.local);
    return completed(Tag(std::string(kTagSet)));
  }
  std::optional<std::string> before = session.setting(name);
  if (auto set = set_one(session, name, s.value); !set) return std::unexpected(set.error());
  remember_change(session, name, s.local, std::move(before));
  return completed(Tag(std::string(kTagSet)));
}

ExecResult branch(ExecContext& cx, St::Reset&& s) {
  PgHandler& session = cx.session;
  if (!s.name.empty()) {
    reset_one(session, canonical_setting(s.name), false);
    return completed(Tag(std::string(kTagReset)));
  }
  Settings defaults = default_settings();
  // The client's encoding returns to the one the connection started with,
  // which the client was told of then and is told of again below.
  defaults[std::string(kClientEncoding)] = session.startup_client_encoding;
  Settings before;
  {
    std::lock_guard lock(session.settings()->mu);
    before = std::exchange(session.settings()->edit(), defaults);
  }
  // The client learns of every reported setting that changed, so it never
  // reads or escapes text under a setting the server no longer has.
  for (const auto& [name, value] : defaults) {
    auto was = before.find(name);
    if (was == before.end() || was->second != value) session.note_reportable_guc(name, value);
  }
  {
    std::lock_guard lock(session.local_setting_undo.mu);
    for (auto& [name, value] : session.local_setting_undo.value) {
      auto it = defaults.find(name);
      value = it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
  }
  return completed(Tag(std::string(kTagReset)));
}

ExecResult branch(ExecContext& cx, St::SetTransaction&& s) {
  PgHandler& session = cx.session;
  if (!session.in_transaction.load()) {
    session.warning(kOutsideBlockState, std::string(kSetTransactionOutsideBlock));
    return completed(Tag(std::string(kTagSet)));
  }
  {
    std::lock_guard lock(session.settings()->mu);
    auto& map = session.settings()->edit();
    if (s.modes.isolation) map["transaction_isolation"] = *s.modes.isolation;
    if (s.modes.read_only) map["transaction_read_only"] = on_off(*s.modes.read_only);
    if (s.modes.deferrable) map["transaction_deferrable"] = on_off(*s.modes.deferrable);
  }
  return completed(Tag(std::string(kTagSet)));
}

ExecResult branch(ExecContext& cx, St::SetSessionCharacteristics&& s) {
  PgHandler& session = cx.session;
  const bool in_block = session.in_transaction.load();
  {
    std::lock_guard lock(session.settings()->mu);
    auto& map = session.settings()->edit();
    auto put = [&](const char* default_name, const char* current_name, std::string value) {
      if (!in_block) map[current_name] = value;
      map[default_name] = std::move(value);
    };
    if (s.modes.isolation)
      put("default_transaction_isolation", "transaction_isolation", *s.modes.isolation);
    if (s.modes.read_only)
      put("default_transaction_read_only", "transaction_read_only", on_off(*s.modes.read_only));
    if (s.modes.deferrable)
      put("default_transaction_deferrable", "transaction_deferrable", on_off(*s.modes.deferrable));
  }
  return completed(Tag(std::string(kTagSet)));
}

}  // namespace exec
}  // namespace morvalen_pgserver
