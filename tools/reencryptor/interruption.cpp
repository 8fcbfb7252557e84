#include "tools/reencryptor/interruption.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The first signal that came (0 before any), with kFinishing set once the run may no longer
// stop. One word, so that the handler and the run agree on which came first. A signal handler
// reaches nothing but static storage; a lock-free atomic is safe to use there.
constexpr int kFinishing = 1 << 16;
std::atomic<int> run_state{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A signal's name as the shell's `kill -l` gives it, such as "SIGQUIT" or "SIGRTMIN+3", built
// in place without allocating, so that the handler can say it.
class SignalName {
 public:
  explicit SignalName(int signal) {
    Append("SIG");
    const int first_real_time = SIGRTMIN, last_real_time = SIGRTMAX;
    if (signal >= first_real_time && signal <= last_real_time) {
      // The lower half counts up from SIGRTMIN, the upper half down from SIGRTMAX.
      if (signal - first_real_time <= (last_real_time - first_real_time) / 2) {
        Append("RTMIN");
        AppendOffset('+', signal - first_real_time);
      } else {
        Append("RTMAX");
        AppendOffset('-', last_real_time - signal);
      }
    } else if (const char* abbreviation = sigabbrev_np(signal)) {
      Append(abbreviation);
    } else {
      AppendNumber(signal);
    }
  }
  std::string_view text() const { return {text_, length_}; }

 private:
  void Append(std::string_view part) {
    const std::size_t length = std::min(part.size(), sizeof(text_) - length_);
    std::memcpy(text_ + length_, part.data(), length);
    length_ += length;
  }
  void AppendNumber(int number) {
    char digits[12];
    std::size_t count = 0;
    do {
      digits[sizeof(digits) - ++count] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0 && count < sizeof(digits));
    Append({digits + sizeof(digits) - count, count});
  }
  void AppendOffset(char sign, int offset) {
    if (offset == 0) return;
    Append({&sign, 1});
    AppendNumber(offset);
  }

  char text_[16];
  std::size_t length_ = 0;
};

constexpr std::string_view kFinishingWhy =
    ": finishing the conversion first, since an image converted in part opens under neither key\n";

// Written from the handler with one write, the only output safe there: handlers running at
// once on several threads do not mix their lines.
void SayFinishing(int signal) {
  const SignalName name(signal);
  char line[32 + kFinishingWhy.size()];
  std::size_t length = 0;
  for (std::string_view part : {std::string_view("Got "), name.text(), kFinishingWhy}) {
    std::memcpy(line + length, part.data(), part.size());
    length += part.size();
  }
  if (::write(STDERR_FILENO, line, length) < 0) return;
}

void NoteSignal(int signal) {
  const int saved_errno = errno;
  int state = 0;
  // Only the first signal is kept, whether the run may still stop or not.
  while ((state & ~kFinishing) == 0 && !run_state.compare_exchange_weak(state, state | signal)) {
  }
  if (state & kFinishing) SayFinishing(signal);
  errno = saved_errno;
}

}  // namespace

void CatchInterruptions() {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // Transfers under way go on; the state is looked at between them.
  action.sa_flags = SA_RESTART;
  auto catch_signal = [&action](int signal) {
    // One that the caller has the tool ignore (nohup, a script's background job, a file size
    // limit meant to fail writes) stays ignored.
    struct sigaction started {};
    if (sigaction(signal, nullptr, &started) == 0 && started.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
  };
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                     SIGXFSZ, SIGPOLL, SIGPWR, SIGSTKFLT})
    catch_signal(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) catch_signal(signal);
  // A reader of the progress lines that goes away makes a later line fail as a write error,
  // which is reported (or, once an in-place conversion writes, ends the progress lines only);
  // the signal would end the run without a word.
  signal(SIGPIPE, SIG_IGN);
}

void FinishDespiteInterruptions() {
  int state = 0;
  if (!run_state.compare_exchange_strong(state, kFinishing)) throw Interrupted(state);
}

int InterruptingSignal() {
  const int state = run_state.load();
  return (state & kFinishing) ? 0 : state;
}

int FirstSignal() { return run_state.load() & ~kFinishing; }

Interrupted::Interrupted(int signal)
    : std::runtime_error("Interrupted by " + std::string(SignalName(signal).text())) {}

void ThrowIfInterrupted() {
  if (const int signal = InterruptingSignal()) throw Interrupted(signal);
}
