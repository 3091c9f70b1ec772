// A data directory with an open engine connection and setup session, and
// helpers that lay documents out as the store does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../../morvalen-wt/tests/test_support.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/tables.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage::testing {

inline constexpr std::string_view kTestWtConfig = "create,cache_size=64M";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // (Re)opens the directory; with `fixed` the fixed tables are created.
  void open(bool fixed = true, std::string_view config = kTestWtConfig) {
    session_.reset();
    conn_.reset();
    auto conn = morvalen_wt::Connection::open(dir_.path(), config);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
    auto session = conn_->open_session();
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(*session));
    if (fixed) {
      auto r = create_fixed_tables(*session_, false, false);
      ASSERT_TRUE(r) << r.error().debug();
    }
  }

  void close() {
    session_.reset();
    conn_.reset();
  }

  morvalen_wt::Session& s() { return *session_; }

  // Stores a document record and its natural-order row as a write would.
  void put_record(std::string_view db, std::string_view coll, int64_t record_id,
                  std::string_view key, std::string_view bson) {
    std::string table = doc_table_for(db, coll);
    ASSERT_TRUE(s().create(table, data_table_cfg(kDocTableFormat, false)));
    auto c = s().open_cursor(table);
    ASSERT_TRUE(c);
    c->set_key_ssq(db, coll, record_id);
    c->set_value_u(frame_doc_value(key, bson));
    ASSERT_TRUE(c->insert());
    auto n = s().open_cursor(kNaturalSeqTable);
    ASSERT_TRUE(n);
    n->set_key_ssu(db, coll, key);
    n->set_value_q(record_id);
    ASSERT_TRUE(n->insert());
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<morvalen_wt::Connection> conn_;
  std::optional<morvalen_wt::Session> session_;
};

}  // namespace morvalen_storage::testing
