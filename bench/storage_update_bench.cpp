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
#include "morvalen_wt/session.h"
#include "ratio_reporter.h"
#include "store_bench_support.h"

namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace ms = morvalen_storage;

constexpr int64_t kDocs = 20000;
constexpr int64_t kSeedBatch = 1000;
constexpr const char* kDb = "bench";
constexpr const char* kColl = "docs";

using morvalen_bench::BenchDir;

constexpr const char* kProgram = "storage_update_bench";

void fail(const char* what) { morvalen_bench::fail(kProgram, what); }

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
  std::shared_ptr<ms::Storage> store =
      morvalen_bench::open_bench_store(dir.path(), async, kProgram);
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
  morvalen_bench::count_rate(state, "updates/s");
}

void BM_StoreUpdateByIdSync(benchmark::State& state) { BM_StoreUpdateById(state, false); }
void BM_StoreUpdateByIdAsync(benchmark::State& state) { BM_StoreUpdateById(state, true); }

void BM_RawEngineUpdateById(benchmark::State& state) {
  BenchDir dir("morvalen-storage-update-bench");
  auto raw = morvalen_bench::open_raw_engine(dir.path(), kProgram);
  morvalen_wt::Session& session = raw.session;
  morvalen_bench::create_doc_tables(session, kDb, kColl, kProgram);
  seed(session);
  auto docs = session.open_cursor(ms::doc_table_for(kDb, kColl));
  auto natural = session.open_cursor(ms::kNaturalSeqTable);
  if (!docs || !natural) fail("open_cursor");
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    auto key = ms::id_key(BsonValue((i % kDocs) + 1));
    if (!key) fail("id_key");
    if (!session.begin_transaction()) fail("begin");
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
    if (!session.commit_transaction()) fail("commit");
    natural->reset();
    docs->reset();
  }
  morvalen_bench::count_rate(state, "updates/s");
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
