// How many CPUs this process may keep busy: the CPUs it may run on (its affinity mask), lowered
// to the CPU quota of its control group where one is set. A container limited to two CPUs on a
// large host, or a process started under `taskset`, sees its own share, not the host's count.
#pragma once

#include <string>

namespace kelo::core {

// A quota of `quota` microseconds of CPU time per `period` as a whole number of CPUs, rounded
// up (150000 per 100000 is 2); 0 when either is not positive (no quota).
unsigned quota_cpus(long long quota, long long period);

// The CPU quota that one control-group directory sets, as a number of CPUs: from cpu.max
// ("max 100000" or "150000 100000") where the directory has one, otherwise from
// cpu.cfs_quota_us and cpu.cfs_period_us. 0 when it sets none or the files cannot be read.
unsigned cgroup_dir_cpus(const std::string& dir);

// The lowest CPU quota (in CPUs) set on the path from the process's own control group up to the
// root of each CPU hierarchy. `cgroup_file` lists the process's groups (the format of
// /proc/self/cgroup), `mountinfo_file` the mounts (the format of /proc/self/mountinfo).
// 0 when no quota is set or the files cannot be read.
unsigned cgroup_cpu_limit(const std::string& cgroup_file, const std::string& mountinfo_file);

// The number of CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinity_cpus();

// The CPUs the process may keep busy: affinity_cpus() (or the hardware thread count when the
// mask cannot be read), lowered to this process's control-group quota; at least 1.
unsigned available_cpus();

}  // namespace kelo::core
