// Reads through the store over 1,000,000 documents {_id: i, n: i, pad}
// with an index on n: a point read by _id, a point read through the
// secondary index, and a 1% range scan of the index (10,000 documents),
// each a whole find_matching call. Beside them, the raw engine's point
// read: one search of the document table on an open session. Prints the
// ratios of each read's time to the raw point read's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "bench_dir.h"
#include "morvalen_core/bson.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_entries.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_storage/tables.h"
#include "morvalen_wt/session.h"
#include "ratio_reporter.h"

namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
namespace ms = morvalen_storage;

// The first call to fixture() loads the collection, and each benchmark then reads that one copy;
// as the call comes before the timed loop, the load stays out of the results. The load writes
// catalogue rows, records, natural-order rows and index entries through an engine session, then
// hands that session to the raw point read. The store reads take the whole path through
// find_matching, and each checks how many documents came back, so a wrong layout stops the run
// instead of giving a fast but meaningless time.
constexpr int64_t kDocs = 1000000;
// Must divide kDocs exactly, because the inner load loop runs to start + kBatch without looking at
// kDocs. Here 1,000,000 / 10,000 gives 100 transactions.
constexpr int64_t kBatch = 10000;
constexpr const char* kDb = "bench";
constexpr const char* kColl = "reads";

// Must not return: callers go on to dereference the result they have just tested.
void fail(const char* what) { morvalen_bench::fail("storage_reads_bench", what); }

struct Fixture {
  morvalen_bench::BenchDir dir{"morvalen-reads-bench"};
  std::shared_ptr<ms::Storage> store;
  std::optional<morvalen_wt::Session> raw;
  std::optional<morvalen_wt::Cursor> raw_cursor;
};

// The static is set up once, by whichever benchmark runs first. The object is never deleted, so
// its members stay usable until the process ends.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    ms::StorageOptions options;
    options.config = "create,cache_size=2G";
    options.durable = false;
    options.oplog_async = false;
    options.oplog_nonlogged = false;
    options.data_nonlogged = false;
    auto opened = ms::Storage::open_with_options(fx->dir.path(), options);
    if (!opened) fail("open");
    fx->store = *opened;
    auto s = fx->store->conn().open_session();
    if (!s) fail("session");
    if (!s->create(ms::doc_table_for(kDb, kColl), ms::data_table_cfg(ms::kDocTableFormat, false)))
      fail("create");
    // The collection and its index are registered by inserting their catalogue rows directly. Both
    // rows go in before any document, so the entries written beside each record make up the whole
    // index and nothing has to be built afterwards.
    auto coll = s->open_cursor(ms::kCollectionsTable);
    coll->set_key_ss(kDb, kColl);
    coll->set_value_u(morvalen_core::encode_document(BsonDocument{}));
    if (!coll->insert()) fail("collection row");
    BsonDocument row{{"key", BsonDocument{{"n", int32_t{1}}}},
                     {"options", BsonDocument{{"entryFormat", int32_t{3}}}}};
    auto idx = s->open_cursor(ms::kIndexesTable);
    idx->set_key_sss(kDb, kColl, "n_1");
    idx->set_value_u(morvalen_core::encode_document(row));
    if (!idx->insert()) fail("index row");
    // Fetched once the n_1 row is in place, then passed to write_index_entries for every document.
    auto descs = ms::index_descs(*s, kDb, kColl);
    if (!descs) fail("index descs");

    const std::string pad(100, 'x');
    for (int64_t start = 0; start < kDocs; start += kBatch) {
      if (!s->begin_transaction()) fail("begin");
      {
        auto docs = s->open_cursor(ms::doc_table_for(kDb, kColl));
        for (int64_t i = start; i < start + kBatch; ++i) {
          BsonDocument d{{"_id", i}, {"n", i}, {"pad", pad}};
          auto key = ms::id_key(BsonValue(i));
          // Comes first because the record id it returns is part of the record's key and goes into
          // the index entries.
          auto rid = ms::write_nat_entry(fx->store->oplog_state(), *s, kDb, kColl, *key);
          if (!rid) fail("natural row");
          docs->set_key_ssq(kDb, kColl, *rid);
          // The value carries the _id key in front of the BSON or beside it in one frame, so the
          // raw read fetches the same bytes the store does.
          docs->set_value_u(ms::frame_doc_value(*key, morvalen_core::encode_document(d)));
          if (!docs->insert()) fail("record");
          if (!ms::write_index_entries(*s, kDb, kColl, d, *descs, *rid)) fail("entries");
        }
      }
      if (!s->commit_transaction()) fail("commit");
    }
    if (!fx->store->checkpoint()) fail("checkpoint");
    // The session moves to its final place before the raw cursor is opened, as a cursor belongs to
    // its session and cannot outlive it.
    fx->raw.emplace(std::move(*s));
    auto c = fx->raw->open_cursor(ms::doc_table_for(kDb, kColl));
    if (!c) fail("raw cursor");
    fx->raw_cursor.emplace(std::move(*c));
    return fx;
  }();
  return *f;
}

void BM_RawPointRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // Record ids start at 1 while _id starts at 0: a remainder of 0 gives id 1 and 999,999 gives
    // id 1,000,000, so each search must hit. The fixed seed repeats the same sequence in every
    // run.
    const int64_t rid = 1 + static_cast<int64_t>(rng() % kDocs);
    f.raw_cursor->set_key_ssq(kDb, kColl, rid);
    if (!f.raw_cursor->search()) fail("raw search");
    // Read before reset(), which gives up the cursor's position and the page it holds.
    auto v = f.raw_cursor->get_value_u();
    benchmark::DoNotOptimize(v);
    (void)f.raw_cursor->reset();
  }
}
BENCHMARK(BM_RawPointRead);

void BM_FindById(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(rng() % kDocs);
    auto r = f.store->find_matching(kDb, kColl, BsonDocument{{"_id", i}});
    if (!r || r->size() != 1) fail("find by _id");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindById);

void BM_FindBySecondary(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(rng() % kDocs);
    // The load sets n equal to _id, so each value occurs once and exactly one document must match.
    auto r = f.store->find_matching(kDb, kColl, BsonDocument{{"n", i}});
    if (!r || r->size() != 1) fail("find by n");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindBySecondary);

void BM_RangeScanOnePercent(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 rng(4);
  constexpr int64_t kSpan = kDocs / 100;
  for (auto _ : state) {
    // The largest start is 989,999, whose range ends before 999,999, so the range never runs past
    // the data. With consecutive values and an exclusive upper bound, each scan returns exactly
    // 10,000 documents.
    const int64_t lo = static_cast<int64_t>(rng() % (kDocs - kSpan));
    BsonDocument range{{"$gte", lo}, {"$lt", lo + kSpan}};
    auto r = f.store->find_matching(kDb, kColl, BsonDocument{{"n", range}});
    if (!r || static_cast<int64_t>(r->size()) != kSpan) fail("range scan");
    benchmark::DoNotOptimize(r);
  }
}
// Nanoseconds like the others: the ratio compares times in the same unit.
BENCHMARK(BM_RangeScanOnePercent);

}  // namespace

// The scan's ratio is for a whole call, not for one document: a ratio of 5,000 would mean half a
// raw point read per document returned.
int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Store reads over the raw engine point read (time per read):",
      {{"point read by _id", "BM_FindById", "BM_RawPointRead"},
       {"point read by secondary index", "BM_FindBySecondary", "BM_RawPointRead"},
       {"1% range scan (10,000 docs)", "BM_RangeScanOnePercent", "BM_RawPointRead"}});
}
