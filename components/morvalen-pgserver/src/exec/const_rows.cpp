/*
 * Computes the rows of a SELECT whose columns are ready values or calls answered from the session,
 * such as settings, signals, sleeps and notifications. const_rows first decides which values drive
 * the rows, then fills each row from left to right through resolve_const_col, which picks a helper
 * by the column's kind and is entered again for a signal's PID argument. Some columns act as well
 * as answer, so an error discards the rows but not the effects of columns resolved before it.
 * Signals and sleeps meet in the backend entry: signal_backend raises a request there, and sleep
 * polls the flags of its own session's entry.
 */
#include "morvalen_pgserver/const_rows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonValue;
using morvalen_pgplan::ConstCol;
using Kind = ConstCol::Kind;
using Row = std::vector<BsonValue>;

constexpr std::string_view kUndefinedObject = "42704";
constexpr std::string_view kUnrecognized = "unrecognized configuration parameter ";
constexpr std::string_view kInvalidParameter = "22023";
// Starts with the parentheses because the signalling function's name is put in front of it.
constexpr std::string_view kPidNotInteger = "() PID must be an integer, not ";
constexpr std::string_view kNotABackend = " is not a PostgreSQL backend process";
constexpr std::string_view kSignalRoutine = "pg_signal_backend";
constexpr std::string_view kSignalWarningState = "01000";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kListeningBeside =
    "pg_listening_channels() beside other columns is not supported yet";
constexpr std::string_view kFromColumnOutside = "a FROM column outside its source";
// pg_sleep notices a cancel or a termination within this time.
constexpr auto kSleepSlice = std::chrono::milliseconds(5);

// The texts of one signalling function.
struct Signal {
  std::string_view function;
  // Sent when the target's role is a superuser and the caller is not; this test comes before the
  // one for member_refusal.
  std::string_view superuser_refusal;
  std::string_view member_refusal;
  // Chooses between ending the target's session and cancelling its query, both for another backend
  // and for the caller itself.
  bool terminate;
};
constexpr Signal kCancel{"pg_cancel_backend", "must be a superuser to cancel superuser query",
                         "must be a member of the role whose query is being canceled or member "
                         "of pg_signal_backend",
                         false};
constexpr Signal kTerminate{"pg_terminate_backend",
                            "must be a superuser to terminate superuser process",
                            "must be a member of the role whose process is being terminated or "
                            "member of pg_signal_backend",
                            true};

// For message text only: quotes inside the name are not doubled, so the result is not a usable
// identifier.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Strings pass unchanged and NULL becomes empty text, so a NULL payload is queued as an empty one.
std::string text_of(const BsonValue& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return {};
  return morvalen_core::debug_string(v);
}

std::vector<std::string> listened_channels(PgHandler& s) { return s.backend()->channels(); }

// The lookup uses the canonical spelling, while the error shows the name as the query wrote it.
// With col.flag set, an unknown setting gives NULL instead of error 42704.
halvern::Result<BsonValue> current_setting(PgHandler& s, const ConstCol& col) {
  if (auto v = s.setting(canonical_setting(col.name))) return BsonValue(std::move(*v));
  if (col.flag) return BsonValue();
  return std::unexpected(
      user_error(kUndefinedObject, std::string(kUnrecognized) + quoted(col.name)));
}

