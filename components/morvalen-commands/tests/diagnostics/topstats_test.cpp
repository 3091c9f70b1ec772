/*
 * Checks per-collection usage counters from the command name to the reply of the top command.
 * section_for picks the operation and lock sections for a name, namespace_target finds the
 * collection a command body refers to, and TopStats adds time and count under the full namespace.
 * diagnostics::top then joins those counters with the collections that exist in storage, so a
 * collection without counters reads as zero and counters without a collection are left out.
 */
#include "morvalen_commands/topstats.h"

#include <gtest/gtest.h>

#include "../fake_storage.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands::topstats {
namespace {

using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

TEST(TopStatsTest, Sections) {
  struct Case {
    const char* command;
    const char* operation;
    const char* lock;
  };
  // Names match by exact spelling: both spellings of findAndModify are known as writes, while
  // "Find" gets the default pair, commands and readLock, just as an empty name does.
  const Case cases[] = {
      {"find", "queries", "readLock"},
      {"getMore", "getmore", "readLock"},
      {"insert", "insert", "writeLock"},
      {"update", "update", "writeLock"},
      {"delete", "remove", "writeLock"},
      {"findAndModify", "commands", "writeLock"},
      {"findandmodify", "commands", "writeLock"},
      {"drop", "commands", "writeLock"},
      {"renameCollection", "commands", "writeLock"},
      {"emptycapped", "commands", "writeLock"},
      {"count", "commands", "readLock"},
      {"aggregate", "commands", "readLock"},
      {"Find", "commands", "readLock"},
      {"", "commands", "readLock"},
  };
  for (const Case& c : cases) {
    auto [operation, lock] = section_for(c.command);
    EXPECT_EQ(operation, c.operation) << c.command;
    EXPECT_EQ(lock, c.lock) << c.command;
  }
}

TEST(TopStatsTest, NamespaceTargets) {
  using Target = std::optional<std::string>;
  EXPECT_EQ(namespace_target("find", BsonDocument{{"find", "orders"}}), Target("orders"));
  // The value of getMore is a cursor id, so the name has to come from the collection field.
  EXPECT_EQ(
      namespace_target("getMore", BsonDocument{{"getMore", int64_t{5}}, {"collection", "orders"}}),
      Target("orders"));
  // The target is that of the nested command; an explain holding an empty document or a plain
  // string has none.
  EXPECT_EQ(
      namespace_target("explain", BsonDocument{{"explain", BsonDocument{{"find", "orders"}}}}),
      Target("orders"));
  EXPECT_EQ(namespace_target("explain", BsonDocument{{"explain", BsonDocument{}}}), std::nullopt);
  EXPECT_EQ(namespace_target("explain", BsonDocument{{"explain", "orders"}}), std::nullopt);
  EXPECT_EQ(namespace_target("ping", BsonDocument{{"ping", 1}}), std::nullopt);
  EXPECT_EQ(namespace_target("find", BsonDocument{{"find", ""}}), std::nullopt);
  // Only a string names a collection; a binary value in its place gives no target.
  EXPECT_EQ(namespace_target("count", BsonDocument{{"count", BsonBinary{4, std::string(16, 'u')}}}),
            std::nullopt);
  // The command need not be a known one: the string stored under its own name is enough.
  EXPECT_EQ(namespace_target("noSuchCommand", BsonDocument{{"noSuchCommand", "x"}}), Target("x"));
  // The command's field wherever it stands, at its first occurrence.
  EXPECT_EQ(namespace_target("find", BsonDocument{{"filter", "f"}, {"find", "later"}}),
            Target("later"));
  EXPECT_EQ(namespace_target("find", BsonDocument{{"find", "first"}, {"find", "second"}}),
            Target("first"));
}

TEST(TopStatsTest, RecordAndForget) {
  TopStats stats;
  // An unrecorded namespace gives no snapshot at all, which differs from a snapshot full of zeros.
  EXPECT_FALSE(stats.snapshot_ns("shop.orders"));
  stats.record("shop.orders", "find", 10);
  stats.record("shop.orders", "delete", 5);
  stats.record("shop.orders", "findAndModify", -7);  // negative adds no time
  SectionMap s = *stats.snapshot_ns("shop.orders");
  // All nine sections exist after the first record, including those that no command has touched.
  ASSERT_EQ(s.size(), 9u);
  // Each record adds to three sections: total, one lock and one operation. Here the time is 10 + 5
  // + 0 = 15 over 3 commands, and the negative duration still raises the count.
  EXPECT_EQ(s["total"], (Slot{15, 3}));
  EXPECT_EQ(s["readLock"], (Slot{10, 1}));
  // Both delete and findAndModify land here: 5 + 0 microseconds, 2 commands.
  EXPECT_EQ(s["writeLock"], (Slot{5, 2}));
  EXPECT_EQ(s["queries"], (Slot{10, 1}));
  EXPECT_EQ(s["remove"], (Slot{5, 1}));
  EXPECT_EQ(s["commands"], (Slot{0, 1}));
  EXPECT_EQ(s["insert"], (Slot{0, 0}));

  stats.forget("shop.orders");
  // Forgetting a namespace that was never recorded does nothing.
  stats.forget("shop.none");
  EXPECT_FALSE(stats.snapshot_ns("shop.orders"));
  stats.record("shop.orders", "find", 1);
  // Counting starts afresh after forget; the earlier 15 and 3 do not come back.
  EXPECT_EQ((*stats.snapshot_ns("shop.orders"))["total"], (Slot{1, 1}));
}

TEST(TopStatsTest, TopCommand) {
  auto store = std::make_shared<testing::FakeStorage>();
  ASSERT_TRUE(store->create_collection("shop", "orders"));
  ASSERT_TRUE(store->create_collection("shop", "empty"));
  CommandContext ctx;
  ctx.db = "shop";
  // The wrong database is answered as a reply with ok 0.0, not as a CommandError, and it is
  // noticed before the missing storage, which is not set yet either.
  EXPECT_EQ(*diagnostics::top(BsonDocument{{"top", 1}}, ctx),
            (BsonDocument{{"ok", 0.0},
                          {"errmsg", "top may only be run against the admin database."},
                          {"code", int32_t{13}},
                          {"codeName", "Unauthorized"}}));
  ctx.db = "admin";
  EXPECT_EQ(diagnostics::top(BsonDocument{{"top", 1}}, ctx).error(),
            CommandError::internal("storage backend not configured"));

  ctx.storage = store;
  ctx.top_stats = std::make_shared<TopStats>();
  ctx.top_stats->record("shop.orders", "find", 40);
  ctx.top_stats->record("shop.gone", "find", 40);  // no such collection: not listed
  auto reply = diagnostics::top(BsonDocument{{"top", 1}}, ctx);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ(*reply->get("ok"), BsonValue(1.0));
  const BsonDocument& totals = reply->get("totals")->as_document();
  // The note plus the two existing collections; shop.gone has counters but no entry.
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals.at(0), (BsonDocument::Field{"note", "all times in microseconds"}));
  // Both pointers refer into reply, which has to stay alive and unchanged while they are used.
  const BsonDocument* orders = nullptr;
  const BsonDocument* empty = nullptr;
  // Looks the collections up by name, so the test does not depend on their order. The note is a
  // string, and as_document is called only after a name has matched.
  for (const auto& [ns, value] : totals) {
    if (ns == "shop.orders") orders = &value.as_document();
    if (ns == "shop.empty") empty = &value.as_document();
  }
  ASSERT_TRUE(orders && empty);
  ASSERT_EQ(orders->size(), 9u);
  // The sections must follow the order of kSections, and the collection that was never used still
  // lists each of them with zeros.
  for (size_t i = 0; i < kSections.size(); ++i) {
    EXPECT_EQ(orders->at(i).first, kSections[i]);
    EXPECT_EQ(empty->at(i).second,
              BsonValue(BsonDocument{{"time", int64_t{0}}, {"count", int64_t{0}}}));
  }
  EXPECT_EQ(*orders->get("queries"),
            BsonValue(BsonDocument{{"time", int64_t{40}}, {"count", int64_t{1}}}));
  EXPECT_EQ(*orders->get("getmore"),
            BsonValue(BsonDocument{{"time", int64_t{0}}, {"count", int64_t{0}}}));

  // Without a table every existing collection reads as zero; and the name
  // reaches the handler through dispatch.
  ctx.top_stats = nullptr;
  // Goes through the built-in command table instead of calling the handler; ctx.db is still admin,
  // as top demands.
  BsonDocument dispatched = dispatch(BsonDocument{{"top", 1}}, ctx);
  EXPECT_EQ(*dispatched.get("totals")->as_document().get("shop.orders")->as_document().get("total"),
            BsonValue(BsonDocument{{"time", int64_t{0}}, {"count", int64_t{0}}}));
}

}  // namespace
}  // namespace morvalen_commands::topstats
