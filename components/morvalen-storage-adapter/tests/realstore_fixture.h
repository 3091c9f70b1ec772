// Commands run through the dispatch entry over a real store: a fresh data
// directory with a fast, non-durable engine, the adapter over it, and a
// command context wired the way the server wires one for a connection.
// Replies come back with any pending cursor batch folded into the cursor
// document, as the server would write it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../morvalen-storage/tests/reads/reads_fixture.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/failpoints.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/logbuf.h"
#include "morvalen_commands/topstats.h"
#include "morvalen_commands/transactions.h"
#include "morvalen_storage_adapter/adapter.h"

namespace morvalen_storage_adapter::testing {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::testlit::doc;
using morvalen_core::testlit::val;

// Field order matters in replies; BsonDocument equality ignores it.
inline std::string shape(const BsonDocument& d) { return morvalen_core::debug_string(d); }
inline std::string shape(const BsonValue& v) { return morvalen_core::debug_string(v); }

// An error reply's four fields, in their order.
inline BsonDocument error_reply(int32_t code, std::string_view code_name, std::string_view errmsg) {
  return BsonDocument{{"ok", 0.0},
                      {"errmsg", std::string(errmsg)},
                      {"code", code},
                      {"codeName", std::string(code_name)}};
}

// One refused command (shell text) and its error reply.
struct ErrorCase {
  std::string_view body;
  int32_t code;
  std::string_view code_name;
  std::string_view errmsg;
};

class RealStoreTest : public morvalen_storage::testing::ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    ASSERT_TRUE(store_);
    adapter_ = std::make_shared<StorageAdapter>(store_);
    transactions_ = morvalen_commands::transactions::TransactionRegistry::over_storage(adapter_);
    log_buffer_->append("CONTROL", "MorvalenDB (core) started");
    ctx_ = new_context(1);
  }

  // A context for connection `conn_id`, sharing the registries of this
  // fixture as the server's connections share them.
  morvalen_commands::CommandContext new_context(uint64_t conn_id) {
    morvalen_commands::CommandContext ctx;
    ctx.db = db_;
    ctx.storage = adapter_;
    ctx.conn_id = conn_id;
    ctx.cursors = cursors_;
    ctx.transactions = transactions_;
    ctx.fail_points = fail_points_;
    ctx.auth = std::make_shared<morvalen_commands::auth::ConnectionAuth>();
    ctx.log_buffer = log_buffer_;
    ctx.top_stats = top_stats_;
    ctx.server_address = "127.0.0.1";
    ctx.port = 27017;
    return ctx;
  }

  // One command through the dispatch entry on database `db_`.
  BsonDocument run(const BsonDocument& body) { return run_on(ctx_, body); }
  BsonDocument run(std::string_view shell_text) { return run(doc(shell_text)); }
  BsonDocument run_in(std::string_view db, const BsonDocument& body) {
    const std::string saved = ctx_.db;
    ctx_.db = std::string(db);
    BsonDocument reply = run(body);
    ctx_.db = saved;
    return reply;
  }
  BsonDocument run_on(morvalen_commands::CommandContext& ctx, const BsonDocument& body) {
    ctx.pending.reset();
    ctx.raw_sequences.reset();
    BsonDocument reply = morvalen_commands::dispatch(body, ctx);
    return with_pending(reply, ctx);
  }

  // The reply as the server sends it: a batch left raw by the handler goes
  // first in the cursor document.
  static BsonDocument with_pending(const BsonDocument& reply,
                                   const morvalen_commands::CommandContext& ctx) {
    if (!ctx.pending) return reply;
    BsonDocument out;
    for (const auto& [name, value] : reply) {
      if (name != "cursor" || !value.is_document()) {
        out.append(name, value);
        continue;
      }
      BsonArray batch;
      for (const auto& raw : ctx.pending->docs) {
        auto d = morvalen_core::decode_document(raw);
        EXPECT_TRUE(d);
        if (d) batch.push_back(std::move(*d));
      }
      BsonDocument cursor;
      cursor.append(ctx.pending->field, std::move(batch));
      for (const auto& [k, v] : value.as_document()) cursor.append(k, v);
      out.append(name, std::move(cursor));
    }
    return out;
  }

  // Creates the collection through the store's catalog, then writes the
  // documents in the store's own layout.
  void seed(std::string_view coll, const std::vector<BsonDocument>& docs) {
    ASSERT_TRUE(adapter_->create_collection(db_, coll));
    for (const auto& d : docs) insert_doc(coll, d);
  }
  void seed_range(std::string_view coll, int n, int mod = 4) {
    std::vector<BsonDocument> docs;
    for (int i = 0; i < n; ++i) docs.push_back({{"_id", i}, {"v", i % mod}});
    seed(coll, docs);
  }

  // The documents of a reply's cursor batch.
  static std::vector<BsonDocument> batch(const BsonDocument& reply) {
    std::vector<BsonDocument> out;
    const BsonValue* c = reply.get("cursor");
    if (c == nullptr || !c->is_document()) {
      ADD_FAILURE() << "no cursor in " << shape(reply);
      return out;
    }
    for (std::string_view field : {"firstBatch", "nextBatch"}) {
      if (const BsonValue* b = c->as_document().get(field)) {
        for (const auto& v : b->as_array()) out.push_back(v.as_document());
        return out;
      }
    }
    ADD_FAILURE() << "no batch in " << shape(reply);
    return out;
  }
  // A batch as one array value, for whole-batch comparisons.
  static BsonValue array_of(const std::vector<BsonDocument>& docs) {
    BsonArray out;
    for (const auto& d : docs) out.push_back(d);
    return out;
  }
  static std::vector<BsonValue> ids(const std::vector<BsonDocument>& docs) {
    std::vector<BsonValue> out;
    for (const auto& d : docs) out.push_back(d.get("_id") ? *d.get("_id") : BsonValue());
    return out;
  }
  static std::vector<BsonValue> int_ids(std::initializer_list<int> values) {
    std::vector<BsonValue> out;
    for (int v : values) out.emplace_back(v);
    return out;
  }
  static int64_t cursor_id(const BsonDocument& reply) {
    return reply.get("cursor")->as_document().get("id")->as_int64();
  }

  // Every document of (db_, coll) in natural order, through find.
  std::vector<BsonDocument> all(std::string_view coll) {
    auto raw = adapter_->find(db_, coll, BsonDocument{}, nullptr, nullptr);
    EXPECT_TRUE(raw) << raw.error().debug_string();
    std::vector<BsonDocument> out;
    if (!raw) return out;
    for (const auto& r : *raw) out.push_back(*morvalen_core::decode_document(r));
    return out;
  }

  static void expect_ok(const BsonDocument& reply) {
    const BsonValue* ok = reply.get("ok");
    EXPECT_TRUE(ok != nullptr && *ok == BsonValue(1.0)) << shape(reply);
  }
  static void expect_error(const BsonDocument& reply, int32_t code, std::string_view code_name,
                           std::string_view errmsg) {
    ASSERT_TRUE(reply.contains("code")) << shape(reply);
    EXPECT_EQ(*reply.get("ok"), BsonValue(0.0)) << shape(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), code) << shape(reply);
    EXPECT_EQ(reply.get("codeName")->as_string(), code_name) << shape(reply);
    EXPECT_EQ(reply.get("errmsg")->as_string(), errmsg) << shape(reply);
  }

  // Each body answers exactly its error reply, field order included.
  void expect_errors(std::span<const ErrorCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      EXPECT_EQ(shape(run(c.body)), shape(error_reply(c.code, c.code_name, c.errmsg)));
    }
  }

  std::shared_ptr<StorageAdapter> adapter_;
  std::shared_ptr<morvalen_commands::cursors::CursorRegistry> cursors_ =
      std::make_shared<morvalen_commands::cursors::CursorRegistry>();
  std::shared_ptr<morvalen_commands::transactions::TransactionRegistry> transactions_;
  std::shared_ptr<morvalen_commands::failpoints::FailPointRegistry> fail_points_ =
      std::make_shared<morvalen_commands::failpoints::FailPointRegistry>();
  std::shared_ptr<morvalen_commands::logbuf::LogBuffer> log_buffer_ =
      std::make_shared<morvalen_commands::logbuf::LogBuffer>();
  std::shared_ptr<morvalen_commands::topstats::TopStats> top_stats_ =
      std::make_shared<morvalen_commands::topstats::TopStats>();
  morvalen_commands::CommandContext ctx_;
};

}  // namespace morvalen_storage_adapter::testing
