// The per-namespace usage table behind the top command: for every
// namespace commands have targeted, nine counters of elapsed microseconds
// and command counts. The server records each OP_MSG command after
// dispatch and forgets a namespace after its successful drop.
//
// Thread safety: TopStats guards its table with one mutex, held only for
// the map work of one call and never across a storage call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands::topstats {

// One counter pair; both halves wrap on overflow.
struct Slot {
  uint64_t time_us = 0;
  uint64_t count = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// The nine sections, in the order top reports them.
inline constexpr std::array<std::string_view, 9> kSections = {"total",   "readLock", "writeLock",
                                                              "queries", "getmore",  "insert",
                                                              "update",  "remove",   "commands"};

// A namespace's sections by name; always all nine.
using SectionMap = std::map<std::string, Slot, std::less<>>;

class TopStats {
 public:
  TopStats() = default;
  TopStats(const TopStats&) = delete;
  TopStats& operator=(const TopStats&) = delete;

  // Adds one command to "total", its lock section and its operation
  // section; a negative elapsed time adds 0 microseconds.
  void record(std::string_view ns, std::string_view command, int64_t elapsed_us);
  void forget(std::string_view ns);
  std::optional<SectionMap> snapshot_ns(std::string_view ns) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // A namespace's counters, in kSections' order: recording one command
  // touches three of them and must not look each up by name.
  using Slots = std::array<Slot, kSections.size()>;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Slots, Hash, std::equal_to<>> table_;  // guarded by mu_
};

// (operation section, lock section) of a command name.
std::pair<std::string_view, std::string_view> section_for(std::string_view command);

// The collection a command targets: getMore's `collection`, the first
// value of explain's inner command, otherwise the value under the command's
// own name; only a non-empty string counts.
std::optional<std::string> namespace_target(std::string_view command,
                                            const morvalen_core::BsonDocument& body);

}  // namespace morvalen_commands::topstats

namespace morvalen_commands::diagnostics {

// The top handler: the nine sections of every existing collection.
HandlerResult top(const morvalen_core::BsonDocument& body, CommandContext& ctx);

}  // namespace morvalen_commands::diagnostics
