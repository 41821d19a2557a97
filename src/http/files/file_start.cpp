/*
 * Reads with pread at explicit offsets, so the descriptor's own position does not move, and
 * retries reads interrupted by a signal.
 */
#include "http/files/file_start.hpp"

#include <unistd.h>

#include <cerrno>

#include "http/codec/content_sniff.hpp"

namespace zk::http {

std::optional<std::string> readFileStart(int fd, std::uint64_t size) {
  std::string buf(size < kSniffLength ? size : kSniffLength, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero filling left when the file ended early.
  buf.resize(got);
  return buf;
}

}  // namespace zk::http