// Returns the text in its normalized form, not as it was passed. Normalizing comes before any
// store, so a refused value leaves the setting as it was.
halvern::Result<BsonValue> set_config(PgHandler& s, const ConstCol& col) {
  std::string text = text_of(col.value);
  const std::string name = canonical_setting(col.name);
  if (name == "client_encoding") {
    if (auto applied = s.apply_client_encoding(text); !applied)
      return std::unexpected(std::move(applied.error()));
    // Read back after applying, so the answer is the encoding as the session now holds it rather
    // than the caller's spelling.
    return BsonValue(s.setting(name).value_or(text));
  }
  if (name == "DateStyle") {
    text = datestyle_text(morvalen_pgplan::DateStyle::parse(text));
  } else if (name == "escape_string_warning" || name == "standard_conforming_strings") {
    auto normal = canonical_bool_guc(name, text);
    if (!normal) return std::unexpected(std::move(normal.error()));
    text = std::move(*normal);
  }
  // is_local: the value lasts to the end of the open transaction, as SET
  // LOCAL's does; outside a block that is the end of this statement, so
  // the session keeps what it had (a name it did not have yet stays
  // known, empty, as PostgreSQL keeps a placeholder).
  const bool local = col.flag;
  // Must be read before store_setting below overwrites it: this is the value that
  // remember_local_setting is given, with none meaning the name was not known.
  std::optional<std::string> before = s.setting(name);
  if (local && !s.in_transaction.load()) {
    if (!before) s.store_setting(name, "");
    return BsonValue(std::move(text));
  }
  s.store_setting(name, text);
  s.note_reportable_guc(name, text);
  if (local) s.remember_local_setting(name, std::move(before));
  return BsonValue(std::move(text));
}

