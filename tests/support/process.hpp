#pragma once
// Starts a program with chosen arguments and environment, captures its
// standard output and error, and waits for it with a time limit.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zk::test {

struct ProcessResult {
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env;    // the whole environment
  std::string argv0;                         // program name shown to it; the path when empty
  std::chrono::milliseconds timeout{20000};
  std::vector<int> inherited_fds;            // open descriptors the child gets as 3, 4, ... in this order
};

// Runs to completion (killed at the time limit).
ProcessResult run(const std::string& program, const ProcessOptions& options);

// A program left running, e.g. a server; stopped (SIGTERM, then SIGKILL) when destroyed.
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const ProcessOptions& options);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output contains `text`; false on time-out or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end on its own.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Stops it and returns what it wrote.
  ProcessResult stop();
  std::string output();  // standard output so far
  std::string errors();  // standard error so far

 private:
  void drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
  bool ended_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A fresh empty directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory, creating parent directories.
  void write(const std::string& relative, const std::string& content) const;
  void mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

// The environment with PATH only, so tests never see the developer's settings.
std::map<std::string, std::string> cleanEnvironment();

}  // namespace zk::test
