// Per-document evaluation of $filter and $map over a 100-element array field
// and of $setUnion of two 100-element arrays. Items per second are documents
// per second. The peer is the floor: the same work written by hand over the
// decoded document. Prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/order.h"
#include "ratio_reporter.h"

using namespace morvalen_core;

namespace {

constexpr size_t kDocs = 256;
constexpr int32_t kElements = 100;

std::vector<BsonDocument> make_docs() {
  std::mt19937 rng(11);
  // The 201 possible values put about half of the elements above the filter's limit of 100. They
  // also make repeats likely within and between the two arrays, so the union has duplicates to
  // remove.
  std::uniform_int_distribution<int32_t> value(0, 200);
  std::vector<BsonDocument> docs;
  docs.reserve(kDocs);
  for (size_t i = 0; i < kDocs; ++i) {
    BsonArray xs;
    BsonArray ys;
    for (int32_t k = 0; k < kElements; ++k) {
      // Both arrays draw in turn from one generator, so changing the order or number of draws
      // changes the data of all later elements and documents.
      xs.emplace_back(value(rng));
      ys.emplace_back(value(rng));
    }
    docs.push_back(BsonDocument{
        {"_id", static_cast<int32_t>(i)}, {"xs", std::move(xs)}, {"ys", std::move(ys)}});
  }
  return docs;
}

void run_expression(benchmark::State& state, const BsonValue& expr) {
  // A fixed seed in make_docs gives this run and the hand-written peer the same arrays, and
  // building them here keeps that cost out of the timing.
  const auto docs = make_docs();
  const BsonDocument vars;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto r = expressions::eval(expr, expressions::EvalContext{doc, vars});
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

// {$filter: {input: "$xs", cond: {$gt: ["$$this", 100]}}}
void BM_Filter(benchmark::State& state) {
  run_expression(
      state,
      BsonDocument{
          {"$filter",
           BsonDocument{{"input", "$xs"},
                        {"cond", BsonDocument{{"$gt", BsonArray{"$$this", int32_t{100}}}}}}}});
}
BENCHMARK(BM_Filter);

void BM_HandFilter(benchmark::State& state) {
  const auto docs = make_docs();
  // Wrapping the limit once, outside the loop, lets each comparison go through order::cmp on two
  // BSON values without building a new one per element.
  const BsonValue limit(int32_t{100});
  for (auto _ : state) {
    for (const auto& doc : docs) {
      BsonArray out;
      for (const BsonValue& e : doc.get("xs")->as_array()) {
        // The comparison is strict, as with $gt: an element equal to 100 is dropped and 101 is
        // kept.
        if (order::cmp(e, limit) > 0) out.push_back(e);
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_HandFilter);

// {$map: {input: "$xs", as: "x", in: ["$$x", "$_id"]}}
void BM_Map(benchmark::State& state) {
  run_expression(
      state,
      BsonDocument{
          {"$map", BsonDocument{{"input", "$xs"}, {"as", "x"}, {"in", BsonArray{"$$x", "$_id"}}}}});
}
BENCHMARK(BM_Map);

void BM_HandMap(benchmark::State& state) {
  const auto docs = make_docs();
  for (auto _ : state) {
    for (const auto& doc : docs) {
      BsonArray out;
      const BsonValue& id = *doc.get("_id");
      // Each element becomes a two-element array, so the element 42 in the document with _id 3
      // yields [42, 3]. The id is looked up once per document rather than once per element.
      for (const BsonValue& e : doc.get("xs")->as_array()) out.emplace_back(BsonArray{e, id});
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_HandMap);

// {$setUnion: ["$xs", "$ys"]}
void BM_SetUnion(benchmark::State& state) {
  run_expression(state, BsonDocument{{"$setUnion", BsonArray{"$xs", "$ys"}}});
}
BENCHMARK(BM_SetUnion);

void BM_HandSetUnion(benchmark::State& state) {
  const auto docs = make_docs();
  // Both predicates come from the same order::cmp, so values that unique treats as equal are also
  // neighbours after sorting. Mixing in another notion of equality could leave duplicates behind.
  const auto less = [](const BsonValue& a, const BsonValue& b) { return order::cmp(a, b) < 0; };
  const auto same = [](const BsonValue& a, const BsonValue& b) { return order::cmp(a, b) == 0; };
  for (auto _ : state) {
    for (const auto& doc : docs) {
      // This has to be a copy: the documents are reused in each iteration, and the sort below
      // reorders the array in place.
      BsonArray out = doc.get("xs")->as_array();
      const BsonArray& ys = doc.get("ys")->as_array();
      out.insert(out.end(), ys.begin(), ys.end());
      // Sorting comes first because std::unique removes only adjacent repeats. For xs = [5, 2] and
      // ys = [2, 9] the joined [5, 2, 2, 9] sorts to [2, 2, 5, 9] and shrinks to [2, 5, 9]. The
      // stable sort keeps elements of xs ahead of equal ones from ys, so the copy from xs
      // survives.
      std::stable_sort(out.begin(), out.end(), less);
      out.erase(std::unique(out.begin(), out.end(), same), out.end());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_HandSetUnion);

}  // namespace

// These benchmarks are registered without arguments, so their names carry no "/0" suffix and the
// pairs use the plain function names.
int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to the hand-written evaluation (lower is better):",
      {{"$filter over 100 elements", "BM_Filter", "BM_HandFilter"},
       {"$map over 100 elements", "BM_Map", "BM_HandMap"},
       {"$setUnion of two 100-element arrays", "BM_SetUnion", "BM_HandSetUnion"}});
}
