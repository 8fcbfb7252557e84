#pragma once

// A real mount by orvel-fuse, unmounted when the object goes away (also when a test fails).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace testimage {

class FuseMount {
 public:
  // Starts `program` with the image, a fresh mount point under `dir` and `arguments`, in the
  // foreground, and waits until the mount stands. ok() tells whether it did.
  FuseMount(const std::string& program, const std::filesystem::path& image, const std::filesystem::path& dir,
            const std::vector<std::string>& arguments);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return mount_point_; }
  // The mount's process, while it runs.
  pid_t pid() const { return pid_; }
  // Sends the signal to the mount's process and waits for it to end, as WaitForEnd.
  int StopWith(int signal);
  // Waits up to five seconds for the mount's process to end; its exit status (128 + the signal
  // that ended it), or -1 when it did not end.
  int WaitForEnd();
  // What the program wrote to standard error so far.
  std::string Errors() const;

  static bool Available();  // /dev/fuse is there

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// A mount that orvel-fuse made in the background (its daemon mode), started by `argv`, a
// command that names `mount_point` and ends once the mount stands or fails; unmounted when the
// object goes away (also when a test fails).
class BackgroundMount {
 public:
  BackgroundMount(const std::vector<std::string>& argv, std::filesystem::path mount_point);
  ~BackgroundMount();
  BackgroundMount(const BackgroundMount&) = delete;
  BackgroundMount& operator=(const BackgroundMount&) = delete;

  bool ok() const;  // the mount stands
  const ProcessResult& started() const { return started_; }  // how the command ended

 private:
  std::filesystem::path mount_point_;
  ProcessResult started_;
};

}  // namespace testimage
