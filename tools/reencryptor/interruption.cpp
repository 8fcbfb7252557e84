#include "tools/reencryptor/interruption.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// 0 while the run may stop, the signal that asked it to, or kFinishing once it may not. One
// word, so that the handler and the run agree on which came first. A signal handler reaches
// nothing but static storage; a lock-free atomic is safe to use there.
constexpr int kFinishing = -1;
std::atomic<int> run_state{0};
static_assert(std::atomic<int>::is_always_lock_free);

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

constexpr std::string_view kFinishingWhy =
    ": finishing the conversion first, since an image converted in part opens under neither key\n";

// Written from the handler with one write, the only output safe there: handlers running at
// once on several threads do not mix their lines.
void SayFinishing(int signal) {
  char line[32 + kFinishingWhy.size()];
  std::size_t length = 0;
  for (std::string_view part : {std::string_view("Got "), std::string_view(SignalName(signal)), kFinishingWhy}) {
    std::memcpy(line + length, part.data(), part.size());
    length += part.size();
  }
  if (::write(STDERR_FILENO, line, length) < 0) return;
}

void NoteSignal(int signal) {
  int state = 0;
  if (run_state.compare_exchange_strong(state, signal) || state != kFinishing) return;
  const int saved_errno = errno;
  SayFinishing(signal);
  errno = saved_errno;
}

}  // namespace

void CatchInterruptions() {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // Transfers under way go on; the state is looked at between them.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A reader of the progress lines that goes away makes a later line fail as a write error,
  // which is reported (or, once an in-place conversion writes, ends the progress lines only);
  // the signal would end the run without a word.
  signal(SIGPIPE, SIG_IGN);
}

void FinishDespiteInterruptions() {
  int state = 0;
  if (!run_state.compare_exchange_strong(state, kFinishing) && state > 0) throw Interrupted(state);
}

int InterruptingSignal() {
  const int state = run_state.load();
  return state > 0 ? state : 0;
}

Interrupted::Interrupted(int signal) : std::runtime_error(std::string("Interrupted by ") + SignalName(signal)) {}

void ThrowIfInterrupted() {
  if (const int signal = InterruptingSignal()) throw Interrupted(signal);
}
