// Evaluating aggregation expressions per document. The peer is the floor:
// the same computation written by hand against the decoded document (look
// the fields up, compare, copy the chosen value). Prints the ratios.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/order.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

constexpr size_t kDocs = 1024;

// Documents shaped like typical rows: an id, a few scalar fields and a
// nested one; `a` is an int32, int64 or double around the threshold 5.
std::vector<BsonDocument> make_docs() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int32_t> small(0, 10);
  std::vector<BsonDocument> docs;
  docs.reserve(kDocs);
  for (size_t i = 0; i < kDocs; ++i) {
    const int32_t n = small(rng);
    BsonValue a = i % 3 == 0   ? BsonValue(n)
                  : i % 3 == 1 ? BsonValue(int64_t{n})
                               : BsonValue(n + 0.5);
    docs.push_back(BsonDocument{{"_id", static_cast<int32_t>(i)},
                                {"name", "item-" + std::to_string(i)},
                                {"a", std::move(a)},
                                {"b", "big"},
                                {"c", int32_t{-1}},
                                {"meta", BsonDocument{{"x", 1}, {"y", 2}}}});
  }
  return docs;
}

// {$cond: [{$gt: ["$a", 5]}, "$b", "$c"]}
BsonValue cond_expression() {
  return BsonDocument{
      {"$cond", BsonArray{BsonDocument{{"$gt", BsonArray{"$a", int32_t{5}}}}, "$b", "$c"}}};
}

void BM_EvalCond(benchmark::State& state) {
  const auto docs = make_docs();
  const BsonValue expr = cond_expression();
  const BsonDocument vars;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_EvalCond);

// The same `$cond` as a computed field: the object-expression path.
void BM_EvalCondField(benchmark::State& state) {
  const auto docs = make_docs();
  const BsonValue expr = BsonDocument{{"out", cond_expression()}, {"id", "$_id"}};
  const BsonDocument vars;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_EvalCondField);

void BM_HandWrittenCond(benchmark::State& state) {
  const auto docs = make_docs();
  const BsonValue five(int32_t{5});
  for (auto _ : state) {
    for (const auto& doc : docs) {
      const BsonValue* a = doc.get("a");
      const bool greater = a != nullptr && order::cmp(*a, five) > 0;
      const BsonValue* chosen = doc.get(greater ? "b" : "c");
      BsonValue r = chosen != nullptr ? *chosen : BsonValue(BsonNull{});
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_HandWrittenCond);

// A logical combination typical of `$expr` filters: $and of two comparisons
// (one on nested paths) and a $switch.
void BM_EvalAndSwitch(benchmark::State& state) {
  const auto docs = make_docs();
  const BsonValue expr = BsonDocument{
      {"$and",
       BsonArray{
           BsonDocument{{"$gte", BsonArray{"$a", int32_t{2}}}},
           BsonDocument{{"$ne", BsonArray{"$meta.x", "$meta.y"}}},
           BsonDocument{
               {"$switch",
                BsonDocument{{"branches", BsonArray{BsonDocument{
                                              {"case", BsonDocument{{"$eq", BsonArray{"$c", -1}}}},
                                              {"then", true}}}},
                             {"default", false}}}}}}};
  const BsonDocument vars;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_EvalAndSwitch);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to the hand-written evaluation (lower is better):",
      {{"BM_EvalCond", "BM_EvalCond", "BM_HandWrittenCond"},
       {"BM_EvalCondField", "BM_EvalCondField", "BM_HandWrittenCond"}});
}
