// Bulk inserts through the store: 100,000 documents of about 1 KB each, in
// insert calls of 1,000, into a collection with two secondary indexes
// (one on a number, one on a short string). Each store call decodes the
// documents, checks unique keys, takes record ids, writes the records,
// natural-order rows and index entries and logs one insert entry per
// document, in one transaction per call. Beside it, the raw engine loop of
// the binding: the same record, natural-order row and two index entries
// per document, with keys computed the same way, one transaction per
// 1,000 documents on one open session, with no oplog and no decoding.
// Prints the ratio of the store's time to the raw loop's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "morvalen_core/bson.h"
#include "morvalen_core/sortkey.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_wt/session.h"
#include "ratio_reporter.h"
#include "store_bench_support.h"

namespace {

using morvalen_bench::BenchDir;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace ms = morvalen_storage;

constexpr int kDocs = 100000;
constexpr int kBatch = 1000;
constexpr std::string_view kDb = "bench";

constexpr const char* kProgram = "storage_writes_bench";

void fail(const char* what) { morvalen_bench::fail(kProgram, what); }

// About 1 KB of BSON with `_id` first, an indexed number and string.
std::string doc_bytes(int64_t i) {
  return morvalen_core::encode_document(BsonDocument{
      {"_id", i},
      {"n", static_cast<int32_t>(i % 5000)},
      {"tag", "tag-" + std::to_string(i % 97)},
      {"payload", std::string(960, static_cast<char>('a' + i % 26))},
  });
}

std::vector<std::vector<std::string>> make_batches() {
  std::vector<std::vector<std::string>> out;
  for (int b = 0; b < kDocs / kBatch; ++b) {
    std::vector<std::string> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(doc_bytes(int64_t{b} * kBatch + i));
    out.push_back(std::move(batch));
  }
  return out;
}

void BM_StoreBulkInsert(benchmark::State& state) {
  BenchDir dir("morvalen-writes-bench");
  std::shared_ptr<ms::Storage> store =
      morvalen_bench::open_bench_store(dir.path(), false, kProgram);
  const auto batches = make_batches();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh collection each round, so every round does the same work.
    const std::string coll = "docs" + std::to_string(round++);
    if (!store->create_collection(kDb, coll)) fail("create");
    if (!store->create_index(kDb, coll, "n_1", BsonDocument{{"n", int32_t{1}}}, {}) ||
        !store->create_index(kDb, coll, "tag_1", BsonDocument{{"tag", int32_t{1}}}, {})) {
      fail("create_index");
    }
    auto copies = batches;
    state.ResumeTiming();
    for (auto& batch : copies) {
      auto r = store->insert(kDb, coll, std::move(batch), true);
      if (!r || r->first != static_cast<uint64_t>(kBatch)) fail("insert");
    }
  }
  morvalen_bench::count_rate(state, "docs/s", kDocs);
}

void BM_RawEngineBulkInsert(benchmark::State& state) {
  BenchDir dir("morvalen-writes-bench");
  auto raw = morvalen_bench::open_raw_engine(dir.path(), kProgram);
  morvalen_wt::Session& session = raw.session;
  if (!ms::create_fixed_tables(session, false, false)) fail("create");
  const auto batches = make_batches();
  int64_t record_id = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string coll = "docs" + std::to_string(round++);
    const std::string table = ms::doc_table_for(kDb, coll);
    if (!session.create(table, ms::data_table_cfg(ms::kDocTableFormat, false))) fail("create");
    auto docs = session.open_cursor(table, "overwrite=false");
    auto natural = session.open_cursor(ms::kNaturalSeqTable, "overwrite=false");
    auto entries = session.open_cursor(ms::kIndexEntriesTable);
    if (!docs || !natural || !entries) fail("open_cursor");
    state.ResumeTiming();
    for (const auto& batch : batches) {
      if (!session.begin_transaction()) fail("begin");
      for (const std::string& bson : batch) {
        // The same `_id` values in every round, as the store's rounds use.
        const int64_t id = record_id % kDocs;
        ++record_id;
        auto key = ms::id_key(BsonValue(id));
        if (!key) fail("id_key");
        natural->set_key_ssu(kDb, coll, *key);
        natural->set_value_q(record_id);
        if (!natural->insert()) fail("natural");
        docs->set_key_ssq(kDb, coll, record_id);
        docs->set_value_u(ms::frame_doc_value(*key, bson));
        if (!docs->insert()) fail("record");
        auto n = morvalen_core::sortkey::encode_value(BsonValue(static_cast<int32_t>(id % 5000)));
        auto tag =
            morvalen_core::sortkey::encode_value(BsonValue("tag-" + std::to_string(id % 97)));
        if (!n || !tag) fail("sort key");
        entries->set_key_sssu(kDb, coll, "n_1", ms::pack_entry(*n, record_id));
        entries->set_value_u("");
        if (!entries->insert()) fail("entry");
        entries->set_key_sssu(kDb, coll, "tag_1", ms::pack_entry(*tag, record_id));
        entries->set_value_u("");
        if (!entries->insert()) fail("entry");
      }
      if (!session.commit_transaction()) fail("commit");
    }
  }
  morvalen_bench::count_rate(state, "docs/s", kDocs);
}

BENCHMARK(BM_RawEngineBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Bulk insert time (100,000 1 KB documents, two indexes) over the raw loop's:",
      {{"store insert, batches of 1,000", "BM_StoreBulkInsert/iterations:3",
        "BM_RawEngineBulkInsert/iterations:3"}});
}
