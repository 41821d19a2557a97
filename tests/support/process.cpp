/*
 * Runs child programs for tests with posix_spawn and collects their output through two pipes. The
 * constructor starts the child and keeps the read ends; drain moves whatever has arrived into
 * result_, and both waitForOutput and wait alternate short drains with non-blocking waitpid calls,
 * so a child that writes a lot doesn't block on a full pipe. Whichever of them reaps the child
 * sets ended_, after which its pid must not be signalled or waited for again. Helpers for ports,
 * temporary directories and a minimal environment complete the fixtures.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives status 3 with signal left at 0; death by SIGKILL gives status -1 and signal 9.
void setStatus(ProcessResult& r, int wstatus) {
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -1;
    r.signal = WTERMSIG(wstatus);
  }
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Extra descriptors: copied above the target numbers first, so that no
  // dup2 overwrites a source still to be copied.
  std::vector<int> inherited;
  // F_DUPFD_CLOEXEC picks the lowest free number from 100 up, and the close-on-exec flag keeps
  // these copies themselves out of the started program.
  for (int fd : options.inherited_fds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (copy < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC");
    inherited.push_back(copy);
  }
  // With two descriptors the copies, say 100 and 101, become 3 and 4 in list order; dup2 leaves
  // close-on-exec off on the targets. These actions run after the ones for output and error, whose
  // pipe ends may themselves be numbered 3 or 4.
  for (std::size_t i = 0; i < inherited.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, inherited[i], 3 + static_cast<int>(i));
  }

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.argv0.empty() ? program : options.argv0);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_strings, so that vector has to be complete first: growing it
  // later could move the strings. The same holds for env_strings below.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the copies and both write ends whether or not the spawn worked. A write
  // end left open here would keep the pipes from reaching end of file.
  for (int copy : inherited) ::close(copy);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns its error number instead of setting errno, hence the test on rc.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program);
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// Stopping comes before closing, because stop still drains both pipes and reaps the child.
RunningProcess::~RunningProcess() {
  if (!ended_) stop();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to timeout_ms for either pipe, then empties each ready one. The read ends are
// non-blocking, so the inner loop ends at end of file or as soon as nothing more is there.
void RunningProcess::drain(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts as ready too, since the last output may still be in the pipe once its writers
    // are gone.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    for (;;) {
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) break;
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Searches everything captured since the start, so text that appeared before the call matches too.
bool RunningProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    drain(20);
    if (result_.out.find(text) != std::string::npos) return true;
    int wstatus = 0;
    if (!ended_ && ::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      ended_ = true;
      setStatus(result_, wstatus);
    }
    // The text may have been written just before the exit, after the drain above, so one more
    // drain precedes the verdict.
    if (ended_) {
      drain(50);
      return result_.out.find(text) != std::string::npos;
    }
  }
  return false;
}

ProcessResult RunningProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!ended_) {
    drain(20);
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      ended_ = true;
      setStatus(result_, wstatus);
      break;
    }
    // Checked after waitpid, so a child that has just ended is reported with its own status and
    // not as timed out.
    if (Clock::now() >= deadline) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      ended_ = true;
      setStatus(result_, wstatus);
      break;
    }
  }
  // Picks up output still in the pipes after the exit. The number of rounds is fixed because a
  // descendant of the child may hold a write end open, and end of file would then not come.
  for (int i = 0; i < 5; ++i) drain(10);
  return result_;
}

ProcessResult RunningProcess::stop() {
  if (!ended_) {
    ::kill(pid_, SIGTERM);
    // If SIGTERM has no effect within five seconds, wait sends SIGKILL. The caller then sees
    // signal 9 but no time-out flag.
    auto r = wait(std::chrono::seconds(5));
    r.timed_out = false;
    return r;
  }
  return result_;
}

std::string RunningProcess::output() {
  drain(0);
  return result_.out;
}

std::string RunningProcess::errors() {
  drain(0);
  return result_.err;
}

ProcessResult run(const std::string& program, const ProcessOptions& options) {
  RunningProcess p(program, options);
  return p.wait(options.timeout);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port at bind; getsockname then tells which one.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zk-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  // `relative` must not begin with a slash: joining an absolute path would discard path_.
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void TempDir::mkdir(const std::string& relative) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

std::map<std::string, std::string> cleanEnvironment() {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // A sanitizer run can send every child's reports to files of its choice.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

}  // namespace zk::test
