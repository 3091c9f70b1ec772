// An open store for the insert and delete tests, with helpers that write
// batches given as shell text and read back the documents, the natural
// order rows and the oplog entries a write left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../index/index_fixture.h"
#include "morvalen_storage/inserts.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage::testing {

using Strings = std::vector<std::string>;

class WritesTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(false); }

  void reopen(bool async) {
    store_.reset();
    store_ = open_store(dir_.path(), test_options(async));
    ASSERT_TRUE(store_);
  }

  Storage& store() { return *store_; }

  morvalen_wt::Session fresh() {
    auto s = store_->conn().open_session();
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  static std::vector<std::string> bytes_of(const std::vector<std::string_view>& texts) {
    std::vector<std::string> out;
    for (auto t : texts) out.push_back(morvalen_core::encode_document(doc(t)));
    return out;
  }

  // Inserts documents given as shell text; the store's answer.
  std::expected<std::pair<uint64_t, std::vector<morvalen_core::BsonDocument>>, StorageError> ins(
      std::string_view coll, const std::vector<std::string_view>& texts, bool ordered = true) {
    return store_->insert(db_, coll, bytes_of(texts), ordered);
  }
  // The same, expecting success and no write errors.
  void ins_ok(std::string_view coll, const std::vector<std::string_view>& texts) {
    auto r = ins(coll, texts);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->first, texts.size());
    EXPECT_TRUE(r->second.empty());
  }

  // Adds an index row to a registered collection.
  void add_index(std::string_view coll, std::string_view name, std::string_view key,
                 std::string_view options = "{entryFormat: 3}") {
    ASSERT_TRUE(store_->create_collection(db_, coll));
    auto s = fresh();
    put_index_row(s, db_, coll, name, key, options);
  }

  // Every stored document, in natural order.
  std::vector<morvalen_core::BsonDocument> docs(std::string_view coll) {
    std::vector<morvalen_core::BsonDocument> out;
    auto r = store_->find_matching(db_, coll, {});
    EXPECT_TRUE(r) << r.error().debug();
    if (!r) return out;
    for (const auto& bytes : *r) out.push_back(*morvalen_core::decode_document(bytes));
    return out;
  }
  // The debug text of each stored document.
  Strings texts(std::string_view coll) {
    Strings out;
    for (const auto& d : docs(coll)) out.push_back(morvalen_core::debug_string(d));
    return out;
  }
  static std::string text(std::string_view shell) {
    return morvalen_core::debug_string(doc(shell));
  }

  // The number of natural-order rows of (db_, coll).
  size_t nat_rows(std::string_view coll) {
    auto s = fresh();
    auto c = s.open_cursor(kNaturalSeqTable);
    EXPECT_TRUE(c);
    size_t n = 0;
    while (true) {
      auto more = c->next();
      if (!more || !*more) break;
      auto [k_db, k_coll, key] = *c->get_key_ssu();
      if (k_db == db_ && k_coll == coll) ++n;
    }
    return n;
  }

  // The oplog's CRUD entries (op, o, o2, sequence number), in order.
  struct Entry {
    int64_t seq = 0;
    std::string op;
    morvalen_core::BsonDocument o;
    morvalen_core::BsonDocument o2;
    bool has_ui = false;
  };
  std::vector<Entry> crud_entries() {
    std::vector<Entry> out;
    EXPECT_TRUE(store_->flush_oplog());
    auto entries = store_->read_oplog(1, 1000000);
    EXPECT_TRUE(entries) << entries.error().debug();
    if (!entries) return out;
    for (const auto& [seq, bytes] : *entries) {
      auto d = morvalen_core::decode_document(bytes);
      const std::string& op = d->get("op")->as_string();
      if (op != "i" && op != "d") continue;
      out.push_back(
          {seq, op, d->get("o")->as_document(), d->get("o2")->as_document(), d->contains("ui")});
    }
    return out;
  }

  std::string db_ = "db";
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

}  // namespace morvalen_storage::testing
