#pragma once
// What all connections of the process together hold in memory on their
// peers' behalf: HTTP/2 header lists, request bodies kept whole (HTTP/1.1
// and HTTP/2), HTTP/2 response data and heads queued to go out. The bounds
// per connection leave the number of connections open; this one bound
// covers them all, so that many connections each within their own bounds
// cannot make the process hold more than it was sized for. Exceeding it ends
// the request or the connection that asked, never the server.
//
// Shared by every thread: a relaxed atomic counter, one add per charge.

#include <atomic>
#include <cstddef>

namespace zk::http {

class ServerMemory {
 public:
  // What the server should ever hold for its peers: a fixed fraction of a
  // small machine's memory.
  static constexpr std::size_t kDefaultLimit = std::size_t{512} << 20;

  // Counts `bytes` more when they fit under the limit; false (nothing
  // counted) when not.
  static bool take(std::size_t bytes) {
    std::size_t before = held_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= limit_.load(std::memory_order_relaxed)) return true;
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // Counts `bytes` more that are bounded by other means: never fails.
  static void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  static void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether `bytes` more would fit now (others may take them meanwhile).
  static bool fits(std::size_t bytes) {
    return held_.load(std::memory_order_relaxed) + bytes <= limit_.load(std::memory_order_relaxed);
  }
  static std::size_t held() { return held_.load(std::memory_order_relaxed); }

  // For tests: a small limit, so that it is reached with little traffic.
  static void setLimit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  static std::size_t limit() { return limit_.load(std::memory_order_relaxed); }

  // A holder's part: what it counted, given back when it is destroyed.
  class Charge {
   public:
    Charge() = default;
    ~Charge() { set(0); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // `bytes` more, when they fit.
    bool grow(std::size_t bytes) {
      if (!take(bytes)) return false;
      bytes_ += bytes;
      return true;
    }
    // `bytes` in all, bounded by other means.
    void set(std::size_t bytes) {
      if (bytes > bytes_) add(bytes - bytes_);
      else if (bytes < bytes_) give(bytes_ - bytes);
      bytes_ = bytes;
    }
    std::size_t bytes() const { return bytes_; }

   private:
    std::size_t bytes_ = 0;
  };

 private:
  static inline std::atomic<std::size_t> held_{0};
  static inline std::atomic<std::size_t> limit_{kDefaultLimit};
};

}  // namespace zk::http
