// The total order over mixed numbers and the hashing of canonical numbers.
// The peer is the floor: the same values compared and hashed as plain
// doubles. Prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/numeric.h"
#include "morvalen_core/order.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

// mixed_numbers produces one reproducible list, and as_doubles converts that list for the peers,
// so both sides of a ratio walk the same values in the same order. The ratios in main use lists
// without decimals; the decimals:1 runs are timed but enter no ratio. Results are folded into a
// count or an XOR that is handed to DoNotOptimize, so the measured work cannot be dropped.
constexpr size_t kValues = 4096;

// int32, int64 and doubles (some integral, some not), and optionally a
// share of Decimal128 values, which take the slow path.
std::vector<BsonValue> mixed_numbers(bool with_decimals) {
  // The fixed seed makes separate calls with the same flag return equal lists, which the pairing
  // of ours and peer depends on.
  std::mt19937_64 rng(42);
  // Both bounds are inclusive: 0 to 3 gives four kinds of about a quarter each, and 0 to 4 adds
  // decimals at about a fifth.
  std::uniform_int_distribution<int> kind(0, with_decimals ? 4 : 3);
  std::uniform_int_distribution<int32_t> small(-1000, 1000);
  std::vector<BsonValue> out;
  out.reserve(kValues);
  for (size_t i = 0; i < kValues; ++i) {
    // All kinds draw from the same 2001 integers, so equal numbers of different types occur, such
    // as 7 as int32, as int64 and as 7.0.
    const int32_t n = small(rng);
    switch (kind(rng)) {
      case 0:
        out.emplace_back(n);
        break;
      case 1:
        // The explicit int64_t picks the 64-bit type although the number would fit in 32 bits.
        out.emplace_back(int64_t{n});
        break;
      case 2:
        out.emplace_back(static_cast<double>(n));
        break;
      case 3:
        // Mostly fractions, but multiples of 7 come out whole: 10 gives 1.428..., 14 gives 2.0.
        out.emplace_back(n / 7.0);
        break;
      default:
        // n = -3 gives "-3.25". The result is dereferenced untested, so the text built here must
        // stay a valid decimal.
        out.emplace_back(*Decimal128::from_string(std::to_string(n) + ".25"));
        break;
    }
  }
  return out;
}

std::vector<double> as_doubles(const std::vector<BsonValue>& values) {
  std::vector<double> out;
  // Every value passed in must be numeric, since the result is dereferenced without a test.
  for (const auto& v : values) out.push_back(*numeric::as_float_like(v));
  return out;
}

void BM_CmpMixedNumbers(benchmark::State& state) {
  const auto values = mixed_numbers(state.range(0) != 0);
  for (auto _ : state) {
    int acc = 0;
    // Neighbours are compared, so 4096 values make 4095 comparisons, the count reported as items
    // below.
    for (size_t i = 1; i < values.size(); ++i) {
      acc += order::cmp(values[i - 1], values[i]) < 0;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (values.size() - 1)));
}
// ArgName puts the argument into the run's name, as in "BM_CmpMixedNumbers/decimals:0", which main
// has to spell exactly.
BENCHMARK(BM_CmpMixedNumbers)->Arg(0)->Arg(1)->ArgName("decimals");

void BM_CmpPlainDoubles(benchmark::State& state) {
  const auto values = as_doubles(mixed_numbers(false));
  for (auto _ : state) {
    int acc = 0;
    for (size_t i = 1; i < values.size(); ++i) acc += values[i - 1] < values[i];
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (values.size() - 1)));
}
BENCHMARK(BM_CmpPlainDoubles);

void BM_SortMixedNumbers(benchmark::State& state) {
  const auto values = mixed_numbers(false);
  std::vector<uint32_t> idx(values.size());
  for (auto _ : state) {
    // Refilled on each iteration, because the previous sort left the indexes in order and the next
    // one would otherwise start from sorted input. The refill is timed here and in the peer alike.
    for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorting indexes moves four bytes per swap and leaves the values as they are. Testing for < 0
    // makes equal numbers compare false both ways, as std::sort requires.
    std::sort(idx.begin(), idx.end(),
              [&](uint32_t a, uint32_t b) { return order::cmp(values[a], values[b]) < 0; });
    benchmark::DoNotOptimize(idx.data());
  }
}
BENCHMARK(BM_SortMixedNumbers);

void BM_SortPlainDoubles(benchmark::State& state) {
  const auto values = as_doubles(mixed_numbers(false));
  std::vector<uint32_t> idx(values.size());
  for (auto _ : state) {
    for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // The values are finite, so a plain < is a valid ordering; a NaN would break it.
    std::sort(idx.begin(), idx.end(),
              [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    benchmark::DoNotOptimize(idx.data());
  }
}
BENCHMARK(BM_SortPlainDoubles);

// Classifying and hashing, as a group key does.
void BM_ClassifyAndHash(benchmark::State& state) {
  const auto values = mixed_numbers(state.range(0) != 0);
  for (auto _ : state) {
    size_t acc = 0;
    // XOR serves only as a sink: two equal hashes cancel out, so acc is no measure of hash
    // quality.
    for (const auto& v : values) acc ^= numeric::NumValHash{}(*numeric::classify(v));
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ClassifyAndHash)->Arg(0)->Arg(1)->ArgName("decimals");

// Hashing alone, on values classified beforehand.
void BM_NumValHash(benchmark::State& state) {
  std::vector<numeric::NumVal> nums;
  for (const auto& v : mixed_numbers(false)) nums.push_back(*numeric::classify(v));
  for (auto _ : state) {
    size_t acc = 0;
    for (const auto& n : nums) acc ^= numeric::NumValHash{}(n);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nums.size()));
}
BENCHMARK(BM_NumValHash);

void BM_HashPlainDoubles(benchmark::State& state) {
  const auto values = as_doubles(mixed_numbers(false));
  for (auto _ : state) {
    size_t acc = 0;
    for (double d : values) acc ^= std::hash<double>{}(d);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_HashPlainDoubles);

}  // namespace

int main(int argc, char** argv) {
  // Each entry holds a label, our run and the peer's run. The last ratio charges classification to
  // our side, while the peer only hashes.
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to plain doubles (lower is better):",
      {{"BM_CmpMixedNumbers/decimals:0", "BM_CmpMixedNumbers/decimals:0", "BM_CmpPlainDoubles"},
       {"BM_SortMixedNumbers", "BM_SortMixedNumbers", "BM_SortPlainDoubles"},
       {"BM_NumValHash", "BM_NumValHash", "BM_HashPlainDoubles"},
       {"BM_ClassifyAndHash/decimals:0", "BM_ClassifyAndHash/decimals:0", "BM_HashPlainDoubles"}});
}
