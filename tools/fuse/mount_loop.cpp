#include "tools/fuse/mount_loop.h"

#include <fuse_lowlevel.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <vector>

namespace {

// Reading a request is CPU work of up to 128 KiB; a few workers beyond the cores keep every
// core busy while others plan their reads under the library lock or wait on the kernel.
unsigned WorkerCount() {
  cpu_set_t cores;
  const int available = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
  return static_cast<unsigned>(std::clamp(available + 4, 4, 64));
}

struct Loop {
  struct fuse_session* session;
  struct fuse_chan* channel;
  sem_t stopped;  // posted by each worker that stops
  std::atomic<int> error{0};  // -1 once a worker met a failure of the channel
};

struct Worker {
  Loop* loop;
  std::vector<char> buffer;  // one request, as the channel sizes it
  pthread_t thread{};
  std::atomic<bool> stopped{false};
};

// Sent to a worker to end its wait for a request once the session has ended: its handler does
// nothing, but the wait returns, and the worker sees the end.
int WakeSignal() { return SIGRTMIN; }
void Wake(int) {}

// Takes requests off the channel until the session ends.
void* Work(void* data) {
  auto* worker = static_cast<Worker*>(data);
  Loop* loop = worker->loop;
  while (!fuse_session_exited(loop->session)) {
    struct fuse_chan* channel = loop->channel;
    struct fuse_buf request {};
    request.mem = worker->buffer.data();
    request.size = worker->buffer.size();
    const int received = fuse_session_receive_buf(loop->session, &request, &channel);
    if (received == -EINTR) continue;
    if (received <= 0) {
      // 0: the file system was unmounted and the session has ended. A connection that the
      // kernel ended itself ends the session too, and is no failure: a lazy unmount completes
      // that way once the last open file closes.
      if (received < 0) {
        if (received != -ECONNABORTED) loop->error = -1;
        fuse_session_exit(loop->session);
      }
      break;
    }
    fuse_session_process_buf(loop->session, &request, channel);
  }
  worker->stopped = true;
  sem_post(&loop->stopped);
  return nullptr;
}

int RunWorkers(struct fuse_session* session) {
  Loop loop{session, fuse_session_next_chan(session, nullptr), {}};
  sem_init(&loop.stopped, 0, 0);
  std::vector<Worker> workers(WorkerCount());
  const std::size_t request_size = fuse_chan_bufsize(loop.channel);
  struct sigaction wake {};
  wake.sa_handler = Wake;  // without SA_RESTART: the wait for a request is interrupted
  sigemptyset(&wake.sa_mask);
  sigaction(WakeSignal(), &wake, nullptr);
  // Workers leave every other signal to this thread: the handlers that fuse_setup installed
  // end the session and this thread's wait. Their mask is set whole, so that the wake signal
  // reaches them even when the mount was started with it blocked.
  sigset_t blocked, old;
  sigfillset(&blocked);
  sigdelset(&blocked, WakeSignal());
  pthread_sigmask(SIG_SETMASK, &blocked, &old);
  std::size_t started = 0;
  for (auto& worker : workers) {
    worker.loop = &loop;
    worker.buffer.resize(request_size);
    if (pthread_create(&worker.thread, nullptr, Work, &worker) != 0) break;
    ++started;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started == 0) loop.error = -1;
  while (started > 0 && !fuse_session_exited(session)) sem_wait(&loop.stopped);
  // Workers still waiting for a request are woken until each has seen the end; a wake that
  // comes just before a worker starts waiting is sent again.
  for (bool waiting = true; waiting;) {
    waiting = false;
    for (std::size_t i = 0; i < started; ++i) {
      if (workers[i].stopped) continue;
      waiting = true;
      pthread_kill(workers[i].thread, WakeSignal());
    }
    if (waiting) {
      struct timespec until {};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 10'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      sem_timedwait(&loop.stopped, &until);
    }
  }
  for (std::size_t i = 0; i < started; ++i) pthread_join(workers[i].thread, nullptr);
  sem_destroy(&loop.stopped);
  fuse_session_reset(session);
  return loop.error.load();
}

}  // namespace

int RunMount(int argc, char* argv[], const struct fuse_operations& operations, void* user_data) {
  char* mount_point = nullptr;
  int multithreaded = 0;
  struct fuse* fuse = fuse_setup(argc, argv, &operations, sizeof(operations), &mount_point, &multithreaded, user_data);
  if (!fuse) return 1;
  const int result = multithreaded ? RunWorkers(fuse_get_session(fuse)) : fuse_loop(fuse);
  fuse_teardown(fuse, mount_point);
  return result == -1 ? 1 : 0;
}
