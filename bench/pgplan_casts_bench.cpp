// Casts from text: cast_text_to of 1,000,000 texts each to int4, numeric and
// timestamptz (Europe/Berlin), beside std::from_chars reading the same int4
// texts. Prints the ratio of ours over from_chars for int4.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "morvalen_pgplan/cast.h"
#include "ratio_reporter.h"

namespace {

// texts holds three lists of a million strings, and run_cast sends one whole list through
// cast_text_to per timed iteration. The kind number selects the list and has to agree with the
// type name passed beside it: 0 for int4, 1 for numeric, 2 for timestamptz. Numeric and
// timestamptz are timed without a peer, so only int4 appears in the ratios.
constexpr size_t kTexts = 1000000;

std::vector<std::string> make_texts(int kind) {
  std::mt19937_64 rng(11);
  // A default-built distribution runs from 0 to the int32 maximum, so these texts carry no minus
  // sign.
  std::uniform_int_distribution<int32_t> i32;
  std::uniform_int_distribution<int64_t> cents(-100000000, 100000000);
  std::uniform_int_distribution<int64_t> seconds(0, 60LL * 365 * 86400);
  std::vector<std::string> out;
  out.reserve(kTexts);
  for (size_t i = 0; i < kTexts; ++i) {
    if (kind == 0) {
      out.push_back(std::to_string(i32(rng)));
    } else if (kind == 1) {
      const int64_t c = cents(rng);
      // Adding 100 and cutting the first digit pads the cents to two places: 1205 gives "12", then
      // 105 cut to "05", so "12.05". abs is needed because % keeps the sign of a negative number.
      std::string t =
          std::to_string(c / 100) + "." + std::to_string(100 + std::abs(c % 100)).substr(1);
      out.push_back(std::move(t));
    } else {
      const int64_t s = seconds(rng);
      const int64_t day = s / 86400;
      // A plain calendar walk is enough for benchmark inputs.
      const int y = 1990 + static_cast<int>(day / 365), m = 1 + static_cast<int>(day % 12),
                d = 1 + static_cast<int>(day % 28);
      char buf[64];
      // Days stop at 28, so the date exists in every month, and the remainder by 999983 fits six
      // digits. For s = 90061 the text is "1990-02-02 01:01:01.090061".
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, m, d,
                    static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60),
                    static_cast<int>(s % 60), static_cast<int>(s % 999983));
      out.push_back(buf);
    }
  }
  return out;
}

const std::vector<std::string>& texts(int kind) {
  // All three lists are built on the first call, whichever kind is asked for; callers make that
  // call before their timed loop.
  static const std::vector<std::string> v[3] = {make_texts(0), make_texts(1), make_texts(2)};
  return v[kind];
}

void run_cast(benchmark::State& state, int kind, const char* type) {
  const auto& v = texts(kind);
  // The timestamp texts carry no offset, so the zone decides which instant they mean. It is parsed
  // once, outside the timing.
  const auto zone = *morvalen_pgplan::TimeZoneSetting::parse("Europe/Berlin");
  for (auto _ : state) {
    for (const std::string& t : v) {
      auto r = morvalen_pgplan::cast_text_to(t, type, zone);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

void BM_OursInt4(benchmark::State& s) { run_cast(s, 0, "int4"); }
void BM_OursNumeric(benchmark::State& s) { run_cast(s, 1, "numeric"); }
void BM_OursTimestamptz(benchmark::State& s) { run_cast(s, 2, "timestamptz"); }

void BM_FromCharsInt4(benchmark::State& state) {
  const auto& v = texts(0);
  for (auto _ : state) {
    for (const std::string& t : v) {
      int32_t out = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTexts));
}

BENCHMARK(BM_OursInt4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCharsInt4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursNumeric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTimestamptz)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return morvalen_bench::run_with_ratios(
      argc, argv, "cast_text_to / std::from_chars",
      {{"int4 of 1,000,000 texts", "BM_OursInt4", "BM_FromCharsInt4"}});
}
