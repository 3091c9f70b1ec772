// Per-row evaluation, the executor's hot loop: over 1,000,000 stored rows
// {_id, a, b}, the row expression a + b (apply_row_expr) and the cast
// chain a::text (apply_column_expr of each row's a), each beside a plain
// C++ loop that reads the same fields from the same documents and adds or
// formats them (the floor). Prints the ratios of ours over the floor.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/parse_expr.h"
#include "ratio_reporter.h"

namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::ColumnExpr;

constexpr size_t kRows = 1000000;

const std::vector<BsonDocument>& rows() {
  static const std::vector<BsonDocument> v = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> value(-1000000, 1000000);
    std::vector<BsonDocument> out;
    out.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      out.push_back(BsonDocument{{"_id", BsonValue(static_cast<int64_t>(i))},
                                 {"a", BsonValue(value(rng))},
                                 {"b", BsonValue(value(rng))}});
    }
    return out;
  }();
  return v;
}

// What the planner makes of `a + b` over two int4 columns.
ColumnExpr sum_expr() {
  auto parsed = morvalen_pgplan::parse_select_expr("SELECT $1 + $2");
  return ColumnExpr::Row{{{"a", "a", "int4"}, {"b", "b", "int4"}},
                         {},
                         "int4",
                         morvalen_pgplan::NodeBox(*parsed->node)};
}

void BM_RowExprSum(benchmark::State& state) {
  const auto& v = rows();
  const ColumnExpr expr = sum_expr();
  for (auto _ : state) {
    for (const BsonDocument& row : v) {
      auto r = morvalen_pgplan::apply_row_expr(expr, row);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_RowExprSum)->Unit(benchmark::kMillisecond);

void BM_FloorSum(benchmark::State& state) {
  const auto& v = rows();
  for (auto _ : state) {
    for (const BsonDocument& row : v) {
      const BsonValue* a = row.get("a");
      const BsonValue* b = row.get("b");
      BsonValue r = a != nullptr && b != nullptr
                        ? BsonValue(static_cast<int32_t>(a->as_int32() + b->as_int32()))
                        : BsonValue();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_FloorSum)->Unit(benchmark::kMillisecond);

void BM_CastChainText(benchmark::State& state) {
  const auto& v = rows();
  const ColumnExpr expr = ColumnExpr::Cast{{"text"}, std::string("int4")};
  const auto zone = morvalen_pgplan::TimeZoneSetting::utc();
  for (auto _ : state) {
    for (const BsonDocument& row : v) {
      const BsonValue* a = row.get("a");
      auto r = morvalen_pgplan::apply_column_expr(expr, a != nullptr ? *a : BsonValue(), zone);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_CastChainText)->Unit(benchmark::kMillisecond);

void BM_FloorText(benchmark::State& state) {
  const auto& v = rows();
  for (auto _ : state) {
    for (const BsonDocument& row : v) {
      const BsonValue* a = row.get("a");
      BsonValue r = a != nullptr ? BsonValue(std::to_string(a->as_int32())) : BsonValue();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_FloorText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Per-row evaluation over 1,000,000 rows, ours / plain C++ loop:",
      {{"row expression a + b", "BM_RowExprSum", "BM_FloorSum"},
       {"cast chain a::text", "BM_CastChainText", "BM_FloorText"}});
}
