#pragma once

// What the information and re-encryption tools share around their own work: reading optional
// options and reporting whatever ends a run.

#include <fmt/core.h>

#include <boost/program_options.hpp>
#include <exception>
#include <optional>
#include <string>

namespace tools {

inline std::optional<std::string> OptionalValue(const boost::program_options::variables_map& vm, const char* name) {
  return vm.count(name) ? std::optional<std::string>(vm[name].as<std::string>()) : std::nullopt;
}

// Runs a tool's body: an option error is reported with the hint to --help, any other
// exception with its message; both end the run with status 1.
template <typename Body>
int RunTool(Body&& body) {
  try {
    return body();
  } catch (const boost::program_options::error& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    fmt::print(stderr, "Use --help to display program options\n");
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
  }
  return 1;
}

}  // namespace tools
