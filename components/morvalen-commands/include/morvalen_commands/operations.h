// The table of running operations: what each connection is running now,
// and the control through which a time limit or killOp stops it.
//
// One connection runs one command at a time, so an operation's id is its
// connection's id. A connection enters the table once, with an
// `OperationSlot` that lives as long as it does; dispatch enters each
// command into that slot with a `RunningOperation` for the length of its
// handler. Entering a command writes three fields of the slot under the
// slot's own mutex, which only currentOp and killOp contend for: the
// command is copied only when currentOp lists it. The long loops of the
// query core and of the store poll the control (morvalen_core/interrupt.h).
//
// Thread safety: the registry guards its list of slots with one mutex and
// each slot guards its fields with its own, all held only for short
// sections (never while a handler runs or while an authentication state is
// locked). The registry's mutex is taken before a slot's, never the other
// way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/interrupt.h"

namespace morvalen_commands::operations {

using Clock = std::chrono::steady_clock;

// One running operation as currentOp shows it.
struct OperationInfo {
  uint64_t opid = 0;
  std::string db;
  morvalen_core::BsonDocument command;
  Clock::time_point started;
  std::shared_ptr<auth::ConnectionAuth> auth;
};

class OperationSlot;

// The lock of one slot: its owner takes it twice per command and others
// only to list or kill, so it is nearly always free, and an atomic flag
// costs less than a mutex there. A waiter yields between tries.
class SlotLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class OperationRegistry {
 public:
  OperationRegistry() = default;
  OperationRegistry(const OperationRegistry&) = delete;
  OperationRegistry& operator=(const OperationRegistry&) = delete;

  // Marks the running operation `opid` for stopping; false when that
  // connection is running nothing.
  bool kill(uint64_t opid);

  // Copies of every running operation, by id.
  std::vector<OperationInfo> list() const;

 private:
  friend class OperationSlot;
  mutable std::mutex mu_;
  // The slot each id names: the last one entered under it.
  std::map<uint64_t, OperationSlot*> slots_;
};

// One connection's place in the table, entered when it is made and left
// when it is destroyed; it names the connection's running command, if any.
class OperationSlot {
 public:
  OperationSlot(std::shared_ptr<OperationRegistry> registry, uint64_t opid,
                std::shared_ptr<auth::ConnectionAuth> auth);
  ~OperationSlot();
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

 private:
  friend class OperationRegistry;
  friend class RunningOperation;

  std::shared_ptr<OperationRegistry> registry_;
  const uint64_t opid_;
  const std::shared_ptr<auth::ConnectionAuth> auth_;
  mutable SlotLock mu_;
  // The running command, or null; it lives until the command leaves.
  const morvalen_core::BsonDocument* command_ = nullptr;
  // Kept between commands, so that a new name of a usual length reuses
  // the last one's storage.
  std::string db_;
  Clock::time_point started_;
  morvalen_core::interrupt::OpControl* control_ = nullptr;
};

// The life of one command in dispatch: enters it into the connection's
// slot (or, for a context without one but with a registry, into a slot of
// its own), binds its control to the calling thread, and undoes both when
// destroyed. `body` must outlive the object. A command dispatched from
// inside another (a find answered by the aggregate of a view) runs under
// the outer one's entry and limit.
class RunningOperation {
 public:
  // `deadline`: when the command's time limit runs out, if it has one;
  // `started`: when it began, as currentOp counts its running time.
  RunningOperation(const morvalen_core::BsonDocument& body, CommandContext& ctx,
                   std::optional<Clock::time_point> deadline,
                   Clock::time_point started = Clock::now());
  ~RunningOperation();
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;

  // Why the command was stopped, or kNone; always kNone for a nested one.
  morvalen_core::interrupt::Reason reason() const;

 private:
  std::optional<morvalen_core::interrupt::OpControl> control_;
  std::optional<morvalen_core::interrupt::Bind> bound_;
  std::optional<OperationSlot> own_slot_;
  OperationSlot* slot_ = nullptr;
};

// One `inprog` entry of currentOp: the operation `opid` (its connection's
// id) running `command` in `db` for `micros` microseconds, with the client
// metadata of the connection's authentication state when it has any
// (copied under that state's mutex, with nothing else held).
morvalen_core::BsonDocument inprog_entry(uint64_t opid, std::string_view db,
                                         morvalen_core::BsonDocument command, int64_t micros,
                                         const std::shared_ptr<auth::ConnectionAuth>& auth);

// The entry of every running operation, by id.
std::vector<morvalen_core::BsonDocument> inprog_entries(const OperationRegistry& registry);

// The error reply of a stopped command: 50 MaxTimeMSExpired for a time
// limit, 11601 Interrupted for a kill.
CommandError stopped_error(morvalen_core::interrupt::Reason reason);

// The stop of the operation bound to the calling thread, when it must
// stop; for the loops of this layer, which poll it per document.
std::expected<void, CommandError> check_stop();

// The deadline of a command's `maxTimeMS`, counted from `arrival`: none
// without a positive limit, and none for getMore, whose limit bounds only
// its wait for new data.
std::optional<Clock::time_point> command_deadline(std::string_view name,
                                                  const morvalen_core::BsonDocument& body,
                                                  Clock::time_point arrival);
// The same of the body's maxTimeMS field, found; null when absent.
std::optional<Clock::time_point> command_deadline(std::string_view name,
                                                  const morvalen_core::BsonValue* max_time_ms,
                                                  Clock::time_point arrival);

}  // namespace morvalen_commands::operations
