#pragma once

// What the information and re-encryption tools share around their own work: reading optional
// options and reporting whatever ends a run.

#include <fmt/core.h>

#include <boost/program_options.hpp>
#include <cstdio>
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

}  // namespace tools
