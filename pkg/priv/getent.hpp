#pragma once
// The outside account lookup: `getent <database> <key>`, for accounts held
// in account sources other than the local files (directory services).

#include <string>
#include <string_view>
#include <vector>

#include "pkg/priv/error.hpp"

namespace zk::pkg::priv {

// Runs `program` (found on PATH) directly, never through a shell, with
// `args`, standard input on the null device and standard output and error
// captured together in the order written. An error when it cannot be started
// or does not end with exit status 0; the output only on success.
Result<std::string> runCombinedOutput(std::string_view program, const std::vector<std::string>& args);

// The id field of getent's answer: the whole output split at every ':'
// (neither trimmed nor split into lines); the third field when there are more
// than three and the first is `key`, else the error "not found".
Result<std::string> parseGetentOutput(std::string_view output, std::string_view key);

// `getent database key`, answered with the id text of the entry.
Result<std::string> getent(std::string_view database, std::string_view key);

}  // namespace zk::pkg::priv
