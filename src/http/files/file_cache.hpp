#pragma once
// A shared, read-mostly cache of what the file system answered about paths:
// per path the outcome of looking it up and opening it, the ready header
// values (Last-Modified, Content-Type, Content-Length), the bytes of small
// files and an open descriptor for larger ones. A request that finds a fresh
// entry makes no system call at all.
//
// Freshness: an entry is used as it is for at most `revalidate_after` (one
// second) after the file system was last asked; the next request after that
// stats the path again and compares device, inode, size, modification and
// change times and mode. Any difference (a file replaced by rename,
// rewritten in place, created where nothing was, removed) makes a new entry,
// so a newly deployed application is served within a second. A stat per path
// and second is cheaper than inotify here: no watch per directory to keep
// (watches are a limited resource of the user), nothing to miss when
// directories are replaced wholesale, and no event thread.
//
// A file whose change time is too recent to rule out a second change within
// the same timestamp tick is "unsettled": it is read afresh at every
// revalidation until it has been still for `settle_after`, so a rewrite that
// leaves size and times equal cannot pin stale bytes.
//
// Bounds: at most `max_entries` paths (negative answers included: a client
// asking for millions of missing paths cannot grow it), at most
// `max_content_bytes` of file bytes held in memory, at most
// `max_descriptors` descriptors held open by entries. Full, the cache drops
// the entries nobody used since the last sweep; if that frees too little it
// starts over empty. Over the byte or descriptor budget a file is still
// served, just without the cached bytes or descriptor.
//
// Thread-safe: lookups share a reader lock for a hash look-up and a reference
// count; only new or changed entries take the writer lock. Entries never
// change once published (but for two atomic flags), and a request keeps its
// entry (and so its descriptor) alive until it is done.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zk::http {

// One path as the file system answered, ready to serve. Immutable once
// handed out.
struct CachedFile {
  CachedFile() = default;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile();

  std::string path;

  // stat(2) of the path, following symbolic links: 0 or the errno.
  int lookup_error = 0;
  struct stat lookup {};  // when lookup_error is 0

  // Opening the path for reading: 0 or the errno (the lookup's errno when
  // that already failed).
  int open_error = 0;
  bool fstat_failed = false;  // opened, but its status could not be read
  bool regular = false;       // opened, and a regular file

  // For a regular file:
  std::uint64_t size = 0;
  std::int64_t mtime = 0;            // Unix seconds
  std::string last_modified;         // the Last-Modified value; empty when the time is unknown (the epoch)
  std::string content_length;        // the size in decimal
  std::optional<std::string> type;   // by extension, else sniffed from the content
  bool type_failed = false;          // the content to sniff could not be read
  std::optional<std::string> contents;  // the whole file, when small and within the byte budget
  int fd = -1;  // open, when the bytes are not held and within the descriptor budget

  // The media type registered for the path's extension, whatever the file is.
  std::optional<std::string> type_by_extension;

  bool isDirectory() const { return lookup_error == 0 && S_ISDIR(lookup.st_mode); }
  bool isRegularLookup() const { return lookup_error == 0 && S_ISREG(lookup.st_mode); }
  // Whether the bytes can be sent from this entry (else the path is opened
  // again for the request).
  bool servable() const { return regular && (contents.has_value() || fd >= 0); }

  // Cache bookkeeping.
  bool settled = true;                        // false: read afresh at the next revalidation
  mutable std::atomic<std::int64_t> checked{0};  // the cache clock (ns) when last confirmed
  mutable std::atomic<bool> used{false};      // looked up since the last sweep
};

struct FileCacheLimits {
  std::size_t max_entries = 4096;
  std::size_t max_content_bytes = 16 * 1024 * 1024;
  std::size_t max_file_bytes = 64 * 1024;  // larger files are sent from their descriptor
  std::size_t max_descriptors = 256;       // lowered to a quarter of RLIMIT_NOFILE when that is lower
  std::chrono::nanoseconds revalidate_after = std::chrono::seconds(1);
  std::chrono::nanoseconds settle_after = std::chrono::seconds(2);
};

class FileCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FileCache(FileCacheLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The entry of `path`, revalidated when older than `revalidate_after`.
  // Never null. A path with a NUL byte is answered (as the system would not
  // look it up) without being cached.
  std::shared_ptr<const CachedFile> lookup(std::string_view path);

  // What the cache holds now.
  struct Usage {
    std::size_t entries = 0;
    std::size_t content_bytes = 0;
    std::size_t descriptors = 0;
  };
  Usage usage() const;

  const FileCacheLimits& limits() const { return limits_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::int64_t now() const;
  std::shared_ptr<CachedFile> build(std::string_view path, int lookup_error, const struct stat& st) const;
  std::shared_ptr<const CachedFile> publish(std::shared_ptr<CachedFile> entry);
  void account(const CachedFile& entry, int sign);
  void sweep();

  const FileCacheLimits limits_;
  const Clock clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<CachedFile>, Hash, std::equal_to<>> entries_;
  std::size_t content_bytes_ = 0;
  std::size_t descriptors_ = 0;
};

}  // namespace zk::http
