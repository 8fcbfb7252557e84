#include "support/fuse_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace testimage {

namespace {

bool IsMountPoint(const std::filesystem::path& path) {
  struct stat self {}, parent {};
  if (stat(path.c_str(), &self) != 0 || stat(path.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// A true answer also reaps the child, so its pid must not be waited for or signalled afterwards.
bool Exited(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool FuseMount::Available() { return access("/dev/fuse", R_OK | W_OK) == 0; }

FuseMount::FuseMount(const std::string& program, const std::filesystem::path& image, const std::filesystem::path& dir,
                     const std::vector<std::string>& arguments)
    : mount_point_(dir / "mnt"), log_(dir / "fuse.log") {
  std::filesystem::create_directories(mount_point_);
  std::vector<std::string> argv{program, image.string(), mount_point_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("-f");
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until the spawn.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // 200 rounds of 50 ms give the mount about ten seconds; a child that ends sooner stops the wait.
  for (int i = 0; i < 200 && !mounted_; ++i) {
    if (Exited(pid_)) {
      pid_ = -1;
      return;
    }
    mounted_ = IsMountPoint(mount_point_);
    if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

FuseMount::~FuseMount() {
  // -z detaches the mount even while it is in use, so open files do not hold it in place.
  if (IsMountPoint(mount_point_)) RunProgram({"fusermount", "-u", "-z", mount_point_.string()});
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      if (Exited(pid_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int FuseMount::StopWith(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return WaitForEnd();
}

int FuseMount::WaitForEnd() {
  if (pid_ <= 0) return -1;
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string FuseMount::Errors() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

BackgroundMount::BackgroundMount(const std::vector<std::string>& argv, std::filesystem::path mount_point)
    : mount_point_(std::move(mount_point)) {
  std::filesystem::create_directories(mount_point_);
  started_ = RunProgram(argv);
}

// Even a mount whose root cannot be read any more is unmounted.
BackgroundMount::~BackgroundMount() { RunProgram({"fusermount", "-u", "-z", mount_point_.string()}); }

bool BackgroundMount::ok() const { return IsMountPoint(mount_point_); }

}  // namespace testimage
