// LISTEN and NOTIFY: a transaction's notifications and channel changes,
// kept on the session until it ends, then delivered through the backend
// registry to every listener connected to the same database.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "exec/executor_internal.h"
#include "morvalen_pgserver/setting_values.h"
#include "txn_internal.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kInvalidParameter = "22023";
constexpr std::string_view kEmptyChannel = "channel name cannot be empty";
constexpr std::string_view kPayloadTooLong = "payload string too long";
constexpr size_t kMaxPayloadBytes = 8000;  // a payload this long is refused
constexpr std::string_view kQueueFullState = "54000";
constexpr std::string_view kQueueFull = "too many notifications in the NOTIFY queue";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What one transaction has queued. The order of both lists is kept, since later channel changes
// override earlier ones and notifications go out as they were queued.
struct Pending {
  std::vector<ListenOp> ops;
  Pairs notifies;
};

// Empties both session lists while moving them out, so a second call finds nothing and nothing is
// delivered twice. The two locks are taken one after the other, never together.
Pending take_pending(PgHandler& s) {
  Pending out;
  {
    std::lock_guard lock(s.pending_listen_ops.mu);
    out.ops = std::exchange(s.pending_listen_ops.value, {});
  }
  {
    std::lock_guard lock(s.pending_notifies.mu);
    out.notifies = std::exchange(s.pending_notifies.value, {});
  }
  return out;
}

// Replays the changes in order on a copy: starting from {a}, LISTEN b, UNLISTEN *, LISTEN c leaves
// {c}. The caller publishes the result with set_channels.
std::vector<std::string> apply_ops(std::vector<std::string> channels,
                                   const std::vector<ListenOp>& ops) {
  for (const auto& op : ops) {
    switch (op.kind) {
      case ListenOp::Kind::Listen:
        if (std::find(channels.begin(), channels.end(), op.channel) == channels.end())
          channels.push_back(op.channel);
        break;
      case ListenOp::Kind::Unlisten:
        std::erase(channels, op.channel);
        break;
      case ListenOp::Kind::UnlistenAll:
        channels.clear();
        break;
    }
  }
  return channels;
}

bool listens(const std::vector<std::string>& channels, std::string_view channel) {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

}  // namespace

namespace txn {

// Discards the queued LISTEN and UNLISTEN changes as well as the notifications, so a failed
// transaction leaves the channels as they were.
void drop_pending_notifies(PgHandler& session) { (void)take_pending(session); }

// Runs `commit` and, only if it succeeds, applies the channel changes and delivers the
// notifications. The pending lists are taken first, so they are gone even when the commit or the
// queue check fails.
halvern::Result<void> commit_and_deliver(PgHandler& session,
                                         const std::function<halvern::Result<void>()>& commit) {
  Pending pending = take_pending(session);
  const auto& own = session.backend();
  // Without notifications there is no receiver to check, so the commit runs without the registry
  // lock.
  if (pending.notifies.empty()) {
    auto committed = commit();
    if (committed && !pending.ops.empty())
      own->set_channels(apply_ops(own->channels(), pending.ops));
    return committed;
  }
  const std::string database = own->activity().datname;
  const int32_t sender = session.pid();
  halvern::Result<void> result;
  // The queue check, the commit and the delivery share one locked pass over the registry, so the
  // receivers checked are the ones delivered to. `commit` therefore runs under that lock and must
  // not ask for it again.
  backend_registry::with_registry_locked([&](auto entries) {
    // Every receiving entry with the channels it will listen on once this
    // transaction's own changes apply.
    struct Receiver {
      // A plain pointer borrowed from the registry's entry, used only inside this callback.
      BackendEntry* entry;
      std::vector<std::string> channels;
    };
    std::vector<Receiver> receivers;
    for (const auto& [pid, entry] : entries) {
      if (entry->activity().datname != database) continue;
      // The session's own entry is judged by its future channels, so a LISTEN and a NOTIFY in the
      // same transaction reach the session itself.
      Receiver r{entry.get(),
                 entry == own ? apply_ops(own->channels(), pending.ops) : entry->channels()};
      size_t added = 0;
      for (const auto& [channel, payload] : pending.notifies)
        if (listens(r.channels, channel)) added += notification_cost(channel, payload);
      if (added == 0) continue;
      // Checked for every receiver before the commit: one full queue refuses the whole
      // transaction, with nothing committed or delivered. Reaching the limit exactly is still
      // allowed.
      if (entry->queued_notification_bytes() + added > kNotifyQueueLimitBytes) {
        result = std::unexpected(user_error(kQueueFullState, std::string(kQueueFull)));
        return;
      }
      receivers.push_back(std::move(r));
    }
    result = commit();
    if (!result) return;
    if (!pending.ops.empty()) own->set_channels(apply_ops(own->channels(), pending.ops));
    for (const auto& r : receivers) {
      for (const auto& [channel, payload] : pending.notifies)
        if (listens(r.channels, channel)) r.entry->push_notification({sender, channel, payload});
      // One wakeup per receiver, after all its notifications are queued.
      r.entry->wakeup.notify_one();
    }
  });
  return result;
}

}  // namespace txn

