/*
 * Adds up time and call counts per namespace and serves them as the reply of the top command.
 * record sorts each command into an operation section and a lock section, and adds it to those and
 * to the total under mu_. The top handler walks the collections that storage lists and asks for a
 * snapshot of each, so a namespace that was recorded but is no longer listed does not appear.
 */
#include "morvalen_commands/topstats.h"

#include <algorithm>

#include "morvalen_commands/util.h"

namespace morvalen_commands::topstats {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// Places in kSections.
constexpr size_t kTotal = 0;
constexpr size_t kReadLock = 1;
constexpr size_t kWriteLock = 2;
constexpr size_t kQueries = 3;
constexpr size_t kGetmore = 4;
constexpr size_t kInsert = 5;
constexpr size_t kUpdate = 6;
constexpr size_t kRemove = 7;
constexpr size_t kCommands = 8;
// The constants index kSections and the slots alike. If the sections named here are reordered
// without the constants, the build stops instead of times landing under the wrong name.
static_assert(kSections[kReadLock] == "readLock" && kSections[kWriteLock] == "writeLock" &&
              kSections[kQueries] == "queries" && kSections[kGetmore] == "getmore" &&
              kSections[kInsert] == "insert" && kSections[kUpdate] == "update" &&
              kSections[kRemove] == "remove" && kSections[kCommands] == "commands");

struct SectionPlaces {
  size_t operation;
  size_t lock;
};

// A command's operation and lock sections as places in kSections: every
// recorded command needs them, and looking the names up would walk the
// section list three times.
SectionPlaces section_places(std::string_view command) {
  // These change data or the catalog, so they count towards the write lock, though they have no
  // operation section of their own and fall under "commands".
  static constexpr std::array<std::string_view, 10> kWriteCommands = {
      "drop",          "create",        "collMod",       "dropIndexes",     "emptycapped",
      "createIndexes", "findAndModify", "findandmodify", "convertToCapped", "renameCollection"};
  if (command == "find") return {kQueries, kReadLock};
  if (command == "getMore") return {kGetmore, kReadLock};
  if (command == "insert") return {kInsert, kWriteLock};
  if (command == "update") return {kUpdate, kWriteLock};
  if (command == "delete") return {kRemove, kWriteLock};
  if (std::find(kWriteCommands.begin(), kWriteCommands.end(), command) != kWriteCommands.end()) {
    return {kCommands, kWriteLock};
  }
  // Any command not named above, unknown ones included, counts as a read.
  return {kCommands, kReadLock};
}

}  // namespace

// A find of 250 microseconds adds 250 to the time and 1 to the count of total, readLock and
// queries. The three places always differ, so no slot is counted twice.
void TopStats::record(std::string_view ns, std::string_view command, int64_t elapsed_us) {
  const SectionPlaces places = section_places(command);
  // A negative time adds nothing, but the call is still counted.
  const uint64_t added = elapsed_us > 0 ? static_cast<uint64_t>(elapsed_us) : 0;
  const std::array<size_t, 3> touched = {kTotal, places.lock, places.operation};
  std::lock_guard lock(mu_);
  auto it = table_.find(ns);
  // The key string is built only for a namespace seen for the first time; later calls find it by
  // the view.
  if (it == table_.end()) it = table_.emplace(std::string(ns), Slots{}).first;
  for (size_t i : touched) {
    Slot& slot = it->second[i];
    slot.time_us += added;
    slot.count += 1;
  }
}

// Removes the counters altogether: the next recorded command starts the namespace from zero again.
void TopStats::forget(std::string_view ns) {
  std::lock_guard lock(mu_);
  if (auto it = table_.find(ns); it != table_.end()) table_.erase(it);
}

// Copies the slots under the lock, so the result is consistent and does not change later. No value
// means that nothing is recorded for the namespace, which differs from a section that stands at
// zero.
std::optional<SectionMap> TopStats::snapshot_ns(std::string_view ns) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(ns);
  if (it == table_.end()) return std::nullopt;
  SectionMap sections;
  for (size_t i = 0; i < kSections.size(); ++i) sections.emplace(kSections[i], it->second[i]);
  return sections;
}

std::pair<std::string_view, std::string_view> section_for(std::string_view command) {
  const SectionPlaces places = section_places(command);
  return {kSections[places.operation], kSections[places.lock]};
}

std::optional<std::string> namespace_target(std::string_view command, const BsonDocument& body) {
  const BsonValue* target = nullptr;
  // The command's own field holds the cursor id here, and the collection name is in a separate
  // field.
  if (command == "getMore") {
    target = body.get("collection");
  } else if (command == "explain") {
    const BsonValue* inner = body.get("explain");
    if (inner && inner->is_document() && !inner->as_document().empty()) {
      // The explained command is nested one level down: {explain: {find: "items"}} gives "items".
      target = &inner->as_document().at(0).second;
    }
  } else if (!body.empty() && body.at(0).first == command) {
    // The command's own field, first as a rule: taken without a search.
    target = &body.at(0).second;
  } else {
    target = body.get(command);
  }
  // Commands that address no collection, such as {ping: 1}, have a number here and give no target.
  if (!target || !target->is_string() || target->as_string().empty()) return std::nullopt;
  return target->as_string();
}

}  // namespace morvalen_commands::topstats

namespace morvalen_commands::diagnostics {

HandlerResult top(const morvalen_core::BsonDocument& /*body*/, CommandContext& ctx) {
  using morvalen_core::BsonDocument;
  // The reply covers all databases, so the command is accepted on admin only.
  if (ctx.db != "admin") {
    return CommandError(13, "Unauthorized", "top may only be run against the admin database.")
        .into_reply();
  }
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto databases = (*store)->list_databases();
  if (!databases) return std::unexpected(util::command_error_during(databases.error(), ""));

  BsonDocument totals{{"note", "all times in microseconds"}};
  for (const std::string& db : *databases) {
    auto collections = (*store)->list_collections(db);
    // A failure for one database ends the whole command with an error, so the totals are never
    // returned in part.
    if (!collections) return std::unexpected(util::command_error_during(collections.error(), ""));
    for (const std::string& coll : *collections) {
      std::string ns = db + "." + coll;
      std::optional<topstats::SectionMap> sections;
      // Each collection is read under its own lock, so the figures of different collections may
      // stem from slightly different moments.
      if (ctx.top_stats) sections = ctx.top_stats->snapshot_ns(ns);
      BsonDocument entry;
      // Walking kSections gives each entry the same sections in the same order, whether or not
      // anything was recorded for the collection.
      for (std::string_view name : topstats::kSections) {
        topstats::Slot slot;
        // snapshot_ns fills in every name of kSections, so this lookup always finds its section.
        if (sections) slot = sections->find(name)->second;
        entry.append(std::string(name), BsonDocument{{"time", static_cast<int64_t>(slot.time_us)},
                                                     {"count", static_cast<int64_t>(slot.count)}});
      }
      totals.append(std::move(ns), std::move(entry));
    }
  }
  return BsonDocument{{"totals", std::move(totals)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
