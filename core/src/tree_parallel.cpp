#include "kelo/tree_parallel.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace kelo::core::tree {

namespace {

struct Kept {
  std::mutex mu;
  pid_t pid = 0;  // the process whose threads the pools hold
  std::vector<std::unique_ptr<Workers>> idle;
};

// Never destroyed: idle threads wait until the process ends.
Kept& kept() {
  static Kept* k = new Kept();
  return *k;
}

// After a fork the pools' threads are not in this process: they are forgotten, not joined.
void forget_other_process(Kept& k) {
  const pid_t pid = getpid();
  if (k.pid == pid) return;
  for (auto& pool : k.idle) static_cast<void>(pool.release());
  k.idle.clear();
  k.pid = pid;
}

}  // namespace

std::unique_ptr<Workers> take_workers(unsigned threads) {
  Kept& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    forget_other_process(k);
    for (auto it = k.idle.begin(); it != k.idle.end(); ++it) {
      if ((*it)->size() == threads) {
        std::unique_ptr<Workers> pool = std::move(*it);
        k.idle.erase(it);
        return pool;
      }
    }
  }
  return std::make_unique<Workers>(threads);
}

void keep_workers(std::unique_ptr<Workers> workers) {
  if (!workers) return;
  Kept& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    forget_other_process(k);
    bool have = false;
    for (const auto& pool : k.idle) have = have || pool->size() == workers->size();
    if (!have) {
      k.idle.push_back(std::move(workers));
      return;
    }
  }
  // `workers` ends here, outside the lock: its threads are joined.
}

}  // namespace kelo::core::tree
