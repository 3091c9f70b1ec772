// Sort-key encoding of single values: numbers of each kind, strings with and
// without a collation, and small documents.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/collation.h"
#include "morvalen_core/sortkey.h"

using namespace morvalen_core;

namespace {

// Times encoding of the whole vector, so one iteration's time covers values.size() keys and the
// item rate gives the cost per value. A null coll means no collation.
void run_encode(benchmark::State& state, const std::vector<BsonValue>& values,
                const collation::Collation* coll, bool sort_form) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const BsonValue& v : values) {
      auto key = sort_form ? sortkey::encode_sort_value(v, coll) : sortkey::encode_value(v, coll);
      bytes += key->size();
      benchmark::DoNotOptimize(key);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  // The sum in bytes runs over every iteration: dividing by values.size() and then, through
  // kAvgIterations, by the iteration count leaves the mean key length. For example, 1000 keys of 9
  // bytes over 10 iterations sum to 90000, which gives 90 and then 9.
  state.counters["key_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(values.size()),
                         benchmark::Counter::kAvgIterations);
}

std::vector<BsonValue> int32s() {
  std::vector<BsonValue> v;
  for (int32_t i = -500; i < 500; ++i) v.emplace_back(i * 7919);
  return v;
}

std::vector<BsonValue> int64s() {
  std::vector<BsonValue> v;
  // The int64_t loop variable makes the product 64-bit from the first multiplication. The values
  // reach about 4.85e13 either side of zero, far outside int32 range.
  for (int64_t i = -500; i < 500; ++i) v.emplace_back(int64_t{i * 1'000'000'007 * 97});
  return v;
}

std::vector<BsonValue> doubles() {
  std::vector<BsonValue> v;
  // The 0.001 offset keeps every value off whole numbers, and i = 0 gives 0.001 rather than zero.
  for (int i = -500; i < 500; ++i) v.emplace_back(i * 0.37 + 0.001);
  return v;
}

std::vector<BsonValue> decimals() {
  std::vector<BsonValue> v;
  for (int i = -500; i < 500; ++i) {
    // The mask keeps the exponent within 0 to 31 for negative i too: -500 & 31 is 12, so the first
    // text is -500.25E+12.
    v.emplace_back(*Decimal128::from_string(fmt::format("{}.25E+{}", i, i & 31)));
  }
  return v;
}

std::vector<BsonValue> ascii_strings() {
  std::vector<BsonValue> v;
  for (int i = 0; i < 1000; ++i) v.emplace_back(fmt::format("User Name {}", i));
  return v;
}

std::vector<BsonValue> accented_strings() {
  std::vector<BsonValue> v;
  for (int i = 0; i < 1000; ++i) v.emplace_back(fmt::format("Résumé Élodie Straße {}", i));
  return v;
}

std::vector<BsonValue> small_docs() {
  std::vector<BsonValue> v;
  for (int i = 0; i < 1000; ++i) {
    v.emplace_back(BsonDocument{{"a", int32_t{i}}, {"b", fmt::format("x{}", i)}, {"c", i * 0.5}});
  }
  return v;
}

// run_encode takes a collation by pointer, so these live at namespace scope and outlast every run.
const collation::Collation kPrimary{1};
const collation::Collation kSecondary{2};
const collation::Collation kTertiary{3};

// The input vector is built as an argument, before the timed loop starts, and lives until
// run_encode returns.
void BM_Int32(benchmark::State& s) { run_encode(s, int32s(), nullptr, false); }
void BM_Int64(benchmark::State& s) { run_encode(s, int64s(), nullptr, false); }
void BM_Double(benchmark::State& s) { run_encode(s, doubles(), nullptr, false); }
void BM_Decimal128(benchmark::State& s) { run_encode(s, decimals(), nullptr, false); }
void BM_StringAscii(benchmark::State& s) { run_encode(s, ascii_strings(), nullptr, false); }
void BM_StringAccented(benchmark::State& s) { run_encode(s, accented_strings(), nullptr, false); }
void BM_StringAsciiStrength1(benchmark::State& s) {
  run_encode(s, ascii_strings(), &kPrimary, false);
}
void BM_StringAccentedStrength1(benchmark::State& s) {
  run_encode(s, accented_strings(), &kPrimary, false);
}
void BM_StringAccentedStrength2(benchmark::State& s) {
  run_encode(s, accented_strings(), &kSecondary, false);
}
// Only the two strength 3 runs pass true and so time encode_sort_value; the others time
// encode_value.
void BM_SortStringAsciiStrength3(benchmark::State& s) {
  run_encode(s, ascii_strings(), &kTertiary, true);
}
void BM_SortStringAccentedStrength3(benchmark::State& s) {
  run_encode(s, accented_strings(), &kTertiary, true);
}
void BM_SmallDocument(benchmark::State& s) { run_encode(s, small_docs(), nullptr, false); }

}  // namespace

BENCHMARK(BM_Int32);
BENCHMARK(BM_Int64);
BENCHMARK(BM_Double);
BENCHMARK(BM_Decimal128);
BENCHMARK(BM_StringAscii);
BENCHMARK(BM_StringAccented);
BENCHMARK(BM_StringAsciiStrength1);
BENCHMARK(BM_StringAccentedStrength1);
BENCHMARK(BM_StringAccentedStrength2);
BENCHMARK(BM_SortStringAsciiStrength3);
BENCHMARK(BM_SortStringAccentedStrength3);
BENCHMARK(BM_SmallDocument);

BENCHMARK_MAIN();
