// orvel-fuse: mounts an Orvel image read-only through FUSE.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "storage/device_probe.h"
#include "storage/file_device.h"
#include "storage/key_file.h"
#include "storage/orvel_device.h"
#include "tools/fuse/fuse_callbacks.h"
#include "tools/fuse/mount_loop.h"

namespace {

// Filled by libfuse's option parser, which allocates the strings.
struct MountOptions {
  // Null until the first non-option argument arrives; ProcessOption tells the image from the mount
  // point by this.
  char* device_file = nullptr;
  std::string mount_point;     // the second argument that is not an option, passed on to libfuse
  bool user_readahead = false;  // -o max_readahead=N was given, and is passed on
  // This and the two paths below stay null when the option is not given; main tests them for that
  // before it loads the key.
  char* type = nullptr;
  char* otp = nullptr;
  char* seeprom = nullptr;
  int show_help = 0;

  // Declaring the deleted copy constructor suppresses the implicit default one, so it is asked for
  // here.
  MountOptions() = default;
  // A copy would hold the same pointers, and the two destructors would free each string twice.
  MountOptions(const MountOptions&) = delete;
  MountOptions& operator=(const MountOptions&) = delete;
  ~MountOptions() {
    // Strings that were never set are null, which free ignores.
    for (char* text : {device_file, type, otp, seeprom}) std::free(text);
  }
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

// Keys of our own must not be negative: libfuse keeps negative values for its special keys, such
// as FUSE_OPT_KEY_NONOPT.
constexpr int kHelpKey = 0;
constexpr int kReadaheadKey = 1;

// The parser stores the value of a "%s" entry at its offset and drops the option from the list,
// without calling ProcessOption. The FUSE_OPT_KEY entries have no field and go to ProcessOption
// with their key.
const struct fuse_opt kOptions[] = {
    {"--type %s", offsetof(MountOptions, type), 0},
    {"--otp %s", offsetof(MountOptions, otp), 0},
    {"--seeprom %s", offsetof(MountOptions, seeprom), 0},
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

// Returning 0 takes the argument out of the list and 1 keeps it for libfuse. From "orvel-fuse
// disk.img /mnt -f", disk.img is stored and removed, so libfuse gets "orvel-fuse /mnt -f".
int ProcessOption(void* data, const char* arg, int key, struct fuse_args*) {
  auto* options = static_cast<MountOptions*>(data);
  if (key == FUSE_OPT_KEY_NONOPT) {
    if (options->device_file) {
      // The mount point and what follows are libfuse's.
      if (options->mount_point.empty()) options->mount_point = arg;
      return 1;
    }
    // Copied with strdup because the destructor releases it with free, like the parser's strings.
    options->device_file = strdup(arg);
    return 0;
  }
  if (key == kHelpKey) {
    options->show_help = 1;
    PrintUsage();
    return 0;
  }
  if (key == kReadaheadKey) options->user_readahead = true;
  // Options that match no entry of kOptions, such as -f or -o allow_other, also end here and pass
  // through to libfuse.
  return 1;
}

// Keeps an absent option apart from a given one; building a std::string from a null pointer is
// undefined.
std::optional<std::string> Optional(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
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
  // Comes before the checks below, so that help needs no key files.
  if (options.show_help) return 0;

  // Without --type the image counts as usb, which needs both key files; mlc needs only the otp
  // file and plain neither.
  const std::string type = options.type ? options.type : "usb";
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

  // The volume is opened before libfuse mounts anything, so a failure here ends the program with
  // no mount left behind.
  try {
    auto key = orvel::LoadKey(type, Optional(options.otp), Optional(options.seeprom));
    // Without a device file the open fails like any other missing file.
    auto device = std::make_shared<orvel::FileDevice>(options.device_file ? options.device_file : "", 9, 0, true,
                                                      false);
    if (auto error = orvel::DetectDeviceParameters(device, key)) {
      if (*error == orvel::OrvelError::kInvalidVersion) {
        std::fputs("Error: Incorrect ORVEL version, possible wrong keys\n", stderr);
      } else {
        std::fprintf(stderr, "Error: %s\n", orvel::OrvelErrorMessage(*error));
      }
      return 1;
    }
    // The key is moved from here, so this has to stay its last use, after the detection above.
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
  // Operations left null are ones the mount does not implement. No handler that writes, creates or
  // deletes is set, which keeps the mount read-only.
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
  // Resolved before RunMount: libfuse changes to the root directory when it goes to the
  // background, and a relative path would then lead elsewhere. With a null buffer realpath
  // allocates the result, hence the free.
  if (char* resolved = realpath(options.mount_point.c_str(), nullptr)) {
    session.mount_point = resolved;
    std::free(resolved);
  }
  // The argument list now holds only what libfuse is to see. The session is a local that outlives
  // the loop; files still open in it are released when main returns, while g_device still holds
  // the volume.
  return RunMount(args.argc, args.argv, operations, &session);
}
