#include "pkg/priv/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zk::pkg::priv {
namespace {

// What the child reports through the error pipe when it cannot go on.
enum class Stage : int { descriptors, setgroups, setgid, setuid, parent_death, load };

struct ChildFailure {
  Stage stage;
  int error;
};

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::descriptors: return "descriptors";
    case Stage::setgroups: return "setgroups";
    case Stage::setgid: return "setgid";
    case Stage::setuid: return "setuid";
    case Stage::parent_death: return "parent-death signal";
    case Stage::load: return "exec";
  }
  return "start";
}

// The rest runs in the forked child of a possibly multi-threaded parent, so
// it uses system calls only: no allocation, no locks.

[[noreturn]] void failInChild(int report_fd, Stage stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Marks every descriptor from `first` upwards close-on-exec.
bool closeOnExecFrom(int first, int max_fd) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  for (int fd = first; fd < max_fd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return false;
  }
  return true;
}

struct PreparedChild {
  const char* path;
  char* const* argv;
  char* const* envp;
  const int* descriptors;
  int descriptor_count;
  int max_fd;
  const Credentials* credentials;
  const gid_t* groups;
  const sigset_t* parent_mask;
  int parent_death_signal;
  pid_t parent;
};

[[noreturn]] void runChild(const PreparedChild& c, int report_fd) {
  // Handlers of the parent must not run here before the program is loaded.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(sig, &reset, nullptr);
    }
  }

  // Move the error pipe and every handed-over descriptor above the numbers
  // they are going to take, so that placing them on 3, 4, ... cannot clobber
  // one that is still to be placed.
  const int above = 3 + c.descriptor_count;
  int moved_report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, above);
  if (moved_report < 0) failInChild(report_fd, Stage::descriptors);
  report_fd = moved_report;
  int moved[64];
  for (int i = 0; i < c.descriptor_count; ++i) {
    moved[i] = ::fcntl(c.descriptors[i], F_DUPFD_CLOEXEC, above);
    if (moved[i] < 0) failInChild(report_fd, Stage::descriptors);
  }
  for (int i = 0; i < c.descriptor_count; ++i) {
    if (::dup2(moved[i], 3 + i) < 0) failInChild(report_fd, Stage::descriptors);  // clears close-on-exec
  }
  // Nothing but 0, 1, 2 and the handed-over descriptors survives loading the program.
  if (!closeOnExecFrom(above, c.max_fd)) failInChild(report_fd, Stage::descriptors);

  if (c.credentials != nullptr) {
    // Raw system calls: this process has one thread, and the C library's
    // wrappers would try to reach the parent's other threads.
    if (::syscall(SYS_setgroups, c.credentials->groups.size(), c.groups) != 0) {
      failInChild(report_fd, Stage::setgroups);
    }
    if (::syscall(SYS_setgid, static_cast<gid_t>(c.credentials->gid)) != 0) failInChild(report_fd, Stage::setgid);
    if (::syscall(SYS_setuid, static_cast<uid_t>(c.credentials->uid)) != 0) failInChild(report_fd, Stage::setuid);
  }

  if (c.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, c.parent_death_signal) != 0) failInChild(report_fd, Stage::parent_death);
    // The parent may have ended before the signal was armed.
    if (::getppid() != c.parent) ::_exit(127);
  }

  ::sigprocmask(SIG_SETMASK, c.parent_mask, nullptr);
  ::execve(c.path, c.argv, c.envp);
  failInChild(report_fd, Stage::load);
}

std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

Error startError(const std::string& path, std::string_view stage, int error) {
  std::string subject = path;
  subject += ": ";
  subject += stage;
  return Error::fromErrno("start", subject, error);
}

}  // namespace

Result<pid_t> startChild(const ChildSpec& child) {
  constexpr int kMaxDescriptors = 64;
  if (child.descriptors.size() > kMaxDescriptors) {
    return {-1, Error("start " + child.path + ": too many descriptors to hand over")};
  }
  // Everything the child needs is built here, before forking.
  std::vector<std::string> argv_strings = child.argv;
  std::vector<std::string> env_strings = child.envp;
  std::vector<char*> argv = nullTerminated(argv_strings);
  std::vector<char*> envp = nullTerminated(env_strings);
  std::vector<gid_t> groups;
  if (child.credentials) groups.assign(child.credentials->groups.begin(), child.credentials->groups.end());
  long open_max = ::sysconf(_SC_OPEN_MAX);
  int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, startError(child.path, "pipe", errno)};

  sigset_t all;
  sigset_t parent_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &parent_mask);

  PreparedChild prepared{child.path.c_str(), argv.data(), envp.data(), child.descriptors.data(),
                         static_cast<int>(child.descriptors.size()), max_fd,
                         child.credentials ? &*child.credentials : nullptr, groups.data(), &parent_mask,
                         child.parent_death_signal, ::getpid()};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    runChild(prepared, report[1]);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, startError(child.path, "fork", fork_error)};
  }

  // The pipe closes without a word when the program was loaded.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return {pid, std::nullopt};

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) return {-1, startError(child.path, "report", EIO)};
  return {-1, startError(child.path, stageName(failure.stage), failure.error)};
}

Status describeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return std::nullopt;
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: ";
    const char* name = ::sigdescr_np(WTERMSIG(wait_status));
    text += name != nullptr ? name : "signal " + std::to_string(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("wait status " + std::to_string(wait_status));
}

Status waitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return Error::fromErrno("wait", "child " + std::to_string(pid), errno);
  }
  return describeWaitStatus(status);
}

}  // namespace zk::pkg::priv
