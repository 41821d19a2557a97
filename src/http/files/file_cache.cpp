#include "http/files/file_cache.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "http/codec/content_sniff.hpp"
#include "http/codec/http_date.hpp"
#include "http/files/file_start.hpp"
#include "http/files/mime_types.hpp"

namespace zk::http {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two answers of stat(2) describe the same, unchanged file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

int statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

// Reads `size` bytes from the start; nullopt when the file does not have
// them (it changed meanwhile) or cannot be read.
std::optional<std::string> readAll(int fd, std::size_t size) {
  std::string buf(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

std::size_t descriptorBudget(std::size_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur / 4));
  }
  return wanted;
}

}  // namespace

CachedFile::~CachedFile() {
  if (fd >= 0) ::close(fd);
}

FileCache::FileCache(FileCacheLimits limits, Clock clock)
    : limits_([&] {
        limits.max_descriptors = descriptorBudget(limits.max_descriptors);
        return limits;
      }()),
      clock_(std::move(clock)) {}

std::int64_t FileCache::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

std::shared_ptr<const CachedFile> FileCache::lookup(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    // The system would take a shorter name: refused as it refuses invalid names.
    auto refused = std::make_shared<CachedFile>();
    refused->path = std::string(path);
    refused->lookup_error = EINVAL;
    refused->open_error = ENOENT;
    return refused;
  }
  const std::int64_t at = now();
  std::shared_ptr<const CachedFile> found;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) found = it->second;
  }
  struct stat st {};
  int err = 0;
  if (found) {
    if (!found->used.load(std::memory_order_relaxed)) found->used.store(true, std::memory_order_relaxed);
    if (at - found->checked.load(std::memory_order_relaxed) < limits_.revalidate_after.count()) return found;
    err = statPath(found->path, st);
    if (found->settled && err == found->lookup_error && (err != 0 || sameFile(st, found->lookup))) {
      found->checked.store(at, std::memory_order_relaxed);
      return found;
    }
  } else {
    err = statPath(std::string(path), st);
  }
  auto fresh = build(path, err, st);
  fresh->checked.store(at, std::memory_order_relaxed);
  return publish(std::move(fresh));
}

std::shared_ptr<CachedFile> FileCache::build(std::string_view path, int lookup_error, const struct stat& st) const {
  auto e = std::make_shared<CachedFile>();
  e->path = std::string(path);
  e->lookup_error = lookup_error;
  if (lookup_error == 0) e->lookup = st;
  if (auto type = typeByExtension(extensionOf(path))) e->type_by_extension = std::string(*type);
  if (lookup_error != 0) {
    e->open_error = lookup_error;
    return e;
  }

  const int fd = ::open(e->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    e->open_error = errno;
    e->settled = false;  // the path and what could be opened disagree for now
    return e;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) {
    ::close(fd);
    e->fstat_failed = true;
    e->settled = false;
    return e;
  }
  if (!S_ISREG(fst.st_mode)) {
    ::close(fd);  // a FIFO or device is never held, nor read
    return e;
  }
  e->regular = true;
  e->fd = fd;
  e->size = static_cast<std::uint64_t>(fst.st_size);
  e->content_length = std::to_string(e->size);
  e->mtime = fst.st_mtim.tv_sec;
  // The epoch stands for "no known time" (reproducible builds stamp files
  // with it): such a file gets no Last-Modified.
  if (e->mtime != 0) e->last_modified = formatHttpDate(e->mtime).value_or("");

  // Replaced between the lookup and the opening: look again next time.
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) e->settled = false;
  // Changed so recently that a second change could leave size and times as
  // they are: not to be trusted beyond the next revalidation.
  struct timespec wall {};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t changed_ns =
      (static_cast<std::int64_t>(wall.tv_sec) - fst.st_ctim.tv_sec) * 1'000'000'000 + (wall.tv_nsec - fst.st_ctim.tv_nsec);
  if (changed_ns < limits_.settle_after.count()) e->settled = false;

  if (e->size <= limits_.max_file_bytes) {
    auto bytes = readAll(fd, static_cast<std::size_t>(e->size));
    struct stat after {};
    // Bytes read while the file changed are not the file's.
    if (bytes && ::fstat(fd, &after) == 0 && sameFile(after, fst)) e->contents = std::move(bytes);
  }
  if (e->type_by_extension) {
    e->type = e->type_by_extension;
  } else if (e->contents) {
    e->type = std::string(sniffContentType(*e->contents));
  } else if (auto head = readFileStart(fd, e->size)) {
    e->type = std::string(sniffContentType(*head));
  } else {
    e->type_failed = true;
  }
  return e;
}

void FileCache::account(const CachedFile& e, int sign) {
  const std::size_t bytes = e.contents ? e.contents->size() : 0;
  const std::size_t fds = e.fd >= 0 ? 1 : 0;
  if (sign > 0) {
    content_bytes_ += bytes;
    descriptors_ += fds;
  } else {
    content_bytes_ -= bytes;
    descriptors_ -= fds;
  }
}

// Drops the entries nobody looked up since the last sweep; when that frees
// less than a quarter, everything goes (the working set outgrew the cache, or
// someone floods it): either way the cost is amortised over the inserts.
void FileCache::sweep() {
  const std::size_t before = entries_.size();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second->used.load(std::memory_order_relaxed)) {
      account(*it->second, -1);
      it = entries_.erase(it);
    } else {
      it->second->used.store(false, std::memory_order_relaxed);
      ++it;
    }
  }
  if ((before - entries_.size()) * 4 < before) {
    entries_.clear();
    content_bytes_ = 0;
    descriptors_ = 0;
  }
}

std::shared_ptr<const CachedFile> FileCache::publish(std::shared_ptr<CachedFile> e) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(std::string_view(e->path));
  if (it != entries_.end()) {
    account(*it->second, -1);
    entries_.erase(it);
  }
  if (entries_.size() >= limits_.max_entries) sweep();
  if (e->contents) {
    if (content_bytes_ + e->contents->size() > limits_.max_content_bytes) sweep();
    if (content_bytes_ + e->contents->size() > limits_.max_content_bytes) e->contents.reset();
  }
  if (e->contents && e->fd >= 0) {
    ::close(e->fd);  // the bytes are at hand: the descriptor is not needed
    e->fd = -1;
  }
  if (e->fd >= 0 && descriptors_ >= limits_.max_descriptors) {
    sweep();
    if (descriptors_ >= limits_.max_descriptors) {
      ::close(e->fd);
      e->fd = -1;
    }
  }
  if (entries_.size() < limits_.max_entries) {
    account(*e, +1);
    entries_.emplace(e->path, e);
  }
  return e;
}

FileCache::Usage FileCache::usage() const {
  std::shared_lock lock(mutex_);
  return Usage{entries_.size(), content_bytes_, descriptors_};
}

}  // namespace zk::http
