// orvel-reencryptor: converts an Orvel image from one type and key to another.
#include <fmt/core.h>
#include <sys/stat.h>

#include <boost/program_options.hpp>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "items/directory.h"
#include "storage/device_probe.h"
#include "storage/file_device.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "tools/tool_main.h"
#include "tools/reencryptor/interruption.h"
#include "tools/reencryptor/progress_line.h"
#include "tools/reencryptor/reencryptor_blocks_device.h"
#include "tools/reencryptor/volume_walk.h"
#include "tools/reencryptor/worker_pool.h"

namespace po = boost::program_options;
using namespace orvel;

namespace {

bool ValidType(const std::string& type) { return type == "usb" || type == "mlc" || type == "plain"; }

// Whether `output` names the file `input` names, through another path or a link.
bool SameFile(const std::string& input, const std::string& output) {
  std::error_code error;
  return std::filesystem::equivalent(input, output, error) && !error;
}

// Without a key an image's size is read from its file's length, so a copy that ends at its
// last block in use would be a smaller device, and every block IV derived from it would change.
// The length the image claims is believed only as far as the input goes.
uint64_t ConvertedLength(const FileDevice& input) {
  return std::min(uint64_t{input.SectorsCount()} << input.Log2SectorSize(), input.FileLength());
}

// Only a regular file grows to that length, and none is ever cut shorter. Any other output (a
// block device, a special file) must hold it already: it is refused before anything is written.
void CheckOutputLength(const std::string& path, const FileDevice& output, uint64_t length) {
  if (output.FileType() != S_IFREG && output.FileLength() < length)
    throw std::runtime_error(fmt::format("the output {} holds {} bytes, fewer than the {} bytes of the image", path,
                                         output.FileLength(), length));
}
void ExtendToLength(const std::string& path, const FileDevice& output, uint64_t length) {
  if (output.FileType() == S_IFREG && output.FileLength() < length) std::filesystem::resize_file(path, length);
}

// An output file that this run created goes again unless the conversion reaches its end: a
// half-written image must not pass for a converted one. A file that was there before stays.
class CreatedOutput {
 public:
  explicit CreatedOutput(std::optional<std::string> path) : path_(std::move(path)) {}
  ~CreatedOutput() {
    std::error_code ignored;
    if (path_) std::filesystem::remove(*path_, ignored);
  }
  CreatedOutput(const CreatedOutput&) = delete;
  CreatedOutput& operator=(const CreatedOutput&) = delete;
  void Keep() { path_.reset(); }

