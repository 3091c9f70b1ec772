// Inserting through our engine binding beside the same loop written directly
// against WiredTiger's C API: 1,000,000 small keys into one LZ4 table in
// transactions of 1,000. Prints rows per second and the binding's cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <wiredtiger.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "morvalen_wt/connection.h"
#include "morvalen_wt/cursor.h"
#include "morvalen_wt/session.h"
#include "bench_dir.h"

namespace {

// Both loops load the same keys and value into a new database in each round, with only the inserts
// and their transactions between the resume and pause around the load. main registers the rounds
// in alternation, and the reporter collects their times as they finish, leaves out the warm-up and
// compares medians at the end. The key list is built before any benchmark runs, so neither side
// pays for it.
constexpr int kRows = 1000000;
// Must divide kRows, since the inner loops index the keys up to i + kBatch unchecked; here that
// makes 1,000 transactions.
constexpr int kBatch = 1000;
constexpr const char* kConfig = "create,cache_size=1G,log=(enabled=true,prealloc=false)";
constexpr const char* kTable = "table:bench";
constexpr const char* kTableConfig = "key_format=S,value_format=u,block_compressor=lz4";

// Padding to eight digits makes string order match number order (key00000009 sorts before
// key00000010), so rows arrive in ascending key order.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) out.push_back(fmt::format("key{:08d}", i));
    return out;
  }();
  return k;
}

const std::string kValue = "small value 0123";

using morvalen_bench::BenchDir;

void fail(const char* what) { morvalen_bench::fail("wt_bench", what); }

void BM_BindingInsert(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir("morvalen-wt-bench");
    {
      auto conn = morvalen_wt::Connection::open(dir.path(), kConfig);
      if (!conn) fail("open");
      auto session = (*conn)->open_session();
      if (!session || !session->create(kTable, kTableConfig)) fail("create");
      auto cursor = session->open_cursor(kTable);
      if (!cursor) fail("open_cursor");
      state.ResumeTiming();
      for (int i = 0; i < kRows; i += kBatch) {
        if (!session->begin_transaction()) fail("begin");
        for (int j = i; j < i + kBatch; ++j) {
          cursor->set_key_s(k[j]);
          cursor->set_value_u(kValue);
          if (!cursor->insert()) fail("insert");
        }
        if (!session->commit_transaction()) fail("commit");
      }
      // Paused before the block ends, so that the cursor, session and connection are destroyed, in
      // that order, off the clock.
      state.PauseTiming();
    }
    // The timer has to be running again when the loop asks for its next iteration.
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                benchmark::Counter::kIsRate);
}

void BM_RawCInsert(benchmark::State& state) {
  const auto& k = keys();
  // Opened exactly as the binding opens the engine.
  const std::string config =
      fmt::format("extensions=[\"{}\"],config_base=false,use_environment=false,{}",
                  morvalen_wt::Connection::lz4_extension_path(), kConfig);
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir("morvalen-wt-bench");
    WT_CONNECTION* conn = nullptr;
    WT_SESSION* session = nullptr;
    WT_CURSOR* cursor = nullptr;
    if (wiredtiger_open(dir.path().c_str(), nullptr, config.c_str(), &conn) != 0) fail("open");
    if (conn->open_session(conn, nullptr, "isolation=snapshot", &session) != 0) fail("session");
    if (session->create(session, kTable, kTableConfig) != 0) fail("create");
    if (session->open_cursor(session, kTable, nullptr, nullptr, &cursor) != 0) fail("cursor");
    state.ResumeTiming();
    // One item serves every insert: it only points at kValue, which outlives the loop.
    WT_ITEM value{};
    value.data = kValue.data();
    value.size = kValue.size();
    for (int i = 0; i < kRows; i += kBatch) {
      if (session->begin_transaction(session, nullptr) != 0) fail("begin");
      for (int j = i; j < i + kBatch; ++j) {
        // The S key format takes a NUL-terminated string. The cursor may keep just the pointer
        // until the insert, which the static key list allows.
        cursor->set_key(cursor, k[j].c_str());
        cursor->set_value(cursor, &value);
        if (cursor->insert(cursor) != 0) fail("insert");
      }
      if (session->commit_transaction(session, nullptr) != 0) fail("commit");
    }
    state.PauseTiming();
    cursor->close(cursor);
    // Closing the connection also closes the session opened on it.
    conn->close(conn, nullptr);
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                benchmark::Counter::kIsRate);
}

// The two loops run in alternating rounds (after one warm-up round of
// each), so that drift in the machine's load affects both alike; the ratio
// compares the medians.
constexpr int kRounds = 5;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      if (name.find("warmup") == std::string::npos) {
        // Cutting at the first slash groups the rounds: BM_RawCInsert/round:3 is filed under
        // BM_RawCInsert. Warm-up runs are still printed, but never reach the medians.
        times_[name.substr(0, name.find('/'))].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() {
    double ours = median("BM_BindingInsert"), theirs = median("BM_RawCInsert");
    // A median of 0 means no samples, as when a filter leaves one side out; returning here also
    // avoids dividing by zero.
    if (ours <= 0 || theirs <= 0) return;
    // Times are in milliseconds, the unit set at registration, hence the factor of 1,000: 500 ms
    // for a million rows is 2,000,000 rows per second.
    std::printf("\nMedian rows/s: binding %.0f, raw C API %.0f\n", kRows / ours * 1e3,
                kRows / theirs * 1e3);
    std::printf("Ratio of the binding's time to the raw C API's: %.3fx (target below 1.10x)\n",
                ours / theirs);
  }

 private:
  // Sorts the samples in place and takes the middle one, the third of five. For an even count it
  // takes the upper of the two middle values.
  double median(const std::string& name) {
    auto& v = times_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  keys();
  // Round 0 is the warm-up, so the loop registers kRounds + 1 pairs. Registration order is what
  // makes the two sides alternate, and one iteration per entry makes each sample a single full
  // load.
  for (int round = 0; round <= kRounds; ++round) {
    std::string suffix = round == 0 ? "/warmup" : "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_RawCInsert" + suffix).c_str(), BM_RawCInsert)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_BindingInsert" + suffix).c_str(), BM_BindingInsert)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
