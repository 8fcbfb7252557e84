#pragma once

// What the information and re-encryption tools share around their own work: reading optional
// options and reporting whatever ends a run.

#include <fmt/core.h>

#include <signal.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace tools {

inline std::optional<std::string> OptionalValue(const boost::program_options::variables_map& vm, const char* name) {
  return vm.count(name) ? std::optional<std::string>(vm[name].as<std::string>()) : std::nullopt;
}

// Runs a tool's body: an option error is reported with the hint to --help, any other
// exception with its message; both end the run with status 1. Standard error may be gone as
// well (a reader that went away): the report is then lost, and the status still says it.
template <typename Body>
int RunTool(Body&& body) {
  try {
    return body();
  } catch (const boost::program_options::error& e) {
    std::fputs(fmt::format("Error: {}\nUse --help to display program options\n", e.what()).c_str(), stderr);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Error: {}\n", e.what()).c_str(), stderr);
  }
  return 1;
}

// Ends a run that a signal interrupted, once its messages are out, as the signal would have
// ended it uncaught: a shell's loop, `set -e` or a supervisor sees what stopped it. A signal
// whose default dumps core ends with status 128 + its number instead, the status a shell
// reports for it, leaving no core of a run that did not fail.
[[noreturn]] inline void ExitBySignal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int dumps_core : {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ}) {
    if (signal == dumps_core) std::exit(128 + signal);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // not reached: the signal, unblocked, ends the process before raise returns
}

}  // namespace tools
