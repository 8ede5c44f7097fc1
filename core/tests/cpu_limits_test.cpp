/*
 * Tests the CPU-limit helpers: quota_cpus turning a quota and period into whole CPUs,
 * cgroup_dir_cpus reading one group directory in either the cpu.max or the
 * cpu.cfs_quota_us/cpu.cfs_period_us format, and cgroup_cpu_limit, which takes a per-process group
 * file and a mount table and returns the lowest limit on the way up to the mount point. The group
 * tests write small fake files into a TempDir and pass those paths in place of the real /proc
 * files. The last test pins one thread to two CPUs and checks that affinity_cpus, default_threads
 * and a Workers pool follow that mask, with any real quota below two CPUs taking precedence.
 */
#include "kelo/cpu_limits.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kelo/workers.hpp"

namespace fs = std::filesystem;
using kelo::core::cgroup_cpu_limit;
using kelo::core::cgroup_dir_cpus;
using kelo::core::quota_cpus;

namespace {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The counter gives each TempDir made in this process its own name, which the per-case loop
    // below needs, and the pid keeps concurrent test processes apart.
    static int made = 0;
    path_ = fs::temp_directory_path() /
            ("kelo_cpu_" + std::to_string(::getpid()) + "_" + std::to_string(made++));
    // Clears anything left under the same name, for example by an earlier run that reused this
    // pid, so each test starts empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Creates any missing parent directories and returns the full path. Writing the same name again
  // replaces the file, which the tests use to swap "self" between calls.
  std::string file(const std::string& relative, const std::string& text) const {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  std::string dir(const std::string& relative) const {
    fs::create_directories(path_ / relative);
    return (path_ / relative).string();
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

}  // namespace

TEST(CpuLimits, QuotaIsRoundedUpToWholeCpus) {
  // Each case is quota, period and expected CPUs, rounded up: 150000/100000 = 1.5 gives 2 and
  // 200001/100000 gives 3. A negative or zero quota, or a zero period, gives 0, which stands for
  // no limit.
  const std::vector<std::tuple<long long, long long, unsigned>> cases = {
      {150000, 100000, 2}, {100000, 100000, 1}, {50000, 100000, 1}, {200000, 100000, 2},
      {200001, 100000, 3}, {-1, 100000, 0},     {0, 100000, 0},     {100000, 0, 0},
  };
  for (const auto& [quota, period, cpus] : cases) {
    EXPECT_EQ(quota_cpus(quota, period), cpus) << quota << " per " << period;
  }
}

TEST(CpuLimits, OneGroupDirectoryInEitherFormat) {
  // Unreadable cpu.max text gives 0, and a quota file without a period file also gives 0.
  const std::vector<std::tuple<std::string, std::string, std::string, unsigned>> cases = {
      // cpu.max, cpu.cfs_quota_us, cpu.cfs_period_us ("" = no such file), CPUs
      {"max 100000\n", "", "", 0},
      {"150000 100000\n", "", "", 2},
      {"250000 100000", "", "", 3},
      {"garbage", "", "", 0},
      {"", "-1\n", "100000\n", 0},
      {"", "150000\n", "100000\n", 2},
      {"", "400000\n", "", 0},
      {"", "", "", 0},
      {"max 100000\n", "150000\n", "100000\n", 0},  // the unified file decides where present
  };
  for (const auto& [max, quota, period, cpus] : cases) {
    // A fresh directory for each case keeps one case's files from being read by the next.
    TempDir tmp;
    if (!max.empty()) tmp.file("cpu.max", max);
    if (!quota.empty()) tmp.file("cpu.cfs_quota_us", quota);
    if (!period.empty()) tmp.file("cpu.cfs_period_us", period);
    EXPECT_EQ(cgroup_dir_cpus(tmp.str()), cpus) << "'" << max << "' '" << quota << "'";
  }
}

TEST(CpuLimits, LowestQuotaFromTheProcessGroupUpToTheMountPoint) {
  TempDir tmp;
  const std::string unified = tmp.dir("unified");
  tmp.file("unified/cpu.max", "800000 100000\n");  // the mount point itself
  tmp.file("unified/team/cpu.max", "300000 100000\n");
  tmp.file("unified/team/job/cpu.max", "max 100000\n");
  // Only the second line is a cgroup2 mount, with hierarchy root "/" mounted at the unified
  // directory. The tmpfs line checks that other filesystem types are skipped.
  const std::string mounts = tmp.file(
      "mountinfo", "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                   "40 31 0:35 / " + unified + " rw,nosuid shared:9 - cgroup2 cgroup2 rw\n");
  // The walk goes job (max, no limit), then team (3), then the mount point (8), and keeps the
  // lowest, which is 3.
  EXPECT_EQ(cgroup_cpu_limit(tmp.file("self", "0::/team/job\n"), mounts), 3u);
  EXPECT_EQ(cgroup_cpu_limit(tmp.file("self", "0::/\n"), mounts), 8u);
  // "/elsewhere" has no directory, so only the mount point's 8 applies.
  EXPECT_EQ(cgroup_cpu_limit(tmp.file("self", "0::/elsewhere\n"), mounts), 8u);
  // A group outside the mounted part of the hierarchy: only the mount point counts.
  EXPECT_EQ(cgroup_cpu_limit(tmp.file("self", "0::/../other/team\n"), mounts), 8u);
  // A missing mount table or a missing group file gives 0, meaning no limit found.
  EXPECT_EQ(cgroup_cpu_limit(tmp.file("self", "0::/team/job\n"), tmp.str() + "/missing"), 0u);
  EXPECT_EQ(cgroup_cpu_limit(tmp.str() + "/missing", mounts), 0u);
}

TEST(CpuLimits, SeparateCpuHierarchyMountedFromAGroup) {
  TempDir tmp;
  // The container's own group is the root of what is mounted; a blank in the mount point is
  // written as \040 in the mount table.
  const std::string cpu = tmp.dir("cpu acct");
  // This quota and period make 1.5 CPUs, so the expected result is 2.
  tmp.file("cpu acct/cpu.cfs_quota_us", "150000\n");
  tmp.file("cpu acct/cpu.cfs_period_us", "100000\n");
  const std::string cpuset = tmp.dir("cpuset");
  // cpuset carries a one-CPU quota, but the expected 2 shows that only the hierarchy mounted with
  // the cpu controller is read.
  tmp.file("cpuset/cpu.cfs_quota_us", "100000\n");
  tmp.file("cpuset/cpu.cfs_period_us", "100000\n");
  const std::string unified = tmp.dir("unified");
  std::string escaped = cpu;
  // The mount table writes a blank as the octal escape \040, so the helper has to unescape it
  // before it can find the "cpu acct" directory.
  escaped.replace(escaped.find(' '), 1, "\\040");
  const std::string mounts = tmp.file(
      "mountinfo",
      "32 31 0:29 /docker/abc " + escaped + " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "33 31 0:30 /docker/abc " + cpuset + " rw,relatime - cgroup cgroup rw,cpuset\n"
      "34 31 0:31 / " + unified + " rw,relatime - cgroup2 cgroup2 rw\n");
  // The cpu,cpuacct group /docker/abc is the root of that mount, so it maps to the mount point
  // directory itself.
  const std::string self = tmp.file(
      "self", "4:memory:/docker/abc\n3:cpuset:/docker/abc\n2:cpu,cpuacct:/docker/abc\n0::/\n");
  EXPECT_EQ(cgroup_cpu_limit(self, mounts), 2u);
}

// Pinning a thread to two CPUs is what `taskset -c 0,1` does to every thread of a process.
TEST(CpuLimits, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // With fewer than two usable CPUs there is no two-CPU mask to pin to.
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "fewer than two CPUs to pin to";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs in the process mask, which need not be CPUs 0 and 1.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  // The variable is cleared while the pinned thread measures and is set again afterwards only if
  // it was set before.
  const char* saved = std::getenv("KELO_NUM_THREADS");
  const std::string keep = saved ? saved : "";
  unsetenv("KELO_NUM_THREADS");
  // Reads the real cgroup files. A quota of exactly 1 is the only value below the mask's 2, so the
  // expected count is 1 for quota 1 and 2 for quota 0 (no limit) or for quota 4.
  const unsigned quota = cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo");
  const unsigned expected = quota > 0 && quota < 2 ? quota : 2;
  unsigned affinity = 0, threads = 0, workers = 0;
  // On Linux, sched_setaffinity with pid 0 changes only the calling thread. Pinning a separate
  // thread leaves this thread's wider mask in place, which the last check relies on.
  std::thread pinned([&] {
    // If pinning fails, all three results stay 0 and the checks below fail.
    if (sched_setaffinity(0, sizeof two, &two) != 0) return;
    affinity = kelo::core::affinity_cpus();
    threads = kelo::core::default_threads();
    workers = kelo::core::Workers(threads).size();
  });
  pinned.join();
  if (saved) setenv("KELO_NUM_THREADS", keep.c_str(), 1);
  EXPECT_EQ(affinity, 2u);
  EXPECT_EQ(threads, expected);
  EXPECT_EQ(workers, expected);
  EXPECT_GE(kelo::core::available_cpus(), expected);  // this thread keeps its wider mask
}
