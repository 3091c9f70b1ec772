// Decimal arithmetic on 34-digit operands: ours beside GCC's built-in
// IEEE decimal128 (libgcc's software BID arithmetic) on the same values.
// Prints the ratios. The peer rounds in a fixed 128-bit format, so it is a
// floor to aim at rather than a like-for-like digit-array implementation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <decimal/decimal>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvalen_core/decimal.h"
#include "ratio_reporter.h"

namespace dec = morvalen_core::decimal;

namespace {

constexpr size_t kOperands = 256;

// One value in two forms: text feeds our parser, while hi, lo and exp feed the peer. The 34 digits
// are split because a long long cannot hold them all, whereas 17 digits fit easily.
struct Operand {
  std::string text;  // coefficient digits and exponent
  long long hi = 0;  // the first 17 digits
  long long lo = 0;  // the last 17 digits
  int exp = 0;
};

const std::vector<Operand>& operands() {
  static const std::vector<Operand> ops = [] {
    // The fixed seed gives the same operands in each run, so results from separate runs can be
    // compared.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> digit(0, 9), exponent(-20, 20);
    std::vector<Operand> out;
    for (size_t i = 0; i < kOperands; ++i) {
      Operand op;
      std::string digits(34, '0');
      // The leading digit is never zero, so each coefficient has its full 34 digits. digit(rng) %
      // 9 gives 0 to 8, hence '1' to '9'; a draw of 0 and a draw of 9 both give '1'.
      digits[0] = static_cast<char>('1' + digit(rng) % 9);
      for (size_t k = 1; k < 34; ++k) digits[k] = static_cast<char>('0' + digit(rng));
      op.hi = std::stoll(digits.substr(0, 17));
      // The low half may begin with zeros. Parsing drops them without harm, since the high half is
      // placed by its exponent: with exp = 3 it is scaled by 10^20 and the low half by 10^3.
      op.lo = std::stoll(digits.substr(17));
      op.exp = exponent(rng);
      op.text = digits + "E" + std::to_string(op.exp);
      out.push_back(op);
    }
    return out;
  }();
  return ops;
}

const std::vector<dec::Dec>& ours() {
  static const std::vector<dec::Dec> v = [] {
    std::vector<dec::Dec> out;
    // The text is well formed by construction, so the parse result is dereferenced unchecked.
    // Keeping the order of operands() means that index i names the same value here and in peers().
    for (const auto& op : operands()) out.push_back(*dec::parse(op.text));
    return out;
  }();
  return v;
}

const std::vector<std::decimal::decimal128>& peers() {
  static const std::vector<std::decimal::decimal128> v = [] {
    std::vector<std::decimal::decimal128> out;
    for (const auto& op : operands()) {
      // hi·10^(17+exp) + lo·10^exp, exact in 34 digits.
      out.push_back(std::decimal::make_decimal128(op.hi, op.exp + 17) +
                    std::decimal::make_decimal128(op.lo, op.exp));
    }
    return out;
  }();
  return v;
}

template <typename Op>
void run_ours(benchmark::State& state, Op op) {
  // Fetching the table first builds it, if need be, before timing starts.
  const auto& v = ours();
  size_t i = 0;
  for (auto _ : state) {
    // Neighbouring operands are paired and the index wraps, so i = 255 combines the last operand
    // with the first. run_peer walks the same pairs.
    auto r = op(v[i % kOperands], v[(i + 1) % kOperands]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

template <typename Op>
void run_peer(benchmark::State& state, Op op) {
  const auto& v = peers();
  size_t i = 0;
  for (auto _ : state) {
    std::decimal::decimal128 r = op(v[i % kOperands], v[(i + 1) % kOperands]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

void BM_OursAdd(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return dec::add(a, b); });
}
void BM_OursMul(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return dec::mul(a, b); });
}
void BM_OursDiv(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return dec::div(a, b); });
}
void BM_PeerAdd(benchmark::State& s) {
  run_peer(s, [](auto a, auto b) { return a + b; });
}
void BM_PeerMul(benchmark::State& s) {
  run_peer(s, [](auto a, auto b) { return a * b; });
}
void BM_PeerDiv(benchmark::State& s) {
  run_peer(s, [](auto a, auto b) { return a / b; });
}

// The full round trip a $add of two Decimal128 values makes.
void BM_OursAddViaBson(benchmark::State& state) {
  std::vector<morvalen_core::BsonValue> values;
  // The operands have 34 digits, which is the precision of Decimal128, and they are converted
  // before the loop so that each timed round is two reads, one addition and one write.
  for (const auto& d : ours()) values.push_back(*dec::to_bson(d));
  size_t i = 0;
  for (auto _ : state) {
    auto a = dec::from_bson(values[i % kOperands]);
    auto b = dec::from_bson(values[(i + 1) % kOperands]);
    auto r = dec::to_bson(*dec::add(*a, *b));
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

// A transcendental function at its first working precision.
void BM_OursSin(benchmark::State& state) {
  const auto& v = ours();
  std::vector<dec::Dec> args;
  // Dividing by one scaled to d.exp + 34 puts the decimal point in front of the coefficient:
  // 1234...E5 becomes 0.1234.... The sine therefore gets arguments between 0 and 1 whatever the
  // operand's exponent, and the division itself is not timed.
  for (const auto& d : v) args.push_back(*dec::div(d, dec::hp_from_i64(1, d.exp + 34)));
  size_t i = 0;
  for (auto _ : state) {
    auto r = dec::sin(args[i % kOperands]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

BENCHMARK(BM_OursAdd);
BENCHMARK(BM_PeerAdd);
BENCHMARK(BM_OursMul);
BENCHMARK(BM_PeerMul);
BENCHMARK(BM_OursDiv);
BENCHMARK(BM_PeerDiv);
// This and the sine have no peer benchmark, so they are timed but do not appear among the pairs in
// main.
BENCHMARK(BM_OursAddViaBson);
BENCHMARK(BM_OursSin);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(argc, argv,
                                         "Ratio of our time to GCC decimal128's (lower is better):",
                                         {{"Add", "BM_OursAdd", "BM_PeerAdd"},
                                          {"Mul", "BM_OursMul", "BM_PeerMul"},
                                          {"Div", "BM_OursDiv", "BM_PeerDiv"}});
}
