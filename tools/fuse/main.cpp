// orvel-fuse: mounts an Orvel image read-only through FUSE.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "storage/device_probe.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "tools/fuse/fuse_callbacks.h"
#include "tools/fuse/mount_loop.h"
#include "tools/tool_main.h"

namespace {

// Filled from the command line by ProcessOption; of a repeated option the last value counts.
struct MountOptions {
  std::optional<std::string> device_file;
  std::optional<std::string> mount_point;  // the second argument that is not an option, passed on to libfuse
  std::optional<std::string> stray;        // the first argument that is not an option beyond those two
  bool user_readahead = false;             // -o max_readahead=N was given, and is passed on
  std::optional<std::string> type;
  std::optional<std::string> otp;
  std::optional<std::string> seeprom;
  bool show_help = false;
};

// libfuse's argument list, released on every way out of main.
struct FuseArgs {
  struct fuse_args args;
  // The list borrows main's argv at first. fuse_opt_parse replaces it with an allocated one, and
  // only that is freed by fuse_opt_free_args.
  FuseArgs(int argc, char* argv[]) : args(FUSE_ARGS_INIT(argc, argv)) {}
  FuseArgs(const FuseArgs&) = delete;
  FuseArgs& operator=(const FuseArgs&) = delete;
  ~FuseArgs() { fuse_opt_free_args(&args); }
};

constexpr int kHelpKey = 0;
constexpr int kReadaheadKey = 1;
constexpr int kTypeKey = 2;
constexpr int kOtpKey = 3;
constexpr int kSeepromKey = 4;

// For a keyed option with a value, libfuse hands over the option's name with the value
// joined to it: "--type usb" comes as "--typeusb".
const struct fuse_opt kOptions[] = {
    FUSE_OPT_KEY("--type %s", kTypeKey),
    FUSE_OPT_KEY("--otp %s", kOtpKey),
    FUSE_OPT_KEY("--seeprom %s", kSeepromKey),
    FUSE_OPT_KEY("-h", kHelpKey),
    FUSE_OPT_KEY("--help", kHelpKey),
    FUSE_OPT_KEY("max_readahead=", kReadaheadKey),
    FUSE_OPT_END,
};

void PrintUsage() {
  std::fputs(
      "usage: orvel-fuse <device_file> <mountpoint> [--type <file type>] [--otp <otp_path> [--seeprom "
      "<seeprom_path>]] [fuse options]\n"
      "\n"
      "options:\n"
      "    --help|-h              print this help message\n"
      "    --type [usb/mlc/plain] type of device\n"
      "    --otp <path>           otp file (for mlc and usb modes)\n"
      "    --seeprom <path>       seeprom file (for usb mode)\n"
      "    -d   -o debug          enable debug output (implies -f)\n"
      "    -o default_permissions check access permission instead the operation system\n"
      "    -o allow_other         allow access to the mount for all users\n"
      "    -f                     foreground operation\n"
      "    -s                     disable multi-threaded operation\n"
      "\n",
      stderr);
}

// Stores the value of a keyed option with a value; "--type=usb" is no such option and goes to
// libfuse, as any option this program does not know.
int StoreValue(std::optional<std::string>& value, const char* arg, const char* name) {
  const char* text = arg + std::strlen(name);
  if (*text == '=') return 1;
  value = text;
  return 0;
}

int ProcessOption(void* data, const char* arg, int key, struct fuse_args*) {
  auto* options = static_cast<MountOptions*>(data);
  switch (key) {
    case FUSE_OPT_KEY_NONOPT:
      if (!options->device_file) {
        options->device_file = arg;
        return 0;
      }
      // The mount point is libfuse's.
      if (!options->mount_point) options->mount_point = arg;
      else if (!options->stray) options->stray = arg;
      return 1;
    case kHelpKey:
      options->show_help = true;
      PrintUsage();
      return 0;
    case kTypeKey:
      return StoreValue(options->type, arg, "--type");
    case kOtpKey:
      return StoreValue(options->otp, arg, "--otp");
    case kSeepromKey:
      return StoreValue(options->seeprom, arg, "--seeprom");
    case kReadaheadKey:
      options->user_readahead = true;
      return 1;
    default:
      return 1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  tools::GuardStandardDescriptors();
  if (argc < 3) {
    PrintUsage();
    return 1;
  }
  FuseArgs fuse_args(argc, argv);
  auto& args = fuse_args.args;
  MountOptions options;
  if (fuse_opt_parse(&args, &options, kOptions, ProcessOption) != 0) {
    std::fputs("failed to parse option\n", stderr);
    return 1;
  }
  if (options.show_help) return 0;
  if (options.stray) {
    std::fprintf(stderr, "Error: %s\n", tools::UnexpectedArgument(*options.stray).c_str());
    return 1;
  }

  const std::string type = options.type.value_or("usb");
  if (type == "usb" || type == "mlc") {
    if (!options.otp) {
      std::fputs("Missing otp file (--otp)\n", stderr);
      return 1;
    }
    if (type == "usb" && !options.seeprom) {
      std::fputs("Missing seeprom file (--seeprom)\n", stderr);
      return 1;
    }
  } else if (type != "plain") {
    std::fputs("Unsupported type (--type=usb/mlc/plain)\n", stderr);
    return 1;
  }
  // A mount over a file would stand with every access failing. A mount point that is not
  // there is left to libfuse to report.
  struct stat mount_point {};
  if (options.mount_point && ::stat(options.mount_point->c_str(), &mount_point) == 0 &&
      !S_ISDIR(mount_point.st_mode)) {
    std::fprintf(stderr, "Error: the mount point %s is not a directory\n", options.mount_point->c_str());
    return 1;
  }

  try {
    auto key = orvel::LoadKey(type, options.otp, options.seeprom);
    // Without a device file the open fails like any other missing file.
    auto device = tools::OpenImage(options.device_file.value_or(""), true);
    if (auto error = orvel::DetectDeviceParameters(device, key)) {
      if (*error == orvel::OrvelError::kInvalidVersion) {
        std::fputs("Error: Incorrect ORVEL version, possible wrong keys\n", stderr);
      } else {
        std::fprintf(stderr, "Error: %s\n", orvel::OrvelErrorMessage(*error));
      }
      return 1;
    }
    auto volume = orvel::OrvelDevice::Open(device, std::move(key));
    if (!volume.has_value()) {
      std::fprintf(stderr, "Error: %s\n", orvel::OrvelErrorMessage(volume.error()));
      return 1;
    }
    g_device = std::move(*volume);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof(operations));
  operations.getattr = FuseGetattr;
  operations.readlink = FuseReadlink;
  operations.open = FuseOpen;
  operations.read = FuseRead;
  operations.release = FuseRelease;
  operations.readdir = FuseReaddir;
  operations.init = FuseInit;
  // The kernel lists a mount under the mount point's absolute path; libfuse itself refuses a
  // mount point that does not resolve.
  MountSession session;
  session.raise_readahead = !options.user_readahead;
  if (char* resolved = options.mount_point ? realpath(options.mount_point->c_str(), nullptr) : nullptr) {
    session.mount_point = resolved;
    std::free(resolved);
  }
  // Read-only unless the user's own options say otherwise, so that the mount table says so
  // and every change is refused as on a read-only file system.
  if (fuse_opt_insert_arg(&args, 1, "-oro") != 0) return 1;
  return RunMount(args.argc, args.argv, operations, &session);
}
