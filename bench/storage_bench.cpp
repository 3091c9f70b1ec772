// Single-document insert statements per second through the store: each
// statement opens its operation session, runs one engine transaction that
// takes a record id, writes the natural-order row and the document record
// and logs an insert entry, with the synchronous and with the asynchronous
// oplog. Beside them, the raw engine loop of the binding: the same two
// rows per transaction on one open session, with no oplog. Prints the
// ratios of the store's time per insert to the raw loop's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_dir.h"
#include "morvalen_core/bson.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_wt/session.h"
#include "ratio_reporter.h"
#include "store_bench_support.h"

namespace {

using morvalen_core::BsonDocument;
namespace ms = morvalen_storage;

using morvalen_bench::BenchDir;

constexpr const char* kProgram = "storage_bench";

void fail(const char* what) { morvalen_bench::fail(kProgram, what); }

// A small document with its _id first.
std::string doc_bytes(int64_t i) {
  return morvalen_core::encode_document(
      BsonDocument{{"_id", i}, {"name", "benchmark row"}, {"n", static_cast<int32_t>(i % 1000)}});
}

void BM_StoreInsert(benchmark::State& state, bool async) {
  BenchDir dir("morvalen-storage-bench");
  std::shared_ptr<ms::Storage> store =
      morvalen_bench::open_bench_store(dir.path(), async, kProgram);
  const std::string table = ms::doc_table_for("bench", "docs");
  {
    auto s = store->conn().open_session();
    if (!s || !s->create(table, ms::data_table_cfg(ms::kDocTableFormat, false))) fail("create");
  }
  int64_t i = 0;
  for (auto _ : state) {
    std::string bson = doc_bytes(++i);
    auto key = ms::id_key(morvalen_core::BsonValue(i));
    if (!key) fail("id_key");
    auto op = store->op_session();
    if (!op) fail("op_session");
    auto r = store->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<int64_t, ms::StorageError> {
          auto rid = ms::write_nat_entry(store->oplog_state(), s, "bench", "docs", *key);
          if (!rid) return std::unexpected(rid.error());
          auto c = s.open_cursor(table);
          if (!c) return std::unexpected(ms::StorageError::from_wt(c.error()));
          c->set_key_ssq("bench", "docs", *rid);
          c->set_value_u(ms::frame_doc_value(*key, bson));
          if (auto w = c->insert(); !w)
            return std::unexpected(ms::StorageError::from_wt(w.error()));
          auto entry = ms::oplog_entry_crud("i", "bench.docs", std::nullopt, bson,
                                            *ms::encode_id_doc(morvalen_core::BsonValue(i)));
          if (!entry) return std::unexpected(entry.error());
          return store->emit_oplog(s, {std::move(*entry)}, {});
        });
    if (!r) fail("statement");
  }
  if (!store->flush_oplog()) fail("flush");
  morvalen_bench::count_rate(state, "inserts/s");
}

void BM_StoreInsertSync(benchmark::State& state) { BM_StoreInsert(state, false); }
void BM_StoreInsertAsync(benchmark::State& state) { BM_StoreInsert(state, true); }

void BM_RawEngineInsert(benchmark::State& state) {
  BenchDir dir("morvalen-storage-bench");
  auto raw = morvalen_bench::open_raw_engine(dir.path(), kProgram);
  morvalen_wt::Session& session = raw.session;
  morvalen_bench::create_doc_tables(session, "bench", "docs", kProgram);
  auto docs = session.open_cursor(ms::doc_table_for("bench", "docs"));
  auto natural = session.open_cursor(ms::kNaturalSeqTable);
  if (!docs || !natural) fail("open_cursor");
  int64_t i = 0;
  for (auto _ : state) {
    std::string bson = doc_bytes(++i);
    auto key = ms::id_key(morvalen_core::BsonValue(i));
    if (!key) fail("id_key");
    if (!session.begin_transaction()) fail("begin");
    natural->set_key_ssu("bench", "docs", *key);
    natural->set_value_q(i);
    if (!natural->insert()) fail("insert");
    docs->set_key_ssq("bench", "docs", i);
    docs->set_value_u(ms::frame_doc_value(*key, bson));
    if (!docs->insert()) fail("insert");
    if (!session.commit_transaction()) fail("commit");
  }
  morvalen_bench::count_rate(state, "inserts/s");
}

BENCHMARK(BM_RawEngineInsert);
BENCHMARK(BM_StoreInsertSync);
BENCHMARK(BM_StoreInsertAsync);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Store insert statement time over the raw engine loop's:",
      {{"synchronous oplog", "BM_StoreInsertSync", "BM_RawEngineInsert"},
       {"asynchronous oplog", "BM_StoreInsertAsync", "BM_RawEngineInsert"}});
}
