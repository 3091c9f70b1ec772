/*
 * Checks how CPU quota text becomes a whole number of CPUs, and what range the usable thread count
 * stays in. Quota over period is rounded up, so 150000 over 100000 gives 2, while an unlimited
 * quota, malformed text or a zero period gives no value.
 */
#include "morvalen_core/cpus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

namespace morvalen_core {
namespace {

TEST(CpusTest, QuotasRoundUpToWholeCpus) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  const Case cpu_max[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"100000", std::nullopt}, {"x 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"", std::nullopt},
  };
  for (const Case& c : cpu_max) {
    EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << c.text;
  }
  EXPECT_EQ(cpus_of_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus_of_cfs("400000\n", "100000\n"), 4u);
  EXPECT_EQ(cpus_of_cfs("1000", "100000"), 1u);
  EXPECT_EQ(cpus_of_cfs("many", "100000"), std::nullopt);
}

TEST(CpusTest, UsableThreadsAreBetweenOneAndTheMachines) {
  const unsigned n = usable_threads();
  EXPECT_GE(n, 1u);
  // hardware_concurrency may return 0 when the count is unknown, so the bound is at least 1.
  EXPECT_LE(n, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(usable_threads(), n);
}

}  // namespace
}  // namespace morvalen_core