// The pid argument as a 64-bit integer; none for NULL.
halvern::Result<std::optional<int64_t>> pid_argument(const BsonValue& v, const Signal& sig) {
  // No number is distinct from an error: signal_backend turns it into a NULL result and signals
  // nothing.
  if (v.is_null()) return std::optional<int64_t>();
  if (v.is_int32()) return std::optional<int64_t>(v.as_int32());
  if (v.is_int64()) return std::optional<int64_t>(v.as_int64());
  if (v.is_double()) {
    // The fraction is dropped toward zero, so 12.9 becomes 12, and NaN becomes 0. The upper bound
    // literal rounds to 2^63 as a double, hence the test with >=: casting a double of 2^63 or more
    // to int64_t would be undefined.
    const double d = std::trunc(v.as_double());
    if (std::isnan(d)) return std::optional<int64_t>(0);
    if (d >= 9223372036854775807.0) return std::optional<int64_t>(INT64_MAX);
    if (d <= -9223372036854775808.0) return std::optional<int64_t>(INT64_MIN);
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  // An integer literal beyond int4 arrives as a numeric: an integral one
  // is the number it holds, saturating as a double does; any other shows
  // as its numeric text, never as its stored form.
  if (auto text = morvalen_pgplan::numeric::numeric_text(v)) {
    const std::string plain = morvalen_pgplan::numeric::plain_numeric_text(*text);
    // Skips a leading minus so that only digits are tested: "-12" is integral, while "1.5" fails
    // on its point and is reported as not an integer.
    const std::string_view digits = std::string_view(plain).substr(plain.starts_with('-') ? 1 : 0);
    const bool integral = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (integral)
      if (auto n = morvalen_pgplan::numeric::numeric_text_to_integer(plain)) {
        // Two steps of saturation: a number too wide for 128 bits takes the limit its sign points
        // to, and one that fits is clamped to the 64-bit range.
        const auto wide = morvalen_pgplan::numeric::bigint_to_i128(*n);
        const bool negative = plain.starts_with('-');
        if (!wide) return std::optional<int64_t>(negative ? INT64_MIN : INT64_MAX);
        return std::optional<int64_t>(
            static_cast<int64_t>(std::clamp<__int128>(*wide, INT64_MIN, INT64_MAX)));
      }
    return std::unexpected(user_error(
        kInvalidParameter, std::string(sig.function) + std::string(kPidNotInteger) + *text));
  }
  return std::unexpected(user_error(
      kInvalidParameter,
      std::string(sig.function) + std::string(kPidNotInteger) + morvalen_core::debug_string(v)));
}

// Whether the session's role may signal a backend of `target_role`: its own
// role's backends, or any as a superuser, but a superuser's only as one.
halvern::Result<void> may_signal(PgHandler& s, const std::string& target_role, const Signal& sig) {
  // A role with no record counts as not a superuser; only a failed lookup is an error.
  auto superuser = [&](const std::string& name) -> halvern::Result<bool> {
    auto r = role(s.storage(), name);
    if (!r) return std::unexpected(std::move(r.error()));
    return *r && (*r)->superuser;
  };
  const std::string own_role = s.session_user_name();
  auto own_super = is_superuser(s);
  if (!own_super) return std::unexpected(std::move(own_super.error()));
  // A superuser may signal any backend, so the target's role is not even looked up.
  if (*own_super) return {};
  auto target_super = superuser(target_role);
  if (!target_super) return std::unexpected(std::move(target_super.error()));
  if (*target_super)
    return std::unexpected(user_error(kInsufficientPrivilege, std::string(sig.superuser_refusal)));
  if (own_role != target_role)
    return std::unexpected(user_error(kInsufficientPrivilege, std::string(sig.member_refusal)));
  return {};
}

// NULL means there was no PID to act on, false that no such backend was found, and true that the
// request was posted, not that the target has already acted on it.
halvern::Result<BsonValue> signal_backend(PgHandler& s, const ConstCol& col, const Signal& sig) {
  if (col.pid.empty()) return BsonValue();
  // The argument is a column of its own and may be a call, such as one giving this session's PID,
  // so it is resolved like any other.
  auto arg = resolve_const_col(s, col.pid.front());
  if (!arg) return std::unexpected(std::move(arg.error()));
  auto number = pid_argument(*arg, sig);
  if (!number) return std::unexpected(std::move(number.error()));
  if (!*number) return BsonValue();
  // Signalling oneself needs no registry entry or permission check: the statement simply fails
  // with the error that the signal would cause.
  if (**number == s.pid())
    return std::unexpected(sig.terminate ? PgHandler::admin_shutdown()
                                         : PgHandler::query_canceled());
  const int64_t wide = **number;
  // A number outside int32 is looked up as 0 instead of being narrowed, since narrowing could hit
  // another backend: 4294967297 would wrap to 1. The warning then names PID 0 too.
  const int32_t pid = wide < INT32_MIN || wide > INT32_MAX ? 0 : static_cast<int32_t>(wide);
  auto entry = backend_registry::find(pid);
  if (!entry) {
    s.warning(kSignalWarningState, "PID " + std::to_string(pid) + std::string(kNotABackend),
              std::string(kSignalRoutine));
    return BsonValue(false);
  }
  // Permission depends on the target's role, so it can be checked only once the entry is found.
  if (auto allowed = may_signal(s, entry->activity().usename, sig); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (sig.terminate) {
    entry->request_terminate();
  } else {
    // The flag is set before the wakeup, so that a waiter roused by it finds the request already
    // there.
    entry->cancel_requested.store(true);
    entry->wakeup.notify_one();
  }
  return BsonValue(true);
}

// Blocks the calling thread and returns an empty text when the time is up. A value that is not a
// number leaves n at 0, and zero, negative, NaN and infinite times return at once.
halvern::Result<BsonValue> sleep(PgHandler& s, const BsonValue& seconds) {
  double n = 0;
  if (seconds.is_null()) return BsonValue();
  if (seconds.is_double()) n = seconds.as_double();
  if (seconds.is_int32()) n = seconds.as_int32();
  if (seconds.is_int64()) n = static_cast<double>(seconds.as_int64());
  if (!std::isfinite(n) || n <= 0) return BsonValue(std::string());
  using Clock = std::chrono::steady_clock;
  // Far beyond any real wait, and safe to add to the clock.
  const double capped = std::min(n, 1e9);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(capped));
  auto& entry = *s.backend();
  while (true) {
    // Termination is tested first, so it wins when both requests are pending. The cancel flag is
    // cleared as it is read, so one request stops one statement, whereas the termination flag
    // stays set.
    if (entry.terminate_requested.load()) return std::unexpected(PgHandler::admin_shutdown());
    if (entry.cancel_requested.exchange(false)) return std::unexpected(PgHandler::query_canceled());
    const auto now = Clock::now();
    if (now >= deadline) return BsonValue(std::string());
    // The last slice is cut to the time left: with 12 ms to go the waits are about 5, 5 and 2 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSleepSlice));
  }
}

// A channel that is not a string is passed on as an empty name, leaving queue_notify to accept or
// refuse it.
halvern::Result<BsonValue> notify(PgHandler& s, const ConstCol& col) {
  const std::string channel = col.value.is_string() ? col.value.as_string() : std::string();
  if (auto queued = s.queue_notify(channel, text_of(col.payload)); !queued)
    return std::unexpected(std::move(queued.error()));
  return BsonValue(std::string());
}

}  // namespace

