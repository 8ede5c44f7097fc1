/*
 * Tests the Workers pool and default_threads. run(n, f) must call f(i, w) exactly once for each
 * index below n, with a worker index w below size(). An exception thrown by a task must reach the
 * caller, and the pool must stay usable afterwards. default_threads reads KELO_NUM_THREADS and
 * throws std::invalid_argument for values it rejects.
 */
#include "kelo/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

using kelo::core::Workers;

TEST(Workers, RunEveryTaskOnceAndPassOnTheFirstError) {
  Workers workers(4);
  ASSERT_GE(workers.size(), 1u);
  // The case n = 0 checks an empty run, and the same pool serves every size in turn.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {  // reused
    std::vector<std::atomic<int>> runs(n);
    std::atomic<bool> bad_worker{false};
    workers.run(n, [&](std::size_t i, unsigned w) {
      runs[i].fetch_add(1);
      // Tasks run concurrently, so a worker index out of range is flagged through an atomic.
      if (w >= workers.size()) bad_worker = true;
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_FALSE(bad_worker);
  }
  EXPECT_THROW(workers.run(100,
                           [](std::size_t i, unsigned) {
                             if (i == 37) throw std::runtime_error("task 37");
                           }),
               std::runtime_error);
  std::atomic<int> after{0};
  workers.run(50, [&](std::size_t, unsigned) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 50);  // still usable after an error
}

TEST(Workers, ThreadCountFromTheEnvironment) {
  const char* saved = std::getenv("KELO_NUM_THREADS");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  unsetenv("KELO_NUM_THREADS");
  EXPECT_GE(kelo::core::default_threads(), 1u);
  setenv("KELO_NUM_THREADS", "3", 1);
  EXPECT_EQ(kelo::core::default_threads(), 3u);
  for (const char* bad : {"0", "-2", "two", "4x", "", "100000"}) {
    setenv("KELO_NUM_THREADS", bad, 1);
    EXPECT_THROW(kelo::core::default_threads(), std::invalid_argument) << "'" << bad << "'";
  }
  if (saved) {
    setenv("KELO_NUM_THREADS", keep.c_str(), 1);
  } else {
    unsetenv("KELO_NUM_THREADS");
  }
}

TEST(Workers, ManyShortLoopsRunEachTaskOnce) {
  // Loops shorter than the time a thread takes to wake: a thread that wakes late sits the loop
  // out or takes tasks of the loop that is running, never of one that has returned.
  Workers workers(4);
  std::vector<int> runs(3);
  for (int loop = 0; loop < 3000; ++loop) {
    // n cycles through 1, 2 and 3, so every slot from n on must stay 0; a stale task from an
    // earlier loop would raise it.
    const std::size_t n = 1 + static_cast<std::size_t>(loop % 3);
    std::fill(runs.begin(), runs.end(), 0);
    workers.run(n, [&](std::size_t i, unsigned) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(runs[i], i < n ? 1 : 0) << "loop " << loop << ", task " << i;
    }
  }
}
