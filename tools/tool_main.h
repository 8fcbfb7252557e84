#pragma once

// What the three programs share around their own work: the standard descriptors, the words of
// a command line, the kind of file an image may be, reading optional options and reporting
// whatever ends a run.

#include <fmt/core.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "storage/file_device.h"

namespace tools {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file the program opens later takes one of their numbers: progress lines would go into an
// image, and a daemon's /dev/null over an image. The first thing a program does; when
// /dev/null cannot be opened, the program ends with status 1.
void GuardStandardDescriptors();

// What refuses a word of the command line that belongs to no option.
std::string UnexpectedArgument(const std::string& word);

// Parses the command line with `options` and stores it into `vm`. A word that belongs to no
// option is an option error naming it; with --help asked for, help is given all the same.
void StoreCommandLine(int argc, char* argv[], const boost::program_options::options_description& options,
                      boost::program_options::variables_map& vm);

// An image as the tools open it: 512-byte sectors, the count left to the device probe. It must
// be a regular file or a block device: anything else is refused at once.
std::shared_ptr<orvel::FileDevice> OpenImage(const std::string& path, bool read_only);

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
// ended it uncaught: a shell's loop, `set -e` or a supervisor sees what stopped it. Those the
// tools catch whose default dumps core (SIGQUIT, SIGXCPU, SIGXFSZ) end with status 128 + their
// number instead, the status a shell reports for them, leaving no core of a run that did not
// fail.
[[noreturn]] void ExitBySignal(int signal);

}  // namespace tools
