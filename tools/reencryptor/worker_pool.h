#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Threads that run the tasks handed to them in the order given; each task's result (or its
// exception) comes back through the future Submit returns. With one thread there are no
// workers: a task runs on the caller's thread as it is submitted.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Waits for the tasks already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <typename Task>
  auto Submit(Task task) -> std::future<decltype(task())> {
    auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = packaged->get_future();
    if (workers_.empty()) {
      (*packaged)();
    } else {
      Enqueue([packaged] { (*packaged)(); });
    }
    return result;
  }

  unsigned threads() const { return workers_.empty() ? 1 : static_cast<unsigned>(workers_.size()); }

 private:
  void Enqueue(std::function<void()> task);
  void Work();

  std::mutex mutex_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The processors this process may run on (its affinity mask, so that `taskset` narrows it),
// capped where more threads stop making a conversion faster.
unsigned DefaultThreadCount();
