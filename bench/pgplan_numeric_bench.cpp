// SQL numeric arithmetic on texts: decimal_arith adding and multiplying
// 1,000,000 pairs of 20-digit numeric texts (reading the texts, the exact
// arithmetic and the stored form of the result), beside the same work done
// on GMP integers directly (mpz_set_str, the operation, mpz_get_str).
// Prints the ratio of ours over GMP.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <random>
#include <string>
#include <vector>

#include "morvalen_pgplan/numeric.h"
#include "ratio_reporter.h"

namespace numeric = morvalen_pgplan::numeric;

namespace {

constexpr size_t kPairs = 1000000;

// 20-digit integers, about a quarter of them negative.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> v = [] {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> digit(0, 9), sign(0, 3);
    std::vector<std::string> out;
    out.reserve(kPairs + 1);
    for (size_t i = 0; i < kPairs + 1; ++i) {
      std::string t = sign(rng) == 0 ? "-" : "";
      t += static_cast<char>('1' + digit(rng) % 9);
      for (int k = 1; k < 20; ++k) t += static_cast<char>('0' + digit(rng));
      out.push_back(std::move(t));
    }
    return out;
  }();
  return v;
}

void run_ours(benchmark::State& state, std::string_view op) {
  const auto& v = texts();
  for (auto _ : state) {
    for (size_t i = 0; i < kPairs; ++i) {
      auto r = numeric::decimal_arith(op, v[i], v[i + 1]);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPairs));
}

template <typename Op>
void run_gmp(benchmark::State& state, Op op) {
  const auto& v = texts();
  mpz_t a, b, r;
  mpz_inits(a, b, r, nullptr);
  char out[64];
  for (auto _ : state) {
    for (size_t i = 0; i < kPairs; ++i) {
      mpz_set_str(a, v[i].c_str(), 10);
      mpz_set_str(b, v[i + 1].c_str(), 10);
      op(r, a, b);
      mpz_get_str(out, 10, r);
      benchmark::DoNotOptimize(out);
    }
  }
  mpz_clears(a, b, r, nullptr);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPairs));
}

void BM_OursAdd(benchmark::State& s) { run_ours(s, "+"); }
void BM_OursMul(benchmark::State& s) { run_ours(s, "*"); }
void BM_GmpAdd(benchmark::State& s) { run_gmp(s, mpz_add); }
void BM_GmpMul(benchmark::State& s) { run_gmp(s, mpz_mul); }

BENCHMARK(BM_OursAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmpAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursMul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GmpMul)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(argc, argv, "decimal_arith on texts / GMP integers",
                                         {{"add 1,000,000 pairs", "BM_OursAdd", "BM_GmpAdd"},
                                          {"multiply 1,000,000 pairs", "BM_OursMul", "BM_GmpMul"}});
}
