#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zk::http {

// The start of an open file of `size` bytes, as much as the content sniffer
// looks at (fewer if the file ends sooner); nullopt when reading fails.
std::optional<std::string> readFileStart(int fd, std::uint64_t size);

}  // namespace zk::http
