#pragma once
// Reading a whole file by its path or, in a copy of the program started by
// the privilege drop, from the descriptor the privileged parent handed over.

#include <string>
#include <string_view>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

// With ZENTRIK_CONTROLLER_FD_READ set to exactly "true" the content comes
// from the open descriptor `fd` (the path only names it in messages, and the
// descriptor is left open); otherwise the file at `path` is opened. On a
// read failure the bytes read before it come back with the error.
//   "could not open file <path>: <open error>"
//   "read error: file name=<path>, file descriptor=<fd>, error=<read error>"
// Both errors carry the operating-system error as their cause.
Result<std::string> ReadFile(std::string_view path, int fd);

// Whether ReadFile takes files from handed-over descriptors in this process.
bool DescriptorMode();

}  // namespace zk::pkg::priv
