// An open store with helpers that create indexes and write documents the
// way the store's insert lays them out: record, natural-order row, index
// entries and claims, multikey flags, all in one statement.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../index/index_fixture.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/multikey.h"
#include "morvalen_storage/reads.h"
#include "../storage_support.h"

namespace morvalen_storage::testing {

// Gives each test its own temporary directory and a newly opened store, so catalog rows and
// documents do not carry over between tests. Indexes are registered first and documents inserted
// afterwards.
class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path(), test_options());
    ASSERT_TRUE(store_);
  }

  Storage& store() { return *store_; }

  // Closes the store and opens it again with a spill budget of `bytes`, so
  // that sorts and index builds write their runs to files.
  void reopen_with_spill_budget(uint64_t bytes) {
    // The old store must be closed before the directory is opened again, as WiredTiger lets one
    // connection at a time use a database home. References from store() and sessions from fresh()
    // must not be kept across this call; the data stays, because the directory is the same.
    store_.reset();
    StorageOptions options = test_options();
    options.spill_budget = bytes;
    store_ = open_store(dir_.path(), options);
    ASSERT_TRUE(store_);
  }

  morvalen_wt::Session fresh() {
    auto s = store_->conn().open_session();
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // Registers the collection once and adds an index row.
  void add_index(std::string_view coll, std::string_view name, std::string_view key,
                 std::string_view options = "{entryFormat: 3}") {
    auto s = fresh();
    ensure_collection(s, coll);
    put_index_row(s, db_, coll, name, key, options);
  }

  // Does nothing when the collection's row is already there, so options count only on the first
  // call for a collection. A time-series collection must therefore be made this way before
  // add_index or insert touches it.
  void ensure_collection(morvalen_wt::Session& s, std::string_view coll,
                         std::string_view options = "{}") {
    auto c = s.open_cursor(kCollectionsTable);
    ASSERT_TRUE(c);
    c->set_key_ss(db_, coll);
    if (c->search()) return;
    // Sets the key anew for the insert instead of relying on what the failed search left in the
    // cursor.
    c->set_key_ss(db_, coll);
    c->set_value_u(*encode_doc(doc(options)));
    ASSERT_TRUE(c->insert());
    note_catalog_write(s);
    // insert_doc opens this table to store its documents, so the row alone would not be enough.
    ASSERT_TRUE(s.create(doc_table_for(db_, coll), data_table_cfg(kDocTableFormat, false)));
  }

  // Inserts documents given as shell text.
  void insert(std::string_view coll, std::string_view text) { insert_doc(coll, doc(text)); }
  void insert_doc(std::string_view coll, const morvalen_core::BsonDocument& d) {
    {
      // The inner block closes this session before the statement begins on its own session.
      auto s = fresh();
      ensure_collection(s, coll);
    }
    auto op = store_->op_session();
    ASSERT_TRUE(op);
    // Runs all writes as one statement, and each failing step returns its error at once, so the
    // steps after it are skipped. The order follows the record id: the natural-order entry yields
    // it, and the document row and index entries are then written under it.
    auto r = store_->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          auto bytes = encode_doc(d);
          if (!bytes) return std::unexpected(bytes.error());
          // The document must carry an _id, because the pointer from get is dereferenced
          // unchecked.
          auto key = id_key(*d.get("_id"));
          if (!key) return std::unexpected(key.error());
          auto rid = write_nat_entry(store_->oplog_state(), s, db_, coll, *key);
          if (!rid) return std::unexpected(rid.error());
          auto c = s.open_cursor(doc_table_for(db_, coll));
          if (!c) return std::unexpected(StorageError::from_wt(c.error()));
          c->set_key_ssq(db_, coll, *rid);
          c->set_value_u(frame_doc_value(*key, *bytes));
          if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
          // Read at insert time, so an index registered later gets no entries for this document.
          auto descs = index_descs(s, db_, coll);
          if (!descs) return std::unexpected(descs.error());
          if (auto w = write_index_entries(s, db_, coll, d, *descs, *rid); !w) return w;
          return maybe_mark_multikey(s, db_, coll, d, *descs);
        });
    ASSERT_TRUE(r) << r.error().debug();
  }

  // A failed read is recorded as a test failure and gives an empty list, so the test carries on.
  std::vector<std::string> find(std::string_view coll, std::string_view filter,
                                std::optional<std::string_view> sort = {},
                                std::optional<Hint> hint = {}) {
    std::optional<morvalen_core::BsonDocument> s;
    if (sort) s = doc(*sort);
    auto r = store_->find_matching_with(db_, coll, doc(filter), s, hint, nullptr, {});
    EXPECT_TRUE(r) << filter << ": " << r.error().debug();
    return r ? *r : std::vector<std::string>{};
  }

  // The values of `field` of each document, as debug text.
  static std::vector<std::string> values_of(const std::vector<std::string>& docs,
                                            std::string_view field) {
    std::vector<std::string> out;
    for (const auto& bytes : docs) {
      // Expects valid encoded documents, as the decoded result is used without a check. A missing
      // field becomes "-", which keeps the output the same length as the input.
      auto d = morvalen_core::decode_document(bytes);
      const auto* v = d->get(field);
      out.push_back(v ? morvalen_core::debug_string(*v) : "-");
    }
    return out;
  }
  static std::vector<std::string> ids_of(const std::vector<std::string>& docs) {
    return values_of(docs, "_id");
  }

  std::string db_ = "test";
  // Declared before store_, and members are destroyed in reverse order, so the store is released
  // before its directory is removed.
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

}  // namespace morvalen_storage::testing
