// A context over the in-memory write storage, and the comparison of whole
// replies with their field order, for the write command tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../fake_write_storage.h"
#include "morvalen_commands/context.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/lib.h"

namespace morvalen_commands::testing {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Field order matters in replies; BsonDocument equality ignores it.
inline std::string shape(const BsonDocument& d) { return morvalen_core::debug_string(d); }
inline std::string shape(const BsonValue& v) { return morvalen_core::debug_string(v); }

class WriteCommandTest : public ::testing::Test {
 protected:
  WriteCommandTest() {
    ctx.db = "db";
    ctx.storage = store;
    ctx.cursors = std::make_shared<cursors::CursorRegistry>();
  }

  BsonDocument run(const BsonDocument& body) { return dispatch(body, ctx); }
  BsonDocument run_in(std::string_view db, const BsonDocument& body) {
    ctx.db = std::string(db);
    BsonDocument reply = dispatch(body, ctx);
    ctx.db = "db";
    return reply;
  }
  std::vector<BsonDocument> docs(std::string_view coll = "c") { return store->docs("db", coll); }
  void seed(const std::vector<BsonDocument>& d, std::string_view coll = "c") {
    store->seed("db", coll, d);
  }

  std::shared_ptr<FakeWriteStorage> store = std::make_shared<FakeWriteStorage>();
  CommandContext ctx;
};

}  // namespace morvalen_commands::testing
