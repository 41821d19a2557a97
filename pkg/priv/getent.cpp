/*
 * Asks an external command for an account entry and picks the id text out of its answer. getent
 * passes the database and key to runCombinedOutput, which collects the child's output through a
 * pipe and waits for it to end; only a successful run reaches parseGetentOutput. Errors travel
 * back in the result's second member, so callers test that before using the value.
 */
#include "pkg/priv/getent.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/priv/child_process.hpp"
#include "pkg/priv/executable.hpp"

extern char** environ;

namespace zk::pkg::priv {

Result<std::string> runCombinedOutput(std::string_view program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (path.error) return {{}, path.error};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {{}, Error::fromErrno("start", path.value, errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  // The command sees none of this process's other descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_strings;
  argv_strings.emplace_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.value.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent has to drop its own write end before reading: while it stays open, the pipe never
  // reports end of file and the loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {{}, Error::fromErrno("start", path.value, rc)};
  }

  // The pipe is drained before waitChild, because a child that fills it blocks in write and would
  // never exit.
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (auto failed = waitChild(pid)) return {{}, failed};
  return {std::move(output), std::nullopt};
}

Result<std::string> parseGetentOutput(std::string_view output, std::string_view key) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto colon = output.find(':');
    fields.push_back(output.substr(0, colon));
    if (colon == std::string_view::npos) break;
    output.remove_prefix(colon + 1);
  }
  // For the key "staff", "staff:x:50:\n" splits into four fields, the last just the newline, and
  // gives "50"; "staff:x:50" has three and is not found.
  if (fields.size() > 3 && fields[0] == key) return {std::string(fields[2]), std::nullopt};
  return {{}, Error("not found")};
}

Result<std::string> getent(std::string_view database, std::string_view key) {
  auto output = runCombinedOutput("getent", {std::string(database), std::string(key)});
  if (output.error) return {{}, output.error};
  return parseGetentOutput(output.value, key);
}

}  // namespace zk::pkg::priv
