// The worker pool of one tree's growth: loops over columns, row chunks and row sets run on it
// when the work is large enough to pay for handing it out. Every task writes only its own
// results, so any thread count grows the same tree.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kelo/workers.hpp"

namespace kelo::core::tree {

// Pools of worker threads outlive the trees that use them: starting and joining threads costs
// more than growing a tree of a few thousand rows (far more on a busy machine, where a thread
// must first be scheduled to exit). `take_workers` hands out a kept pool of that many threads
// that no one is using, or starts one; `keep_workers` keeps it for the next tree (one idle
// pool per thread count; others end).
std::unique_ptr<Workers> take_workers(unsigned threads);
void keep_workers(std::unique_ptr<Workers> workers);

class Parallel {
 public:
  // threads == 0: default_threads().
  explicit Parallel(unsigned threads) : threads_(threads > 0 ? threads : default_threads()) {}
  ~Parallel() { keep_workers(std::move(workers_)); }
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  // Upper bound of the worker index a task receives.
  unsigned threads() const { return threads_; }

  // Whether run(n_tasks, work, ...) hands the tasks to the worker threads.
  bool spreads(std::size_t n_tasks, std::size_t work) const {
    return threads_ > 1 && n_tasks > 1 && work >= kParallelWork * threads_;
  }

  // Calls task(i, worker) for i in [0, n_tasks), on the worker threads when `work` (rows times
  // columns, roughly) gives every thread enough to pay for waking it, else in order on the
  // calling thread (worker 0). So a small tree never waits on threads it does not need, and
  // more threads never make a loop slower than one would.
  template <class Task>
  void run(std::size_t n_tasks, std::size_t work, const Task& task) {
    if (!spreads(n_tasks, work)) {
      for (std::size_t i = 0; i < n_tasks; ++i) task(i, 0u);
      return;
    }
    if (!workers_) workers_ = take_workers(threads_);
    workers_->run(n_tasks, [&](std::size_t i, unsigned w) { task(i, w); });
  }

 private:
  // Work per thread (rows times columns) below which a loop runs on one thread.
  static constexpr std::size_t kParallelWork = std::size_t{1} << 16;
  unsigned threads_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace kelo::core::tree
