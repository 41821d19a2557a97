#pragma once
// Finding the programs the library starts: its own program, again, under
// another account, and the outside account lookup command.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

// The arguments the process was started with, its name first (read from
// /proc/self/cmdline, so it needs no help from the program's entry point).
Result<std::vector<std::string>> processArguments();

// The file that starting `name` runs: a name holding '/' is a path as it is
// (relative ones against the current directory); any other name is looked up
// in the directories of `search_path` (PATH's form) for an executable file.
// Relative directories of the search path, including the empty one, are
// passed over: a privileged process must not run whatever lies in the
// directory it happens to be in.
Result<std::string> lookPath(std::string_view name, std::string_view search_path);

// lookPath with the process's PATH, or the system's default path when unset.
Result<std::string> lookPath(std::string_view name);

}  // namespace zk::pkg::priv
