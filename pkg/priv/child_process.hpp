#pragma once
// Starting a program as a child process under other credentials, with chosen
// descriptors handed over, and waiting for it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
};

struct ChildSpec {
  std::string path;               // the program file to load
  std::vector<std::string> argv;  // its arguments, its name first
  std::vector<std::string> envp;  // its whole environment, "NAME=value" each
  // Open descriptors of the caller that become 3, 4, ... in the child, in
  // order. Descriptors 0, 1 and 2 are the caller's; no other is inherited.
  std::vector<int> descriptors;
  // Applied in the child before the program is loaded: supplementary
  // groups, then group id, then user id. Absent: the caller's own.
  std::optional<Credentials> credentials;
  // Sent to the child when the thread that started it ends (0: none), so
  // that the child never outlives its parent. Armed after the credentials
  // are applied, since changing them clears it.
  int parent_death_signal = 0;
};

// The child's process id once the program has been loaded, or why starting
// failed (fork, descriptors, credentials or loading the program).
Result<pid_t> startChild(const ChildSpec& child);

// Waits for the child to end and reaps it. No error for exit status 0;
// otherwise "exit status N" or "signal: <name>".
Status waitChild(pid_t pid);

// The error text of a wait status: "exit status 1", "signal: Terminated".
Status describeWaitStatus(int wait_status);

}  // namespace zk::pkg::priv
