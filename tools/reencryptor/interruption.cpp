#include "tools/reencryptor/interruption.h"

#include <atomic>
#include <csignal>
#include <string>

namespace {

// A signal handler reaches nothing but static storage; a lock-free atomic is safe to set there.
std::atomic<int> interrupting_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void NoteSignal(int signal) { interrupting_signal.store(signal); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

void CatchInterruptions() {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // Transfers under way go on; the flag is looked at between them.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A reader of the progress lines that goes away makes the next line fail as a write error,
  // which is reported and, in place, says how far the copy got; the signal would end the run
  // in the middle of the copy without a word.
  signal(SIGPIPE, SIG_IGN);
}

int InterruptingSignal() { return interrupting_signal.load(); }

Interrupted::Interrupted(int signal) : std::runtime_error(std::string("Interrupted by ") + SignalName(signal)) {}

void ThrowIfInterrupted() {
  if (const int signal = InterruptingSignal()) throw Interrupted(signal);
}