// Gives exactly one value for one column, which is why the kinds that depend on a set of rows are
// answered in const_rows instead.
halvern::Result<BsonValue> resolve_const_col(PgHandler& s, const ConstCol& col) {
  switch (col.kind) {
    case Kind::Value:
      return col.value;
    case Kind::CurrentSetting:
      return current_setting(s, col);
    case Kind::SetConfig:
      return set_config(s, col);
    case Kind::BackendPid:
      return BsonValue(s.pid());
    case Kind::CancelBackend:
      return signal_backend(s, col, kCancel);
    case Kind::TerminateBackend:
      return signal_backend(s, col, kTerminate);
    case Kind::SessionUser:
      return BsonValue(s.session_user_name());
    case Kind::CurrentDatabase:
      return BsonValue(s.current_database());
    case Kind::Sleep:
      return sleep(s, col.value);
    case Kind::Notify:
      return notify(s, col);
    case Kind::ListeningChannels:
      return std::unexpected(user_error("0A000", std::string(kListeningBeside)));
    case Kind::SourceValue:
      break;
  }
  // const_rows fills a source column from the driving value itself, so this is reached only where
  // such a column is nested, as in a PID argument, or stands as the source.
  return std::unexpected(user_error("XX000", std::string(kFromColumnOutside)));
}

halvern::Result<std::vector<Row>> const_rows(PgHandler& s,
                                             const morvalen_pgplan::ConstSelect& plan) {
  // Comes before the WHERE result is looked at, so a count that is refused is an error even if no
  // row would be returned.
  if (auto ok = check_row_counts(plan.offset, plan.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<Row> rows;
  if (!plan.where_holds) return rows;
  // Alone in the select list, the channels make one row each, and no rows at all when the session
  // listens to none.
  if (plan.columns.size() == 1 && plan.columns.front().col.kind == Kind::ListeningChannels) {
    for (auto& channel : listened_channels(s)) rows.push_back({BsonValue(std::move(channel))});
    return rows;
  }
  // The values that drive the rows: one row without a value when nothing
  // stands in FROM.
  std::vector<std::optional<BsonValue>> driving;
  if (!plan.source) {
    driving.emplace_back();
  } else if (plan.source->kind == Kind::ListeningChannels) {
    for (auto& channel : listened_channels(s)) driving.emplace_back(BsonValue(std::move(channel)));
  } else {
    auto v = resolve_const_col(s, *plan.source);
    if (!v) return std::unexpected(std::move(v.error()));
    driving.emplace_back(std::move(*v));
  }
  // Columns are resolved afresh for each driving value, so a call with an effect runs once per
  // row: with three channels in FROM, a notify column queues three times.
  for (const auto& value : driving) {
    Row row;
    row.reserve(plan.columns.size());
    for (const auto& column : plan.columns) {
      if (column.col.kind == Kind::SourceValue) {
        // Without a FROM the driving value is absent, and the column reads as NULL.
        row.push_back(value.value_or(BsonValue()));
        continue;
      }
      auto v = resolve_const_col(s, column.col);
      if (!v) return std::unexpected(std::move(v.error()));
      row.push_back(std::move(*v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace morvalen_pgserver
