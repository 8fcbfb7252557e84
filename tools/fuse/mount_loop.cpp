#include "tools/fuse/mount_loop.h"

#include <fuse_lowlevel.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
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
  int error = 0;  // -1 once a worker met a failure of the channel; written before its post
};

struct Worker {
  Loop* loop;
  std::vector<char> buffer;  // one request, as the channel sizes it
  pthread_t thread{};
};

// Takes requests off the channel until the session ends. Cancellation, by which the loop stops
// the workers, can only strike while a worker waits for a request, never inside one.
void* Work(void* data) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* worker = static_cast<Worker*>(data);
  Loop* loop = worker->loop;
  while (!fuse_session_exited(loop->session)) {
    struct fuse_chan* channel = loop->channel;
    struct fuse_buf request {};
    request.mem = worker->buffer.data();
    request.size = worker->buffer.size();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int received = fuse_session_receive_buf(loop->session, &request, &channel);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (received == -EINTR) continue;
    if (received <= 0) {
      // 0: the file system was unmounted and the session has ended.
      if (received < 0) {
        loop->error = -1;
        fuse_session_exit(loop->session);
      }
      break;
    }
    fuse_session_process_buf(loop->session, &request, channel);
  }
  sem_post(&loop->stopped);
  return nullptr;
}

int RunWorkers(struct fuse_session* session) {
  Loop loop{session, fuse_session_next_chan(session, nullptr), {}};
  sem_init(&loop.stopped, 0, 0);
  std::vector<Worker> workers(WorkerCount());
  const std::size_t request_size = fuse_chan_bufsize(loop.channel);
  // Workers leave every signal to this thread: the handlers that fuse_setup installed end the
  // session and this thread's wait.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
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
  for (std::size_t i = 0; i < started; ++i) pthread_cancel(workers[i].thread);
  for (std::size_t i = 0; i < started; ++i) pthread_join(workers[i].thread, nullptr);
  sem_destroy(&loop.stopped);
  fuse_session_reset(session);
  return loop.error;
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
