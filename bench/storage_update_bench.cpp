// Updates by _id through the store over a collection of 20,000 documents:
// each update finds the record through the natural-order table, applies
// {$set: {n: <counter>}}, rewrites the record and logs an update entry with
// its update description, with the synchronous and with the asynchronous
// oplog. Beside them, the raw engine loop of the binding on the same
// layout: one transaction that looks up the record id, reads the record,
// decodes it, sets the field, encodes it and writes it back, with no oplog.
// Prints the ratios of the store's time per update to the raw loop's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_dir.h"
#include "morvalen_core/bson.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"
#include "ratio_reporter.h"

namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace ms = morvalen_storage;

constexpr const char* kConfig =
    "create,cache_size=1G,log=(enabled=true,file_max=128MB,prealloc=false),"
    "transaction_sync=(enabled=false)";
constexpr int64_t kDocs = 20000;
constexpr int64_t kSeedBatch = 1000;
constexpr const char* kDb = "bench";
constexpr const char* kColl = "docs";

using morvalen_bench::BenchDir;

void fail(const char* what) { morvalen_bench::fail("storage_update_bench", what); }

BsonDocument make_doc(int64_t i) {
  return BsonDocument{{"_id", i}, {"name", "benchmark row"}, {"n", static_cast<int32_t>(i % 1000)}};
}

// Writes the documents with record id = _id, in the store's layout, in
// batches of one transaction each.
void seed(morvalen_wt::Session& session) {
  const std::string table = ms::doc_table_for(kDb, kColl);
  auto docs = session.open_cursor(table);
  auto natural = session.open_cursor(ms::kNaturalSeqTable);
  if (!docs || !natural) fail("open_cursor");
  for (int64_t first = 1; first <= kDocs; first += kSeedBatch) {
    if (!session.begin_transaction()) fail("begin");
    for (int64_t i = first; i < first + kSeedBatch && i <= kDocs; ++i) {
      auto key = ms::id_key(BsonValue(i));
      if (!key) fail("id_key");
      natural->set_key_ssu(kDb, kColl, *key);
      natural->set_value_q(i);
      if (!natural->insert()) fail("insert");
      docs->set_key_ssq(kDb, kColl, i);
      docs->set_value_u(ms::frame_doc_value(*key, morvalen_core::encode_document(make_doc(i))));
      if (!docs->insert()) fail("insert");
    }
    if (!session.commit_transaction()) fail("commit");
  }
}

void BM_StoreUpdateById(benchmark::State& state, bool async) {
  BenchDir dir("morvalen-storage-update-bench");
  ms::StorageOptions options;
  options.config = kConfig;
  options.durable = false;
  options.oplog_async = async;
  options.oplog_nonlogged = false;
  options.data_nonlogged = false;
  auto opened = ms::Storage::open_with_options(dir.path(), options);
  if (!opened) fail("open");
  std::shared_ptr<ms::Storage> store = *opened;
  if (!store->create_collection(kDb, kColl)) fail("create_collection");
  {
    auto s = store->conn().open_session();
    if (!s) fail("open_session");
    seed(*s);
    // Record ids continue after the seeded ones.
    std::lock_guard lock(store->oplog_state().mu);
    store->oplog_state().next_nat_seq = kDocs + 1;
  }
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    const BsonDocument filter{{"_id", (i % kDocs) + 1}};
    const BsonDocument update{{"$set", BsonDocument{{"n", i}}}};
    auto r = store->update_matching(kDb, kColl, filter, update, false, false);
    if (!r || r->modified != 1) fail("update");
  }
  if (!store->flush_oplog()) fail("flush");
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StoreUpdateByIdSync(benchmark::State& state) { BM_StoreUpdateById(state, false); }
void BM_StoreUpdateByIdAsync(benchmark::State& state) { BM_StoreUpdateById(state, true); }

void BM_RawEngineUpdateById(benchmark::State& state) {
  BenchDir dir("morvalen-storage-update-bench");
  auto conn = morvalen_wt::Connection::open(dir.path(), kConfig);
  if (!conn) fail("open");
  auto session = (*conn)->open_session();
  const std::string table = ms::doc_table_for(kDb, kColl);
  if (!session || !session->create(table, ms::data_table_cfg(ms::kDocTableFormat, false)) ||
      !session->create(ms::kNaturalSeqTable, "key_format=SSu,value_format=q")) {
    fail("create");
  }
  seed(*session);
  auto docs = session->open_cursor(table);
  auto natural = session->open_cursor(ms::kNaturalSeqTable);
  if (!docs || !natural) fail("open_cursor");
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    auto key = ms::id_key(BsonValue((i % kDocs) + 1));
    if (!key) fail("id_key");
    if (!session->begin_transaction()) fail("begin");
    natural->set_key_ssu(kDb, kColl, *key);
    if (!natural->search()) fail("search");
    auto rid = natural->get_value_q();
    if (!rid) fail("get_value");
    docs->set_key_ssq(kDb, kColl, *rid);
    if (!docs->search()) fail("search");
    auto value = docs->get_value_u();
    if (!value) fail("get_value");
    auto parts = ms::unframe_doc_value(*value);
    if (!parts) fail("unframe");
    auto doc = morvalen_core::decode_document(parts->bson);
    if (!doc) fail("decode");
    doc->set("n", BsonValue(i));
    docs->set_key_ssq(kDb, kColl, *rid);
    docs->set_value_u(ms::frame_doc_value(parts->id_key, morvalen_core::encode_document(*doc)));
    if (!docs->update()) fail("update");
    if (!session->commit_transaction()) fail("commit");
    natural->reset();
    docs->reset();
  }
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawEngineUpdateById);
BENCHMARK(BM_StoreUpdateByIdSync);
BENCHMARK(BM_StoreUpdateByIdAsync);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Store update-by-_id time over the raw engine loop's (20,000 documents):",
      {{"synchronous oplog", "BM_StoreUpdateByIdSync", "BM_RawEngineUpdateById"},
       {"asynchronous oplog", "BM_StoreUpdateByIdAsync", "BM_RawEngineUpdateById"}});
}