 private:
  std::optional<std::string> path_;
};

// The blocks an in-place copy could not read, with the file each belongs to where the walk knows it.
void ReportUnread(const std::vector<uint32_t>& blocks, const ReencryptorBlocksDevice& device) {
  for (const uint32_t block : blocks) {
    const std::string* owner = device.OwnerOf(block);
    fmt::print(stderr, "Error: block 0x{:08x} could not be read and was left unconverted{}\n", block,
               owner ? " (" + *owner + ")" : "");
  }
}

int Run(int argc, char* argv[]) {
  po::options_description options("options", 80, 40);
  options.add_options()
      ("help", "produce help message")
      ("input", po::value<std::string>()->required(), "input file")
      ("input-type", po::value<std::string>()->default_value("usb")->required(), "input file type (usb/mlc/plain)")
      ("input-otp", po::value<std::string>(), "input otp file (for usb/mlc types)")
      ("input-seeprom", po::value<std::string>(), "input seeprom file (for usb type)")
      ("output", po::value<std::string>(), "output file (default: reencrypt the input file)")
      ("output-type", po::value<std::string>(), "output file type (default: same as input)")
      ("output-otp", po::value<std::string>(), "output otp file (for usb/mlc types)")
      ("output-seeprom", po::value<std::string>(), "output seeprom file (for usb type)");
  po::variables_map vm;
  tools::StoreCommandLine(argc, argv, options, vm);
  if (vm.count("help")) {
    std::ostringstream description;
    description << options;
    fmt::print("usage: orvel-reencryptor --input <input file> [--output <output file>]\n");
    fmt::print("                       [--input-type <type>] [--input-otp <path> [--input-seeprom <path>]]\n");
    fmt::print("                       [--output-type <type>] [--output-otp <path> [--output-seeprom <path>]]\n");
    fmt::print("\n");
    fmt::print("{}\n", description.str());
    return 0;
  }
  po::notify(vm);

  const std::string input = vm["input"].as<std::string>();
  const auto output = tools::OptionalValue(vm, "output");
  const auto input_otp = tools::OptionalValue(vm, "input-otp"), input_seeprom = tools::OptionalValue(vm, "input-seeprom");
  const auto output_otp = tools::OptionalValue(vm, "output-otp"), output_seeprom = tools::OptionalValue(vm, "output-seeprom");
  const std::string input_type = vm["input-type"].as<std::string>();
  const std::string output_type = tools::OptionalValue(vm, "output-type").value_or(input_type);
  if (!ValidType(input_type)) throw po::error("Invalid input type (valid types: usb/mlc/plain)");
  if (!ValidType(output_type)) throw po::error("Invalid output type (valid types: usb/mlc/plain)");
  if (input_type != "plain" && !input_otp) throw po::error("Missing --input-otp");
  if (output_type != "plain" && !output_otp) throw po::error("Missing --output-otp");
  if (input_type == "usb" && !input_seeprom) throw po::error("Missing --input-seeprom");
  if (output_type == "usb" && !output_seeprom) throw po::error("Missing --output-seeprom");
  // Writing a copy over its own source would destroy it while it is read.
  if (output && SameFile(input, *output))
    throw po::error("--output names the input file; leave --output out to reencrypt in place");

  auto input_key = LoadKey(input_type, input_otp, input_seeprom);
  auto output_key = LoadKey(output_type, output_otp, output_seeprom);
  // Not before: a key file read from a pipe may wait for its writer, and a signal must end that
  // wait. Nothing is opened for writing before this.
  CatchInterruptions();

  auto input_device = tools::OpenImage(input, output.has_value());
  if (auto error = DetectDeviceParameters(input_device, input_key)) {
    if (*error == OrvelError::kInvalidVersion) {
      fmt::print(stderr, "Error: Incorrect ORVEL version, possible wrong keys\n");
      return 1;
    }
    throw OrvelException(*error);
  }
  std::shared_ptr<FileDevice> output_file;
  if (output)
    output_file = std::make_shared<FileDevice>(*output, input_device->Log2SectorSize(), input_device->SectorsCount(),
                                               false, true);
  CreatedOutput created(output_file && output_file->Created() ? output : std::nullopt);
  const uint64_t converted_length = ConvertedLength(*input_device);
  if (output) CheckOutputLength(*output, *output_file, converted_length);
  const std::shared_ptr<FileDevice> output_device = output ? output_file : input_device;

  WorkerPool pool(DefaultThreadCount());
  ProgressLine progress;
  auto input_blocks = std::make_shared<ReencryptorBlocksDevice>(input_device, input_key);
  VolumeWalk walk(*input_blocks, std::make_shared<BlocksDevice>(input_device, input_key), pool, progress);
  {
    auto volume = ValueOrThrow(OrvelDevice::Open(input_blocks));
    walk.ExploreTransactionsAreas(*volume);
    auto root = ValueOrThrow(volume->GetRootDirectory());
    walk.ExploreDirectory(root, {}, false);
  }
  progress.End();
  ThrowIfInterrupted();

  // In place, a volume that was not read whole is left as it is: converting only part of it
  // would leave the rest unreadable under either key.
  if (!output && walk.failures() > 0) {
    fmt::print(stderr, "Error: {} structures could not be read; the image was not changed\n", walk.failures());
    return 1;
  }
  input_blocks->CheckRecordsDisjoint();

  // In place the image opens whole under one key before the first write and after the last
  // only: once writing has begun, the conversion goes to its end.
  if (!output) {
    FinishDespiteInterruptions();
    progress.MakeOptional();
  }
  auto output_blocks = std::make_shared<ReencryptorBlocksDevice>(output_device, output_key);
  uint64_t written = 0;
  std::vector<uint32_t> unread;  // in place, blocks left as they were
  std::optional<std::string> failure, sync_failure;
  try {
    // Write-back starts behind the copy, so that the sync at the end has little left to wait for.
    input_blocks->Reencrypt(
        output_blocks, pool, progress, written,
        [&](uint64_t offset, uint64_t length) { output_device->StartWriteBack(offset, length); },
        output ? nullptr : &unread);
    if (output) ExtendToLength(*output, *output_file, converted_length);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A file the run created goes unless the conversion is whole; what the others hold is made
  // durable before anything is said of it.
  const bool created_file = output && output_file->Created();
  if (!failure || !created_file) {
    try {
      output_device->Sync();
    } catch (const std::exception& e) {
      sync_failure = e.what();
    }
  }
  if (failure || sync_failure) {
    // The report must not be lost to a progress line that cannot be written.
    progress.MakeOptional();
    progress.End();
    ReportUnread(unread, *input_blocks);
    for (const auto& text : {failure, sync_failure}) {
      if (text) fmt::print(stderr, "Error: {}\n", *text);
    }
    if (created_file) return 1;
    const char* state = sync_failure ? "may be" : "is";
    const std::string how_far = fmt::format("{} of {} blocks were written{}", written, input_blocks->records().size(),
                                            sync_failure ? ", and not all may be on the disk" : "");
    if (!output) {
      fmt::print(stderr, "Error: the image {} partly converted: {}\n", state, how_far);
    } else {
      fmt::print(stderr, "Error: the output file {} {} incomplete: {}\n", *output, state, how_far);
    }
    return 1;
  }
  created.Keep();
  progress.End();
  if (!unread.empty()) {
    ReportUnread(unread, *input_blocks);
    fmt::print(stderr, "Error: the image is converted but for {} blocks that could not be read\n", unread.size());
    return 1;
  }
  if (walk.failures() > 0) {
    fmt::print(stderr, "Error: {} structures could not be read and are missing from the output\n", walk.failures());
    return 1;
  }
  progress.Print("Done!\n");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  tools::GuardStandardDescriptors();
  const int status = tools::RunTool([&] { return Run(argc, argv); });
  // Every destructor has run: an output file the run created is gone, the workers are joined.
  if (const int signal = FirstSignal()) tools::ExitBySignal(signal);
  return status;
}
