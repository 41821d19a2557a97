#pragma once
// gzip compression of a whole body at the default level. Each thread keeps
// one compressor and reuses it (deflateReset) for the bodies it compresses:
// setting one up costs a quarter of a megabyte of allocations.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zk::http {

// The most bytes handed to zlib in one step: its counters are 32 bits wide.
inline constexpr std::size_t kGzipStep = std::size_t{1} << 30;

// Compresses `data` of any size, handing it to zlib (and taking its output)
// at most `step` bytes at a time. The same bytes always give the same output.
Result<std::string> gzipCompress(std::string_view data, std::size_t step = kGzipStep);

}  // namespace zk::http
