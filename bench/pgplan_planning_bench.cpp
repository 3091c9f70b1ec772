// The SQL planning entry: planning `SELECT a, b FROM t WHERE id = $1`
// through the entry again and again (parse-cache hits), and planning
// 100,000 distinct texts (misses: scan, parse and unpack), each beside a
// raw pg_query_parse_protobuf of the same texts. Prints ours over raw.
#include <benchmark/benchmark.h>
#include <pg_query.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/planner.h"
#include "ratio_reporter.h"

namespace {

using morvalen_pgplan::TableLookup;
using morvalen_pgplan::TimeZoneSetting;

constexpr size_t kDistinct = 100000;
constexpr const char* kHitText = "SELECT a, b FROM t WHERE id = $1";

const TableLookup& lookup() {
  static const TableLookup l = [](std::string_view) {
    return std::optional<morvalen_pgcatalog::TableDef>();
  };
  return l;
}

const std::vector<std::string>& distinct_texts() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    out.reserve(kDistinct);
    for (size_t i = 0; i < kDistinct; ++i) {
      out.push_back("SELECT a, b FROM t WHERE id = $1 AND k = " + std::to_string(i));
    }
    return out;
  }();
  return v;
}

void plan(const std::string& text) {
  static const std::vector<morvalen_core::BsonValue> params = {morvalen_core::BsonValue()};
  static const morvalen_pgplan::ParamTypes types = {std::string("int4")};
  // The SELECT planner is not in yet, so the entry answers Unsupported
  // after parsing and dispatching: the part measured here.
  auto r = morvalen_pgplan::plan_with_session_types(text, lookup(), params, types,
                                                    TimeZoneSetting::utc());
  benchmark::DoNotOptimize(r);
}

void raw_parse(const std::string& text) {
  PgQueryProtobufParseResult r = pg_query_parse_protobuf(text.c_str());
  benchmark::DoNotOptimize(r.parse_tree.data);
  pg_query_free_protobuf_parse_result(r);
}

void BM_EntryHit(benchmark::State& state) {
  const std::string text = kHitText;
  plan(text);
  for (auto _ : state) plan(text);
}

void BM_RawParseHitText(benchmark::State& state) {
  const std::string text = kHitText;
  for (auto _ : state) raw_parse(text);
}

void BM_EntryMiss(benchmark::State& state) {
  const auto& texts = distinct_texts();
  size_t i = 0;
  morvalen_pgplan::parse_cache::clear();
  for (auto _ : state) {
    plan(texts[i]);
    if (++i == texts.size()) i = 0;
  }
}

void BM_RawParseDistinct(benchmark::State& state) {
  const auto& texts = distinct_texts();
  size_t i = 0;
  for (auto _ : state) {
    raw_parse(texts[i]);
    if (++i == texts.size()) i = 0;
  }
}

BENCHMARK(BM_EntryHit)->Iterations(1000000);
BENCHMARK(BM_RawParseHitText)->Iterations(100000);
BENCHMARK(BM_EntryMiss)->Iterations(kDistinct);
BENCHMARK(BM_RawParseDistinct)->Iterations(kDistinct);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "Planning entry over raw libpg_query parse (time per statement):",
      {{"cache hit / raw parse", "BM_EntryHit/iterations:1000000",
        "BM_RawParseHitText/iterations:100000"},
       {"cache miss / raw parse", "BM_EntryMiss/iterations:100000",
        "BM_RawParseDistinct/iterations:100000"}});
}
