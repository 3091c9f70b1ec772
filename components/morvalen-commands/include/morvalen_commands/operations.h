// The table of running operations: what each connection is running now,
// and the control through which a time limit or killOp stops it.
//
// One connection runs one command at a time, so an operation's id is its
// connection's id. Dispatch enters each command with a `RunningOperation`
// for the length of its handler; currentOp lists the table and killOp
// marks an entry for stopping. The long loops of the query core and of the
// store poll the control (morvalen_core/interrupt.h).
//
// Thread safety: the registry guards itself with one mutex, held only for
// short sections (never while a handler runs or while an authentication
// state is locked).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  friend class RunningOperation;
  struct Entry {
    const morvalen_core::BsonDocument* command;
    std::string db;
    Clock::time_point started;
    std::shared_ptr<auth::ConnectionAuth> auth;
    morvalen_core::interrupt::OpControl* control;
  };

  mutable std::mutex mu_;
  std::map<uint64_t, Entry> running_;
};

// The life of one command in dispatch: enters it into the context's
// registry (when there is one), binds its control to the calling thread,
// and undoes both when destroyed. `body` must outlive the object. A
// command dispatched from inside another (a find answered by the aggregate
// of a view) runs under the outer one's entry and limit.
class RunningOperation {
 public:
  // `deadline`: when the command's time limit runs out, if it has one.
  RunningOperation(const morvalen_core::BsonDocument& body, CommandContext& ctx,
                   std::optional<Clock::time_point> deadline);
  ~RunningOperation();
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;

  // Why the command was stopped, or kNone; always kNone for a nested one.
  morvalen_core::interrupt::Reason reason() const;

 private:
  std::optional<morvalen_core::interrupt::OpControl> control_;
  std::optional<morvalen_core::interrupt::Bind> bound_;
  std::shared_ptr<OperationRegistry> registry_;
  uint64_t opid_ = 0;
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

}  // namespace morvalen_commands::operations
