// Runs the registered benchmarks and then prints, for each pair, the ratio
// of one benchmark's time per iteration to another's (ours over a peer's).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace morvalen_bench {

struct RatioPair {
  std::string label;
  std::string ours;  // benchmark names as reported, e.g. "BM_OursDecode/1"
  std::string peer;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios(const char* title, const std::vector<RatioPair>& pairs) const {
    std::printf("\n%s\n", title);
    for (const auto& p : pairs) {
      auto ours = times_.find(p.ours);
      auto peer = times_.find(p.peer);
      if (ours == times_.end() || peer == times_.end()) continue;
      std::printf("  %-36s %7.2fx\n", p.label.c_str(), ours->second / peer->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The whole of a benchmark program's main.
inline int run_with_ratios(int argc, char** argv, const char* title,
                           const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(title, pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace morvalen_bench
