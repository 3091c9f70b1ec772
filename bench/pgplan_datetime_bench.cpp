// Timestamps shown in a named zone: our render_timestamptz beside glibc's
// localtime_r + strftime over the same 1,000,000 instants (1970 to 2100,
// whole seconds) in America/New_York. Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/tzsetting.h"
#include "ratio_reporter.h"

namespace {

// Both benchmarks draw on one list of instants, built on first use, and turn each instant into a
// std::string of its own. The summed text lengths are shown as a counter and keep the results in
// use.
constexpr size_t kInstants = 1'000'000;
constexpr const char* kZone = "America/New_York";

const std::vector<int64_t>& instant_seconds() {
  static const std::vector<int64_t> v = [] {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> secs(0, 4'102'444'800);  // up to 2100-01-01
    std::vector<int64_t> out(kInstants);
    for (auto& s : out) s = secs(rng);
    return out;
  }();
  return v;
}

void BM_OursRenderTimestamptz(benchmark::State& state) {
  const auto zone = morvalen_pgplan::TimeZoneSetting::parse(kZone).value();
  const auto& instants = instant_seconds();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int64_t s : instants) {
      // Seconds become microseconds; the largest, 4,102,444,800, gives about 4.1e15, well within
      // int64.
      std::string text = morvalen_pgplan::render_timestamptz(s * 1'000'000, zone);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  // The sum runs over all iterations, so it grows with their number.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OursRenderTimestamptz)->Unit(benchmark::kMillisecond);

void BM_GlibcLocaltimeStrftime(benchmark::State& state) {
  // This changes the zone for the whole process and must come before tzset, since localtime_r is
  // not required to read TZ itself.
  setenv("TZ", kZone, 1);
  tzset();
  const auto& instants = instant_seconds();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int64_t s : instants) {
      time_t t = static_cast<time_t>(s);
      struct tm tm;
      localtime_r(&t, &tm);
      char buf[64];
      // The text takes 24 characters, and strftime returns that length without the terminator.
      // Instant 0 gives "1969-12-31 19:00:00-0500".
      size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S%z", &tm);
      std::string text(buf, n);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GlibcLocaltimeStrftime)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "render_timestamptz over glibc localtime_r + strftime (ours / peer):",
      {{"1M instants in America/New_York", "BM_OursRenderTimestamptz",
        "BM_GlibcLocaltimeStrftime"}});
}
