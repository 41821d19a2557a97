#pragma once
// Secure random bytes drawn from OpenSSL's generator in blocks. Each thread
// keeps one block of fresh bytes and hands them out in order, so that a
// small draw costs a copy instead of a call into the generator (which locks,
// checks for a fork and reseeds as needed on every call). A byte is handed
// out at most once: its copy in the block is wiped as it leaves, and after a
// fork every block left from before it is dropped unused, so a parent and a
// child never share bytes.

#include <cstddef>
#include <span>

#include "common/error.hpp"

namespace zk::middleware {

// Bytes fetched from the generator at a time, per thread. Draws larger than
// this go to the generator directly.
inline constexpr std::size_t kRandomBlockSize = 4096;

// Fills `out` with fresh random bytes; an error (and `out` wiped) when the
// generator fails.
Status fillSecureRandom(std::span<unsigned char> out);

}  // namespace zk::middleware
