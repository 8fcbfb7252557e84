#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace testimage {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A signal leaves no exit code, so it is mapped as shells do: SIGKILL, number 9, gives 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Starts argv[0] with the arguments, without a shell, with no standard input and its standard
// error into `err_path`; `output` sets up its standard output.
template <typename Output>
pid_t Spawn(const std::vector<std::string>& argv, const std::string& err_path, Output output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  output(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Every signal at its default and none blocked, whatever the test runner was started with: a
  // program keeps the signals it finds ignored, and the tests send them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

ProcessResult RunProgram(const std::vector<std::string>& argv) {
  TempDir dir;
  const std::string out_path = (dir.path() / "out").string(), err_path = (dir.path() / "err").string();
  const pid_t pid = Spawn(argv, err_path, [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  });
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  result.status = ExitStatus(status);
  result.out = Slurp(out_path);
  result.err = Slurp(err_path);
  return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // As small as a pipe gets: a program that prints more than a page beyond what the test has
  // read waits for the test.
  fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
  out_ = pipe_ends[0];
  try {
    pid_ = Spawn(argv, (dir_.path() / "err").string(), [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_adddup2(actions, pipe_ends[1], 1);
    });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so both ends are closed here.
    close(pipe_ends[1]);
    close(out_);
    throw;
  }
  // While this copy of the write end stayed open, read would not report the end of output after
  // the child exits.
  close(pipe_ends[1]);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool RunningProgram::WaitForOutput(const std::string& text) {
  if (out_ < 0) return false;
  char chunk[4096];
  // Searching the whole text so far lets a match span two reads and finds text read earlier.
  while (out_text_.find(text) == std::string::npos) {
    const ssize_t got = read(out_, chunk, sizeof(chunk));
    if (got <= 0) return false;
    out_text_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool RunningProgram::WaitForError(const std::string& text) {
  const std::string err_path = (dir_.path() / "err").string();
  for (;;) {
    // Whether it has ended is asked first, so that what it wrote before is read after.
    siginfo_t ended{};
    const bool running = pid_ > 0 && waitid(P_PID, pid_, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
    if (Slurp(err_path).find(text) != std::string::npos) return true;
    if (!running) return false;
    usleep(1000);
  }
}

void RunningProgram::Signal(int signal) { kill(pid_, signal); }

void RunningProgram::CloseOutput() {
  close(out_);
  out_ = -1;
}

ProcessResult RunningProgram::Finish() {
  // Draining comes before waitpid, since a child blocked on the full pipe would not exit.
  WaitForOutput(std::string(1, '\0'));  // to the end: the programs print no NUL
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  ProcessResult result;
  result.status = ExitStatus(status);
  result.out = out_text_;
  result.err = Slurp((dir_.path() / "err").string());
  return result;
}

ProcessResult RunShell(const std::string& command) { return RunProgram({"/bin/sh", "-c", command}); }

ProcessResult RunShellAtOnce(const std::vector<std::string>& commands) {
  // A shell without job control lists no jobs, so each one's process id is kept to wait for.
  std::string script, waits = "status=0";
  // Command i runs in the background with its id in p<i>; a failing wait sets status to 1 but the
  // later waits still run.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    script += "{ " + commands[i] + "; } & p" + std::to_string(i) + "=$!\n";
    waits += "; wait $p" + std::to_string(i) + " || status=1";
  }
  return RunShell(script + waits + "; exit $status");
}

// Each single quote closes the quoted part, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace testimage
