// SQL value texts beside peers: jsonb parse plus normal text of a 1 MB
// mixed document against nlohmann-json parsing and dumping the same text,
// and float8_text of a million doubles against std::to_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "morvalen_pgplan/geo.h"
#include "morvalen_pgplan/json.h"
#include "ratio_reporter.h"

namespace {

// About 1 MB of records mixing strings (some escaped), integers, decimals
// with exponents, booleans, nulls, nested objects and arrays.
const std::string& mixed_document() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    std::string out = "[";
    int i = 0;
    // The size is tested before each record, so the text ends slightly above 1,048,576 bytes: by
    // the rest of the last record and the closing bracket.
    while (out.size() < (1u << 20)) {
      if (i > 0) out += ",";
      out += R"({"id":)" + std::to_string(i) + R"(,"name":"user \")" +
             std::to_string(rng() % 1000) + R"(\" caf\u00e9","score":)" +
             std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100) +
             R"(e-2,"active":)" + (i % 3 ? "true" : "false") +
             R"(,"tags":["a","bb","ccc",null],"geo":{"lat":)" + std::to_string(rng() % 90) +
             ".123456,\"lon\":-" + std::to_string(rng() % 180) + R"(.5},"zz":1,"b":2})";
      ++i;
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_OursJsonbParseAndText(benchmark::State& state) {
  const std::string& text = mixed_document();
  for (auto _ : state) {
    auto v = morvalen_pgplan::json::parse(text);
    std::string out;
    // A quarter more than the input leaves room for the spaces that jsonb text puts after colons
    // and commas, so the string rarely has to regrow.
    out.reserve(text.size() + text.size() / 4);
    // Dereferencing v relies on the generated text being valid JSON.
    auto ok = morvalen_pgplan::json::write_jsonb(*v, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input bytes, not the output, so the rates of both sides share one base even though
  // their texts differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PeerNlohmannParseAndDump(benchmark::State& state) {
  const std::string& text = mixed_document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    // dump without an argument writes compact text, with no spaces or line breaks.
    std::string out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::vector<double>& doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> out(1000000);
    // A mantissa of 0.5 and an exponent of 3 give 500; the wide exponent range mixes very small
    // and very large numbers. C++ leaves the order of the two draws open, but both benchmarks
    // share this one list.
    for (double& d : out) d = mantissa(rng) * std::pow(10.0, exponent(rng));
    return out;
  }();
  return values;
}

void BM_OursFloat8Text(benchmark::State& state) {
  const auto& values = doubles();
  for (auto _ : state) {
    size_t total = 0;
    // Adding up the lengths makes every text count towards a result that is kept.
    for (double d : values) total += morvalen_pgplan::geo::float8_text(d).size();
    benchmark::DoNotOptimize(total);
  }
}

// The peer writes the same shortest digits into a std::string of its own.
void BM_PeerToChars(benchmark::State& state) {
  const auto& values = doubles();
  for (auto _ : state) {
    size_t total = 0;
    for (double d : values) {
      char buf[32];
      const auto res = std::to_chars(buf, buf + sizeof buf, d);
      // res.ptr marks the end of the digits, as to_chars adds no terminator.
      total += std::string(buf, res.ptr).size();
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_OursJsonbParseAndText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNlohmannParseAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursFloat8Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerToChars)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The run names must match the registered functions; the first string of each entry is only a
  // label.
  return morvalen_bench::run_with_ratios(
      argc, argv, "Ratio of our time to the peer's (lower is better):",
      {{"jsonb parse + normal text vs nlohmann", "BM_OursJsonbParseAndText",
        "BM_PeerNlohmannParseAndDump"},
       {"float8_text vs std::to_chars", "BM_OursFloat8Text", "BM_PeerToChars"}});
}
