// A store on a logged data directory, with helpers that seed collections
// the way the store's writes lay them out, count what a namespace still
// holds in every data table, read the oplog entries an operation logged,
// and kill a child process at a chosen drop, purge or rename step.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../index/index_fixture.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/drops.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/multikey.h"
#include "morvalen_storage/purge.h"
#include "morvalen_storage/scan.h"
#include "../storage_support.h"

namespace morvalen_storage::testing {

// Logged and synced on commit, so what a killed child committed survives.
inline StorageOptions crash_safe_options() {
  StorageOptions o = test_options();
  o.config =
      "create,cache_size=64M,checkpoint_sync=false,log=(enabled=true,file_max=1MB,prealloc=false),"
      "transaction_sync=(enabled=true,method=none)";
  return o;
}

inline StorageOptions in_memory_options() {
  StorageOptions o = test_options();
  o.config = "create,in_memory=true,cache_size=64M";
  return o;
}

// Registers (db, coll) with `options` (no oplog entry) and adds index rows.
inline std::expected<void, StorageError> register_collection(
    Storage& store, std::string_view db, std::string_view coll,
    const morvalen_core::BsonDocument& options = {},
    const std::vector<std::pair<std::string, std::string>>& indexes = {}) {
  auto s = store.conn().open_session();
  if (!s) return std::unexpected(StorageError::from_wt(s.error()));
  if (auto r = ensure_collection(*s, db, coll, false); !r) return r;
  if (!options.empty()) {
    if (auto r = write_coll_options(*s, db, coll, options); !r) return r;
  }
  auto c = s->open_cursor(kIndexesTable);
  if (!c) return std::unexpected(StorageError::from_wt(c.error()));
  for (const auto& [name, spec] : indexes) {
    // spec: "{a: 1}|{unique: true}" key and options as shell text.
    const auto bar = spec.find('|');
    morvalen_core::BsonDocument opts = doc(bar == std::string::npos ? "{}" : spec.substr(bar + 1));
    opts.set(kEntryFormatOption, int32_t{3});
    morvalen_core::BsonDocument row;
    row.append("key", doc(spec.substr(0, bar)));
    row.append("options", std::move(opts));
    c->set_key_sss(db, coll, name);
    c->set_value_u(*encode_doc(row));
    if (auto r = c->insert(); !r) return std::unexpected(StorageError::from_wt(r.error()));
  }
  note_catalog_write(*s);
  return {};
}

// Writes documents {_id: i, a: i, tag: <tag>} for i in [first, first + n)
// in one statement: records, natural-order rows, index entries and claims.
inline std::expected<void, StorageError> seed_docs(Storage& store, std::string_view db,
                                                   std::string_view coll, int32_t first, int32_t n,
                                                   std::string_view tag = "x") {
  auto op = store.op_session();
  if (!op) return std::unexpected(op.error());
  return store.with_statement_txn(
      *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
        auto descs = index_descs(s, db, coll);
        if (!descs) return std::unexpected(descs.error());
        auto c = s.open_cursor(doc_table_for(db, coll));
        if (!c) return std::unexpected(StorageError::from_wt(c.error()));
        for (int32_t i = first; i < first + n; ++i) {
          morvalen_core::BsonDocument d{{"_id", i}, {"a", i}, {"tag", std::string(tag)}};
          auto bytes = encode_doc(d);
          if (!bytes) return std::unexpected(bytes.error());
          auto key = id_key(*d.get("_id"));
          if (!key) return std::unexpected(key.error());
          auto rid = write_nat_entry(store.oplog_state(), s, db, coll, *key);
          if (!rid) return std::unexpected(rid.error());
          c->set_key_ssq(db, coll, *rid);
          c->set_value_u(frame_doc_value(*key, *bytes));
          if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
          if (auto w = write_index_entries(s, db, coll, d, *descs, *rid); !w) return w;
        }
        return {};
      });
}

// What a namespace holds in each table.
struct NsRows {
  size_t catalog = 0;
  size_t tombstone = 0;
  size_t docs = 0;
  size_t natural = 0;
  size_t entries = 0;
  size_t claims = 0;
  size_t index_rows = 0;
  friend bool operator==(const NsRows&, const NsRows&) = default;
};

inline void PrintTo(const NsRows& r, std::ostream* os) {
  *os << "{catalog " << r.catalog << ", tombstone " << r.tombstone << ", docs " << r.docs
      << ", natural " << r.natural << ", entries " << r.entries << ", claims " << r.claims
      << ", index_rows " << r.index_rows << "}";
}

