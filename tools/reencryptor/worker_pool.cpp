/*
 * Workers share one mutex-guarded queue, taking tasks from the front but running them outside the
 * lock, so tasks start in order and may finish in any. Enqueue wakes one worker per task. The
 * destructor wakes them all, and each leaves once the queue is empty.
 */
#include "tools/reencryptor/worker_pool.h"

#include <sched.h>

#include <algorithm>

WorkerPool::WorkerPool(unsigned threads) {
  // 0 counts as 1: workers_ stays empty, which makes Submit run tasks inline.
  if (threads <= 1) return;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or a worker about to sleep could miss the wake-up and join would hang.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::Enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Empty here implies stopping_; otherwise a stopping worker keeps draining, so queued
      // futures still get results.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A packaged task keeps its own exception for its future.
    task();
  }
}

unsigned DefaultThreadCount() {
  // Measured with reencrypt_bench: beyond this the conversion gains nothing.
  constexpr unsigned kMostUseful = 8;
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned available = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                          : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when unknown, which becomes 1; 16 becomes 8.
  return std::clamp(available, 1u, kMostUseful);
}
