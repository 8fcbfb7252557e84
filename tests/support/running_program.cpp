/*
 * Runs a program with its standard output on a pipe and its standard error in a file, and collects
 * both with its exit status. Output read while waiting is kept in out_text_, which Finish
 * completes and returns. A pid_ above zero means a program still to be reaped.
 */
#include "support/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testimage {

// Needs at least the program's name in argv.
RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // As small as a pipe gets: a program that prints more than a page beyond what the test has
  // read waits for the test.
  fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
  const std::string err_path = (dir_.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end left open here, reading would not see the end of the output.
  close(pipe_ends[1]);
  out_ = pipe_ends[0];
  if (spawned != 0) {
    // The destructor does not run when the constructor throws.
    close(out_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool RunningProgram::WaitForOutput(const std::string& text) {
  char chunk[4096];
  // Searching everything read so far finds text split between two reads, or read by an earlier
  // call.
  while (out_text_.find(text) == std::string::npos) {
    const ssize_t got = read(out_, chunk, sizeof(chunk));
    if (got <= 0) return false;
    out_text_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

void RunningProgram::Signal(int signal) { kill(pid_, signal); }

ProcessResult RunningProgram::Finish() {
  // Reading must come before waitpid, as a program blocked on a full pipe would not end.
  WaitForOutput(std::string(1, '\0'));  // to the end: the programs print no NUL
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  ProcessResult result;
  // A program ended by signal 2 gives 130, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out_text_;
  std::ifstream err(dir_.path() / "err", std::ios::binary);
  std::stringstream text;
  text << err.rdbuf();
  result.err = text.str();
  return result;
}

}  // namespace testimage
