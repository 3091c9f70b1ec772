// A store with two sessions on one SQL database, for the catalog tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../test_support.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::testing {

inline constexpr std::string_view kCatalogDb = "app";

// A table of `columns` int4 columns c0, c1, ...
inline morvalen_pgcatalog::TableDef table_named(std::string name, size_t columns = 2,
                                                bool temp = false) {
  morvalen_pgcatalog::TableDef t;
  t.table = std::move(name);
  t.temp = temp;
  for (size_t i = 0; i < columns; ++i) {
    morvalen_pgcatalog::Column c;
    c.name = "c" + std::to_string(i);
    c.type = "int4";
    t.columns.push_back(std::move(c));
  }
  return t;
}

// The row-type document recorded for a table.
inline morvalen_core::BsonDocument row_type_doc(std::string_view table, int64_t oid) {
  return {{"_id", table},       {"composite", table},
          {"schema", "public"}, {"fields", morvalen_core::BsonArray{}},
          {"oid", oid},         {"relation", true}};
}

class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = morvalen_storage::Storage::open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    a_ = session();
    b_ = session();
  }

  // A session of the built-in superuser, as a default login makes one.
  std::shared_ptr<PgHandler> session() {
    auto s = PgHandler::create(store_, databases_);
    s->set_current_database(std::string(kCatalogDb));
    s->set_session_user("postgres");
    return s;
  }

  // A committed write, as another server process would make it.
  void put(std::string_view coll, const morvalen_core::BsonDocument& d) {
    auto r = store_->insert_one(kCatalogDb, coll, morvalen_core::encode_document(d));
    ASSERT_TRUE(r) << r.error().text();
  }
  void remove(std::string_view coll, std::string_view id) {
    auto r = store_->delete_by_id(kCatalogDb, coll, morvalen_core::BsonValue(id));
    ASSERT_TRUE(r) << r.error().text();
  }

  // The session's transaction, open from begin() to commit()/rollback().
  struct Open {
    std::shared_ptr<PgHandler> session;
    morvalen_storage::UserTransactionHandle txn;
  };
  Open begin(const std::shared_ptr<PgHandler>& s) {
    auto txn = s->open_transaction_handle();
    EXPECT_TRUE(txn);
    s->in_transaction = true;
    return Open{s, std::move(*txn)};
  }
  // Runs `work` as one statement of the open transaction.
  void in(Open& open, const std::function<void()>& work) {
    auto ran = store_->with_user_transaction(
        open.txn, [&]() -> std::expected<void, morvalen_storage::StorageError> {
          work();
          return {};
        });
    ASSERT_TRUE(ran) << ran.error().text();
  }
  void end(Open& open, bool commit) {
    auto r = commit ? store_->commit_user_transaction(open.txn)
                    : store_->rollback_user_transaction(open.txn);
    EXPECT_TRUE(r);
    open.session->in_transaction = false;
    open.session->catalog_transaction_ended();
  }

  TempDir dir_;
  std::shared_ptr<morvalen_storage::Storage> store_;
  std::shared_ptr<DatabaseRegistry> databases_ = std::make_shared<DatabaseRegistry>();
  std::shared_ptr<PgHandler> a_, b_;
};

}  // namespace morvalen_pgserver::testing
