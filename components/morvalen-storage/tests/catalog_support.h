// An open store for catalog tests, and helpers that read its oplog entries
// and lay documents out the way inserts do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "storage_support.h"

namespace morvalen_storage::testing {

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(test_options()); }

  // In memory: nothing here needs the files, and opening is much faster.
  void reopen(StorageOptions options) {
    options.config = "create,in_memory=true,cache_size=64M";
    store_.reset();
    store_ = open_store(dir_.path(), std::move(options));
    ASSERT_TRUE(store_);
  }

  Storage& store() { return *store_; }

  morvalen_wt::Session session() {
    auto s = store_->conn().open_session();
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  std::optional<morvalen_core::BsonDocument> stored_options(std::string_view db,
                                                            std::string_view coll) {
    auto s = session();
    auto options = coll_options(s, db, coll);
    EXPECT_TRUE(options) << options.error().debug();
    return options ? *options : std::nullopt;
  }

  // Every visible oplog entry, decoded, in sequence order.
  std::vector<morvalen_core::BsonDocument> oplog() {
    std::vector<morvalen_core::BsonDocument> out;
    auto entries = store_->read_oplog(1, 100000);
    EXPECT_TRUE(entries) << entries.error().debug();
    if (!entries) return out;
    for (const auto& [seq, bytes] : *entries) {
      auto doc = morvalen_core::decode_document(bytes);
      EXPECT_TRUE(doc);
      if (doc) out.push_back(std::move(*doc));
    }
    return out;
  }

  // Writes `doc` as an insert would, in `s`'s transaction: record,
  // natural-order row, then its entries and claims in `indexes`. The id key.
  std::string put_doc(morvalen_wt::Session& s, std::string_view db, std::string_view coll,
                      const morvalen_core::BsonDocument& doc,
                      const std::vector<IndexDesc>& indexes = {}) {
    EXPECT_TRUE(ensure_collection(s, db, coll, false));
    auto key = id_key(*doc.get("_id"));
    EXPECT_TRUE(key);
    auto bson = encode_doc(doc);
    EXPECT_TRUE(bson);
    auto record_id = write_nat_entry(store_->oplog_state(), s, db, coll, *key);
    EXPECT_TRUE(record_id);
    auto c = s.open_cursor(doc_table_for(db, coll));
    EXPECT_TRUE(c);
    c->set_key_ssq(db, coll, *record_id);
    c->set_value_u(frame_doc_value(*key, *bson));
    EXPECT_TRUE(c->insert());
    auto entries = write_index_entries(s, db, coll, doc, indexes, *record_id);
    EXPECT_TRUE(entries) << entries.error().debug();
    return *key;
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

}  // namespace morvalen_storage::testing
