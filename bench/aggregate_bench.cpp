// The in-memory pipeline over 100,000 small documents: a `$group` by a key
// with 1,000 distinct values computing `$sum` and `$avg`, and a `$sort` by
// one numeric field. Each reports documents per second. As a yardstick the
// same work is done on plain C++ containers (a hash map of running sums, a
// stable sort of doubles), and the ratios are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/bson.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

constexpr int kDocs = 100000;
constexpr int kKeys = 1000;

const std::vector<BsonDocument>& input() {
  static const std::vector<BsonDocument> docs = [] {
    std::mt19937_64 rng(42);
    std::vector<BsonDocument> out;
    out.reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      BsonDocument d;
      d.append("_id", int32_t{i});
      d.append("k", static_cast<int32_t>(rng() % kKeys));
      d.append("v", static_cast<int32_t>(rng() % 1000));
      d.append("x", static_cast<double>(rng() % 1000000) / 7.0);
      d.append("name", "item");
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

void set_rate(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(kDocs), benchmark::Counter::kIsIterationInvariantRate);
}

void run_pipeline(benchmark::State& state, const BsonValue& stages) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<BsonDocument> docs = input();
    state.ResumeTiming();
    auto r = aggregate::apply_pipeline(std::move(docs), stages.as_array(), BsonDocument{});
    if (!r) state.SkipWithError("pipeline failed");
    benchmark::DoNotOptimize(r);
  }
  set_rate(state);
}

void BM_GroupSumAvg(benchmark::State& state) {
  const BsonValue stages(
      BsonArray{BsonDocument{{"$group", BsonDocument{{"_id", "$k"},
                                                     {"total", BsonDocument{{"$sum", "$v"}}},
                                                     {"mean", BsonDocument{{"$avg", "$v"}}}}}}});
  run_pipeline(state, stages);
}
BENCHMARK(BM_GroupSumAvg)->Unit(benchmark::kMillisecond);

void BM_SortByNumber(benchmark::State& state) {
  const BsonValue stages(BsonArray{BsonDocument{{"$sort", BsonDocument{{"x", int32_t{1}}}}}});
  run_pipeline(state, stages);
}
BENCHMARK(BM_SortByNumber)->Unit(benchmark::kMillisecond);

// Yardsticks: the same arithmetic with no BSON values and no generality.
void BM_PlainGroupSumAvg(benchmark::State& state) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (const BsonDocument& d : input())
    rows.emplace_back(d.get("k")->as_int32(), d.get("v")->as_int32());
  for (auto _ : state) {
    std::unordered_map<int32_t, std::pair<int64_t, int64_t>> groups;
    for (const auto& [k, v] : rows) {
      auto& g = groups[k];
      g.first += v;
      ++g.second;
    }
    benchmark::DoNotOptimize(groups);
  }
  set_rate(state);
}
BENCHMARK(BM_PlainGroupSumAvg)->Unit(benchmark::kMillisecond);

void BM_PlainSortByNumber(benchmark::State& state) {
  std::vector<double> xs;
  for (const BsonDocument& d : input()) xs.push_back(d.get("x")->as_double());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> copy = xs;
    state.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy);
  }
  set_rate(state);
}
BENCHMARK(BM_PlainSortByNumber)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Pipeline time over plain C++ containers (lower is better)",
      {{"$group $sum/$avg (100k docs)", "BM_GroupSumAvg", "BM_PlainGroupSumAvg"},
       {"$sort numeric (100k docs)", "BM_SortByNumber", "BM_PlainSortByNumber"}});
}