// Only queues; listeners see nothing until commit_and_deliver runs.
halvern::Result<void> PgHandler::queue_notify(std::string_view channel, std::string_view payload) {
  if (channel.empty())
    return std::unexpected(user_error(kInvalidParameter, std::string(kEmptyChannel)));
  // The limit itself is refused, so the longest payload is 7999 bytes.
  if (payload.size() >= kMaxPayloadBytes)
    return std::unexpected(user_error(kInvalidParameter, std::string(kPayloadTooLong)));
  std::lock_guard lock(pending_notifies.mu);
  auto& list = pending_notifies.value;
  std::pair<std::string, std::string> pair{std::string(channel), std::string(payload)};
  // An identical channel and payload pair is queued once, at its first position; the same channel
  // with another payload is kept.
  if (std::find(list.begin(), list.end(), pair) == list.end()) list.push_back(std::move(pair));
  return {};
}

void PgHandler::queue_listen(std::string channel) {
  std::lock_guard lock(pending_listen_ops.mu);
  pending_listen_ops.value.push_back({ListenOp::Kind::Listen, std::move(channel)});
}

// No channel means UNLISTEN *, which clears every channel when the changes are applied.
void PgHandler::queue_unlisten(std::optional<std::string> channel) {
  std::lock_guard lock(pending_listen_ops.mu);
  if (channel)
    pending_listen_ops.value.push_back({ListenOp::Kind::Unlisten, std::move(*channel)});
  else
    pending_listen_ops.value.push_back({ListenOp::Kind::UnlistenAll, {}});
}

void PgHandler::settle_notifies(bool succeeded) {
  if (!succeeded) return txn::drop_pending_notifies(*this);
  // The work is committed already; a full queue can only be reported.
  auto delivered = txn::commit_and_deliver(*this, [] { return halvern::Result<void>{}; });
  // The error becomes a warning with the same SQLSTATE, because the statement's work can no longer
  // be undone.
  if (!delivered) {
    auto info = std::move(delivered.error()).into_error_info();
    warning(info.code, std::move(info.message));
  }
}

// Inside a block nothing is taken, so notifications stay in the backend's queue until a call after
// the block ends.
std::vector<Notification> PgHandler::drain_notifications() {
  if (in_transaction.load()) return {};
  return backend_->take_notifications();
}

namespace exec {

// A bad channel name or payload fails the NOTIFY statement itself rather than the later commit.
ExecResult branch(ExecContext& cx, St::Notify&& s) {
  if (auto queued = cx.session.queue_notify(s.channel, s.payload); !queued)
    return std::unexpected(std::move(queued.error()));
  return completed(halvern::api::results::Tag("NOTIFY"));
}

ExecResult branch(ExecContext& cx, St::Listen&& s) {
  cx.session.queue_listen(std::move(s.channel));
  return completed(halvern::api::results::Tag("LISTEN"));
}

ExecResult branch(ExecContext& cx, St::Unlisten&& s) {
  cx.session.queue_unlisten(std::move(s.channel));
  return completed(halvern::api::results::Tag("UNLISTEN"));
}

}  // namespace exec
}  // namespace morvalen_pgserver
