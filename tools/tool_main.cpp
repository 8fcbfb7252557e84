#include "tools/tool_main.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace po = boost::program_options;

namespace tools {

void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are all open by now, so the new descriptor takes this one.
    if (::open("/dev/null", O_RDWR) != fd) std::_Exit(1);
  }
}

std::string UnexpectedArgument(const std::string& word) { return "unexpected argument '" + word + "'"; }

void StoreCommandLine(int argc, char* argv[], const po::options_description& options, po::variables_map& vm) {
  const po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).run();
  po::store(parsed, vm);
  if (vm.count("help")) return;
  const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
  if (!stray.empty()) throw po::error(UnexpectedArgument(stray.front()));
}

std::shared_ptr<orvel::FileDevice> OpenImage(const std::string& path, bool read_only) {
  // Looked at before the open too, which has effects of its own on some devices (a tape
  // rewinds, a serial line hangs up); what opens is looked at again.
  auto refuse_other_kinds = [&path](mode_t type) {
    if (type != S_IFREG && type != S_IFBLK)
      throw std::runtime_error(path + " is neither a regular file nor a block device");
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) refuse_other_kinds(st.st_mode & S_IFMT);
  auto device = std::make_shared<orvel::FileDevice>(path, 9, 0, read_only, false);
  refuse_other_kinds(device->FileType());
  return device;
}

void ExitBySignal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int dumps_core : {SIGQUIT, SIGXCPU, SIGXFSZ}) {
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
