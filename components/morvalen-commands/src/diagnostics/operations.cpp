/*
 * Tracks running commands so that they can be listed, killed and held to a time limit. An
 * OperationSlot enters itself in the registry under an id, and a RunningOperation fills that slot
 * with its command and interrupt control for as long as it lives. kill and list go through the
 * registry to the slots, while check_stop turns a pending interrupt into the error to return.
 * Where both locks are needed, the registry's is taken before the slot's.
 */
#include "morvalen_commands/operations.h"

#include "morvalen_commands/auth.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::operations {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace interrupt = morvalen_core::interrupt;

bool OperationRegistry::kill(uint64_t opid) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(opid);
  if (it == slots_.end()) return false;
  OperationSlot& slot = *it->second;
  std::lock_guard slot_lock(slot.mu_);
  // A slot can be registered with no command running in it; there is then nothing to kill, and the
  // caller gets false as for an unknown id.
  if (slot.control_ == nullptr) return false;
  slot.control_->kill();
  return true;
}

std::vector<OperationInfo> OperationRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<OperationInfo> out;
  out.reserve(slots_.size());
  // The command is copied while its slot is held: the body it points at
  // lives until the command leaves the slot, which needs that lock.
  for (const auto& [opid, slot] : slots_) {
    std::lock_guard slot_lock(slot->mu_);
    if (slot->command_ == nullptr) continue;
    out.push_back(OperationInfo{opid, slot->db_, *slot->command_, slot->started_, slot->auth_});
  }
  return out;
}

OperationSlot::OperationSlot(std::shared_ptr<OperationRegistry> registry, uint64_t opid,
                             std::shared_ptr<auth::ConnectionAuth> auth)
    : registry_(std::move(registry)), opid_(opid), auth_(std::move(auth)) {
  std::lock_guard lock(registry_->mu_);
  // The registry stores a bare pointer to this slot, so the slot must stay at its address until
  // the destructor removes it. The shared registry_ pointer keeps the registry and its mutex alive
  // until then.
  registry_->slots_.insert_or_assign(opid_, this);
}

OperationSlot::~OperationSlot() {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->slots_.find(opid_);
  // A later slot with the same id may have replaced this one in the map; its entry must stay.
  if (it != registry_->slots_.end() && it->second == this) registry_->slots_.erase(it);
}

RunningOperation::RunningOperation(const BsonDocument& body, CommandContext& ctx,
                                   std::optional<Clock::time_point> deadline,
                                   Clock::time_point started) {
  // A command run inside another stays under the outer command's control. Nothing is bound here,
  // and the destructor finds no slot to clear.
  if (interrupt::current() != nullptr) return;
  control_.emplace(deadline);
  bound_.emplace(&*control_);
  slot_ = ctx.operation_slot;
  if (slot_ == nullptr) {
    // With neither a ready slot nor a registry, the deadline still applies through the bound
    // control, but the command cannot be listed or killed by id.
    if (!ctx.operations) return;
    slot_ = &own_slot_.emplace(ctx.operations, ctx.conn_id, ctx.auth);
  }
  // All fields are set under one lock, so list and kill never see a half-filled slot. command_
  // points at the caller's body, which must therefore outlive this object.
  std::lock_guard lock(slot_->mu_);
  slot_->command_ = &body;
  slot_->db_.assign(ctx.db);
  slot_->started_ = started;
  slot_->control_ = &*control_;
}

RunningOperation::~RunningOperation() {
  if (slot_ == nullptr) return;
  // The pointers are cleared before control_ is destroyed. Waiting for the lock lets a kill or
  // list that is already using them finish first.
  std::lock_guard lock(slot_->mu_);
  slot_->command_ = nullptr;
  slot_->control_ = nullptr;
}

interrupt::Reason RunningOperation::reason() const {
  return control_ ? control_->reason() : interrupt::Reason::kNone;
}

namespace {

int64_t micros_since(Clock::time_point started, Clock::time_point now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started).count();
  // inprog_entries reads the clock before it lists the operations, so one that starts in between
  // would have a negative running time; it is reported as 0.
  return us < 0 ? 0 : static_cast<int64_t>(us);
}

}  // namespace

BsonDocument inprog_entry(uint64_t opid, std::string_view db, BsonDocument command, int64_t micros,
                          const std::shared_ptr<auth::ConnectionAuth>& auth) {
  std::optional<BsonDocument> metadata;
  if (auth) {
    // The metadata is copied under the connection's lock, so the entry can be built without
    // holding it.
    std::lock_guard lock(auth->mu);
    metadata = auth->client_metadata;
  }
  const auto id = static_cast<int64_t>(opid);
  BsonDocument entry;
  entry.append("type", "op");
  entry.append("host", "morvalen");
  entry.append("desc", "conn");
  entry.append("connectionId", id);
  entry.append("active", true);
  entry.append("op", "command");
  entry.append("ns", std::string(db) + ".$cmd");
  entry.append("command", std::move(command));
  entry.append("opid", id);
  // Whole seconds, rounded down: 2,500,000 microseconds give 2 here and the full value in the next
  // field.
  entry.append("secs_running", micros / 1'000'000);
  entry.append("microsecs_running", micros);
  if (metadata) entry.append("clientMetadata", std::move(*metadata));
  return entry;
}

std::vector<BsonDocument> inprog_entries(const OperationRegistry& registry) {
  const auto now = Clock::now();
  std::vector<BsonDocument> out;
  for (OperationInfo& op : registry.list()) {
    out.push_back(inprog_entry(op.opid, op.db, std::move(op.command), micros_since(op.started, now),
                               op.auth));
  }
  return out;
}

// Any reason but kKilled yields the time limit error, so a caller must rule out kNone first, as
// check_stop does.
CommandError stopped_error(interrupt::Reason reason) {
  if (reason == interrupt::Reason::kKilled) {
    return CommandError(interrupt::kKilledCode, std::string(interrupt::kKilledName),
                        std::string(interrupt::kKilledMessage));
  }
  return CommandError(interrupt::kTimeLimitCode, std::string(interrupt::kTimeLimitName),
                      std::string(interrupt::kTimeLimitMessage));
}

std::expected<void, CommandError> check_stop() {
  const interrupt::Reason reason = interrupt::poll();
  if (reason == interrupt::Reason::kNone) return {};
  return std::unexpected(stopped_error(reason));
}

std::optional<Clock::time_point> command_deadline(std::string_view name, const BsonDocument& body,
                                                  Clock::time_point arrival) {
  // For getMore the field is not even looked up, since the overload below gives that command no
  // deadline.
  return command_deadline(name, name == "getMore" ? nullptr : body.get("maxTimeMS"), arrival);
}

std::optional<Clock::time_point> command_deadline(std::string_view name, const BsonValue* max_time,
                                                  Clock::time_point arrival) {
  if (name == "getMore") return std::nullopt;
  const auto limit = max_time ? util::as_i64(*max_time) : std::nullopt;
  // A missing, unreadable, zero or negative limit means no deadline. Otherwise the time runs from
  // arrival, so any wait before execution counts against it.
  if (!limit || *limit <= 0) return std::nullopt;
  return arrival + std::chrono::milliseconds(*limit);
}

}  // namespace morvalen_commands::operations
