// Evaluating numeric expressions per document over int, double and
// Decimal128 fields. The peer is the floor: the same computation written by
// hand against the decoded document (look the fields up, compute in C++ or
// with the decimal arithmetic directly, build the result value).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/decimal.h"
#include "morvalen_core/expressions.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

constexpr size_t kDocs = 1024;

// These numbers are the benchmark arguments 0 to 2 and also the positions in the kinds array in
// main, so the three must change together.
enum Kind : int64_t { kInt = 0, kDouble = 1, kDecimal = 2 };

// Builds the same magnitude in the requested type: n = 7 gives 7, 7.25 or the decimal 7.25. A
// quarter is exact in binary, so the double carries no representation error, and as a tie at one
// decimal place it exercises the rounding rule.
BsonValue number(Kind kind, int32_t n) {
  switch (kind) {
    case kInt:
      return n;
    case kDouble:
      return n + 0.25;
    case kDecimal:
      return *Decimal128::from_string(std::to_string(n) + ".25");
  }
  // Reached just for a number outside the enumeration, since each named kind returns above.
  return BsonNull{};
}

std::vector<BsonDocument> make_docs(Kind kind) {
  // The seed is fixed, so the evaluator and the hand-written code receive identical documents
  // although each builds its own set.
  std::mt19937_64 rng(11);
  // Starting at 1 keeps the values positive, so the square root never meets zero or a negative
  // number.
  std::uniform_int_distribution<int32_t> values(1, 100000);
  std::vector<BsonDocument> docs;
  docs.reserve(kDocs);
  for (size_t i = 0; i < kDocs; ++i) {
    docs.push_back(BsonDocument{{"_id", static_cast<int32_t>(i)},
                                {"a", number(kind, values(rng))},
                                {"b", number(kind, values(rng))},
                                {"name", "item-" + std::to_string(i)}});
  }
  return docs;
}

// Builds {$add: ["$a", {$multiply: ["$b", 2]}]}, that is a + 2b, the computation that case 0 of
// by_hand spells out.
BsonValue linear() {
  return BsonDocument{
      {"$add", BsonArray{"$a", BsonDocument{{"$multiply", BsonArray{"$b", int32_t{2}}}}}}};
}
BsonValue round_expr() { return BsonDocument{{"$round", BsonArray{"$a", int32_t{1}}}}; }
BsonValue sqrt_expr() { return BsonDocument{{"$sqrt", "$a"}}; }

void eval_all(benchmark::State& state, const BsonValue& expr) {
  // The documents are built before the loop, so the timing covers evaluation and the handling of
  // its result, not the creation of input.
  const auto docs = make_docs(static_cast<Kind>(state.range(0)));
  const BsonDocument vars;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
      benchmark::DoNotOptimize(r);
    }
  }
  // One item is one document, so the reported rate is evaluations per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_EvalLinear(benchmark::State& state) { eval_all(state, linear()); }
void BM_EvalRound(benchmark::State& state) { eval_all(state, round_expr()); }
void BM_EvalSqrt(benchmark::State& state) { eval_all(state, sqrt_expr()); }
BENCHMARK(BM_EvalLinear)->DenseRange(0, 2);
BENCHMARK(BM_EvalRound)->DenseRange(0, 2);
BENCHMARK(BM_EvalSqrt)->DenseRange(0, 2);

// The hand-written floor of each expression.
BsonValue by_hand(int which, const BsonDocument& doc) {
  // Dereferencing without a check holds because make_docs puts both fields in each document.
  const BsonValue& a = *doc.get("a");
  const BsonValue& b = *doc.get("b");
  // Testing a alone settles the type of both operands, because make_docs creates a and b with the
  // same kind.
  if (a.is_int32()) {
    switch (which) {
      case 0: {
        // Widening first rules out int32 overflow. The sum is returned as an int32 if it survives
        // the round trip through that type, otherwise as an int64; with inputs up to 100000 it is
        // at most 300000, so the int32 branch is the one taken here.
        const int64_t r = int64_t{a.as_int32()} + 2 * int64_t{b.as_int32()};
        return r == static_cast<int32_t>(r) ? BsonValue(static_cast<int32_t>(r)) : BsonValue(r);
      }
      case 1:
        // An integer has no decimals to round, so rounding to one place returns it unchanged.
        return a;
      default:
        return std::sqrt(static_cast<double>(a.as_int32()));
    }
  }
  if (a.is_double()) {
    switch (which) {
      case 0:
        return a.as_double() + b.as_double() * 2;
      case 1:
        // Under the default floating-point mode rint sends ties to the even neighbour: 7.25
        // becomes 72.5, then 72, then 7.2.
        return std::rint(a.as_double() * 10) / 10;
      default:
        return std::sqrt(a.as_double());
    }
  }
  const decimal::Dec x = *decimal::from_bson(a);
  switch (which) {
    case 0: {
      // The second factor is the decimal 2: positive sign, the single digit 2 and exponent 0.
      auto product = decimal::mul(*decimal::from_bson(b), decimal::Dec::finite(1, {2}, 0));
      return *decimal::to_bson(*decimal::add(x, *product));
    }
    case 1:
      // Exponent -1 means one digit after the point. With half-even rounding 7.25 gives 7.2 while
      // 7.75 gives 7.8.
      return *decimal::to_bson(*decimal::round_to_exp(x, -1, decimal::RoundingMode::kHalfEven));
    default: {
      // The decimal root through the same digit routines the operator uses.
      decimal::Digits coeff = x.digits;
      coeff.resize(coeff.size() + 67, 0);
      auto root = decimal::isqrt_mag(coeff);
      return *decimal::to_bson(*decimal::finish(1, root.first, (x.exp - 67 - 1) / 2));
    }
  }
}

void by_hand_all(benchmark::State& state, int which) {
  const auto docs = make_docs(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    for (const auto& doc : docs) {
      BsonValue r = by_hand(which, doc);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_HandLinear(benchmark::State& state) { by_hand_all(state, 0); }
void BM_HandRound(benchmark::State& state) { by_hand_all(state, 1); }
void BM_HandSqrt(benchmark::State& state) { by_hand_all(state, 2); }
BENCHMARK(BM_HandLinear)->DenseRange(0, 2);
BENCHMARK(BM_HandRound)->DenseRange(0, 2);
BENCHMARK(BM_HandSqrt)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<morvalen_bench::RatioPair> pairs;
  const char* kinds[] = {"int", "double", "decimal"};
  for (const char* op : {"Linear", "Round", "Sqrt"}) {
    for (int k = 0; k < 3; ++k) {
      // For "Round" and k = 2 the row is "Round decimal", comparing "BM_EvalRound/2" with
      // "BM_HandRound/2". The strings must match the registered function names and arguments
      // exactly.
      pairs.push_back({std::string(op) + " " + kinds[k],
                       "BM_Eval" + std::string(op) + "/" + std::to_string(k),
                       "BM_Hand" + std::string(op) + "/" + std::to_string(k)});
    }
  }
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to the hand-written evaluation (lower is better):", pairs);
}