// Rows of `table` whose first two key texts are (db, coll); the key is
// read with `get` (one of the cursor's typed getters).
template <typename Get>
size_t count_rows(morvalen_wt::Session& s, std::string_view table, std::string_view db,
                  std::string_view coll, Get get) {
  auto c = s.open_cursor(table);
  if (!c) return 0;
  size_t n = 0;
  while (true) {
    auto more = c->next();
    if (!more || !*more) return n;
    auto key = get(*c);
    if (std::get<0>(key) == db && std::get<1>(key) == coll) ++n;
  }
}

inline NsRows ns_rows(Storage& store, std::string_view db, std::string_view coll) {
  auto session = store.conn().open_session();
  EXPECT_TRUE(session);
  morvalen_wt::Session& s = *session;
  auto ss = [](morvalen_wt::Cursor& c) { return *c.get_key_ss(); };
  auto ssq = [](morvalen_wt::Cursor& c) { return *c.get_key_ssq(); };
  auto ssu = [](morvalen_wt::Cursor& c) { return *c.get_key_ssu(); };
  auto sss = [](morvalen_wt::Cursor& c) { return *c.get_key_sss(); };
  auto sssu = [](morvalen_wt::Cursor& c) { return *c.get_key_sssu(); };
  NsRows r;
  r.catalog = count_rows(s, kCollectionsTable, db, coll, ss);
  r.tombstone = count_rows(s, kDropTombstonesTable, db, coll, ss);
  r.docs = count_rows(s, doc_table_for(db, coll), db, coll, ssq);
  r.natural = count_rows(s, kNaturalSeqTable, db, coll, ssu);
  r.entries = count_rows(s, kIndexEntriesTable, db, coll, sssu);
  r.claims = count_rows(s, kUniqueKeysTable, db, coll, sssu);
  r.index_rows = count_rows(s, kIndexesTable, db, coll, sss);
  return r;
}

inline size_t tombstone_count(Storage& store) {
  auto s = store.conn().open_session();
  EXPECT_TRUE(s);
  auto listed = list_drop_tombstones(*s);
  EXPECT_TRUE(listed);
  return listed ? listed->size() : 0;
}

// The `_id`s of the namespace's documents in natural order.
inline std::vector<int32_t> ids_in(Storage& store, std::string_view db, std::string_view coll) {
  std::vector<int32_t> out;
  auto s = store.conn().open_session();
  EXPECT_TRUE(s);
  auto docs = scan_docs(*s, db, coll);
  EXPECT_TRUE(docs);
  if (!docs) return out;
  for (const ScannedDoc& d : *docs) {
    out.push_back(morvalen_core::decode_document(d.doc)->get("_id")->as_int32());
  }
  return out;
}

// The entries after sequence number `after`, without ts and wall.
inline std::vector<morvalen_core::BsonDocument> entries_after(Storage& store, int64_t after) {
  std::vector<morvalen_core::BsonDocument> out;
  auto read = store.read_oplog(after + 1, 1000000);
  EXPECT_TRUE(read) << read.error().debug();
  if (!read) return out;
  for (const auto& [seq, bytes] : *read) {
    auto d = morvalen_core::decode_document(bytes);
    EXPECT_TRUE(d);
    d->remove("ts");
    d->remove("wall");
    out.push_back(std::move(*d));
  }
  return out;
}

inline morvalen_core::BsonValue uuid_value(const Uuid& uuid) { return uuid_binary(uuid); }

// A store whose tests can reopen it and, on a logged directory (DurableTest),
// kill a child process at a step.
class DropsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    store_ = open_store(dir_.path(), options_);
    ASSERT_TRUE(store_);
  }

  Storage& store() { return *store_; }

  int64_t tail() { return store_->oplog_visible_tail_seq(); }

  // Closes the store, runs `body` on the store reopened in a child process
  // that ends (without closing anything) right after the `nth` commit of
  // `step` (so the directory must be logged: DurableTest), then reopens the store here, which
  // finishes what the child left. Fails the test when the child never reached the step.
  void crash_at(std::string_view step, int nth, const std::function<void(Storage&)>& body) {
    store_.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = Storage::open_with_options(dir_.path(), options_);
      if (!store) _exit(2);
      int seen = 0;
      (*store)->set_drop_probe([&](std::string_view at) {
        if (at == step && ++seen == nth) _exit(0);
      });
      body(**store);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child never reached " << step;
    reopen();
  }

  // In memory unless a test reopens the store: opening is much faster.
  StorageOptions options_ = in_memory_options();
  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
};

// The same on a logged data directory, for the tests that reopen the store
// or kill a child.
class DurableTest : public DropsTest {
 protected:
  DurableTest() { options_ = crash_safe_options(); }
};

}  // namespace morvalen_storage::testing
