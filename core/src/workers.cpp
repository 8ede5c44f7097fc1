#include "kelo/workers.hpp"

#include "kelo/cpu_limits.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelo::core {

unsigned default_threads() {
  if (const char* text = std::getenv("KELO_NUM_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 1024) {
      throw std::invalid_argument("KELO_NUM_THREADS must be a whole number from 1 to 1024, not '" +
                                  std::string(text) + "'");
    }
    return static_cast<unsigned>(v);
  }
  return available_cpus();
}

Workers::Workers(unsigned n) {
  for (unsigned id = 1; id < n; ++id) {
    try {
      threads_.emplace_back([this, id] { loop(id); });
    } catch (const std::system_error&) {
      break;  // run with the threads there are
    }
  }
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::work(unsigned id) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_tasks_) return;
    try {
      (*task_)(i, id);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!error_) error_ = std::current_exception();
      next_.store(n_tasks_, std::memory_order_relaxed);
    }
  }
}

void Workers::loop(unsigned id) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      // A thread that wakes after the caller has taken the last task sits that loop out.
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stop_ || (open_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      ++busy_;
    }
    work(id);
    std::lock_guard<std::mutex> lock(mu_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void Workers::run(std::size_t n_tasks, const std::function<void(std::size_t, unsigned)>& task) {
  if (n_tasks == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task_ = &task;
    n_tasks_ = n_tasks;
    next_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    open_ = true;
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::exception_ptr error;
  {
    // Every task has been handed out: wait for the threads still running one, not for those
    // that have not woken yet (on a busy machine that can take a time slice or more).
    std::unique_lock<std::mutex> lock(mu_);
    open_ = false;
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    error = error_;
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kelo::core
