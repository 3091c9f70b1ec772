// How many threads this process can keep running at once: the CPUs its
// affinity mask allows, fewer when its control group's CPU quota grants
// fewer. Code that spins instead of sleeping sizes itself by it, so that a
// server given two CPUs of a large machine spins as on a two-CPU machine.
#pragma once

#include <optional>
#include <string_view>

namespace morvalen_core {

// Read once per process; at least 1.
unsigned usable_threads();

// Whether waiting by spinning (polling a socket, watching a held lock) can
// pay: the waiter then runs beside the thread it waits for instead of
// taking its turn, which needs at least four usable threads.
bool spin_waits_pay();

// The whole CPUs a quota grants, rounded up: from cgroup v2's cpu.max
// text ("max 100000" or "QUOTA PERIOD"), or from cgroup v1's quota and
// period texts (a quota of -1 is none). None when there is no quota or the
// text does not parse.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);
std::optional<unsigned> cpus_of_cfs(std::string_view quota_us, std::string_view period_us);

}  // namespace morvalen_core
