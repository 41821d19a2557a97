/*
 * Reads a file to its end into a string, from a descriptor that is either opened here or supplied
 * by the caller. DescriptorMode consults the environment on each ReadFile call and decides which;
 * after that both ways share one read loop and one form of read error.
 */
#include "pkg/priv/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/log/log.hpp"
#include "pkg/priv/marker.hpp"

namespace zk::pkg::priv {
namespace {

// Closes a descriptor this reader opened on every way out.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

 private:
  int fd_;
};

}  // namespace

bool DescriptorMode() {
  const char* value = std::getenv(kFdReadMarker);
  return value != nullptr && std::strcmp(value, kFdReadMarkerOn) == 0;
}

Result<std::string> ReadFile(std::string_view path, int fd) {
  const std::string name(path);
  log::DebugSync("Opening file: %s", name);

  int source = fd;
  // Filled only in path mode, so its destructor closes the file opened here on each return and
  // leaves the caller's descriptor alone.
  std::optional<OwnedDescriptor> opened;
  if (DescriptorMode()) {
    log::DebugSync("opening file %s from FD:%d", name, fd);
  } else {
    source = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
      Error cause = Error::fromErrno("open", name, errno);
      std::string message = log::formatMessage("could not open file %s: %v", name, cause);
      return {{}, Error(std::move(message), std::move(cause))};
    }
    opened.emplace(source);
  }

  Result<std::string> result;
  char buf[16384];
  for (;;) {
    // Reading starts at the current offset and nothing rewinds it, so a second call on the same
    // handed-over regular file returns an empty string.
    ssize_t n = ::read(source, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error cause = Error::fromErrno("read", name, errno);
      std::string message =
          log::formatMessage("read error: file name=%s, file descriptor=%d, error=%v", name, fd, cause);
      result.error = Error(std::move(message), std::move(cause));
      break;
    }
    if (n == 0) break;
    result.value.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

}  // namespace zk::pkg::priv
