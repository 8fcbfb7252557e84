// orvel-info: prints the free-space allocator state of every quota of an Orvel image.
#include <fmt/core.h>

#include <boost/program_options.hpp>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "items/directory.h"
#include "storage/device_probe.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "storage/transactions_area.h"
#include "tools/tool_main.h"
#include "tools/info/quota_dump.h"

namespace po = boost::program_options;
using namespace orvel;

namespace {

int Run(int argc, char* argv[]) {
  po::options_description options("options", 80, 40);
  options.add_options()
      ("help", "produce help message")
      ("input", po::value<std::string>()->required(), "input file")
      ("type", po::value<std::string>()->default_value("usb")->required(), "file type (usb/mlc/plain)")
      ("otp", po::value<std::string>(), "otp file (for usb/mlc types)")
      ("seeprom", po::value<std::string>(), "seeprom file (for usb type)");
  po::variables_map vm;
  tools::StoreCommandLine(argc, argv, options, vm);
  if (vm.count("help")) {
    std::ostringstream description;
    description << options;
    fmt::print("usage: orvel-info --input <input file> [--type <type>]\n");
    fmt::print("                [--otp <path> [--seeprom <path>]]\n");
    fmt::print("\n");
    fmt::print("{}\n", description.str());
    return 0;
  }
  po::notify(vm);
  const auto otp = tools::OptionalValue(vm, "otp");
  const auto seeprom = tools::OptionalValue(vm, "seeprom");
  const auto type = vm["type"].as<std::string>();
  if (type == "usb") {
    if (!otp) throw po::error("Missing --otp");
    if (!seeprom) throw po::error("Missing --seeprom");
  } else if (type == "mlc") {
    if (!otp) throw po::error("Missing --otp");
  } else if (type != "plain") {
    throw po::error("Invalid input type (valid types: usb/mlc/plain)");
  }

  auto key = LoadKey(type, otp, seeprom);
  auto device = tools::OpenImage(vm["input"].as<std::string>(), true);
  if (auto error = DetectDeviceParameters(device, key)) {
    if (*error == OrvelError::kInvalidVersion) {
      fmt::print(stderr, "Error: Incorrect ORVEL version, possible wrong keys\n");
      return 1;
    }
    throw OrvelException(*error);
  }
  auto volume = ValueOrThrow(OrvelDevice::Open(device, std::move(key)));

  fmt::print("Allocator state:\n");
  {
    auto transactions = ValueOrThrow(volume->GetTransactionsArea(false));
    fmt::print("Transactions [0x{:08x}-0x{:08x}]\n", transactions->FirstBlock(),
               static_cast<uint32_t>(transactions->BlocksCount() << (transactions->Log2BlockSize() - 12)));
  }
  auto root = ValueOrThrow(volume->GetRootDirectory());
  EnteredDirectories entered;
  DumpDirectory(0, root, {}, entered);
  fmt::print("Done!\n");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  tools::GuardStandardDescriptors();
  return tools::RunTool([&] { return Run(argc, argv); });
}
