// serverStatus and the live server facts it reports: the time the server
// started listening and the operation counters that dispatch advances.
//
// Thread safety: ServerFacts is shared by every connection; its counters
// are atomics and its start time is fixed at construction.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

class ServerFacts {
 public:
  // The operation counters, in the order serverStatus reports them.
  enum Op : size_t { kInsert, kQuery, kUpdate, kDelete, kGetMore, kCommand, kOpCount };
  static constexpr std::array<std::string_view, kOpCount> kOpNames = {
      "insert", "query", "update", "delete", "getmore", "command"};

  // Starts the uptime clock; the server builds one when it binds.
  ServerFacts() : started_(std::chrono::steady_clock::now()) {}
  ServerFacts(const ServerFacts&) = delete;
  ServerFacts& operator=(const ServerFacts&) = delete;

  // Counts one command by its name: insert, find, update, delete and
  // getMore their own counter, every other name (unknown ones too) as a
  // command.
  void count(std::string_view command_name);
  uint64_t counter(Op op) const { return counters_[op].load(std::memory_order_relaxed); }
  std::chrono::steady_clock::duration uptime() const {
    return std::chrono::steady_clock::now() - started_;
  }

 private:
  const std::chrono::steady_clock::time_point started_;
  std::array<std::atomic<uint64_t>, kOpCount> counters_{};
};

}  // namespace morvalen_commands

namespace morvalen_commands::admin {

// The fixed-shape status document with the live figures the context
// carries; reads no option of the body and never fails.
HandlerResult server_status(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::admin
