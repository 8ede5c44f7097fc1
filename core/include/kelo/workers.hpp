// A small fixed set of threads that run the tasks of one parallel loop.
//
// `Workers(n)` starts n - 1 threads; the thread that calls `run` works as worker 0. Tasks are
// handed out one at a time in index order, so a loop of uneven tasks stays balanced; which
// worker runs which task varies from run to run, so a task must only write its own results
// (and the scratch space of the worker id it is given). The threads live until the object is
// destroyed; one `Workers` serves one caller at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::core {

// The number of threads a parallel computation uses by default: the environment variable
// KELO_NUM_THREADS when set (a positive integer; anything else throws std::invalid_argument),
// otherwise the number of CPUs the process may keep busy: those it may run on, lowered to its
// control group's CPU quota (available_cpus() in kelo/cpu_limits.hpp; at least 1).
unsigned default_threads();

class Workers {
 public:
  // Starts up to n - 1 threads (fewer when the system refuses more); n == 0 counts as 1.
  explicit Workers(unsigned n);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Number of workers, the calling thread included.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls task(i, worker) for every i in [0, n_tasks), worker in [0, size()), and returns when
  // all calls have returned. The first exception thrown by a task is rethrown here (tasks not
  // yet started are then skipped).
  void run(std::size_t n_tasks, const std::function<void(std::size_t, unsigned)>& task);

 private:
  void loop(unsigned id);
  void work(unsigned id);

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
  std::size_t n_tasks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;   // threads working on the current loop
  bool open_ = false;   // the current loop still takes threads in
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace kelo::core
