/*
 * Serves draws of up to one block from a thread-local buffer and larger ones straight from
 * RAND_bytes. Blocks need no lock, as no other thread uses them; what they share is the fork
 * count, which each compares with its own copy before handing out bytes. Whichever way a draw
 * fails, the output is wiped in one place at the end.
 */
#include "middleware/random_pool.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace zk::middleware {
namespace {

// Counts the forks this process came through. A block filled under another
// count was copied from the parent (whose threads may still hand it out) and
// must not be used here.
std::atomic<unsigned> fork_generation{0};

// Only the count changes here; the block of the surviving thread is dropped at its next fill.
void afterForkInChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void watchForks() {
  // A local static is initialised once even when several threads arrive together, so the handler
  // is not registered twice.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, afterForkInChild);
    return true;
  }();
  (void)registered;
}

Status generatorError() {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  // Drops the remaining queued errors, so a later failure does not report a stale one.
  ERR_clear_error();
  return Error(std::string("random source: ") + text);
}

Status generate(unsigned char* out, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes its length as an int, so larger counts go in several calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) return generatorError();
    out += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  return std::nullopt;
}

class Block {
 public:
  Block() { watchForks(); }
  ~Block() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  Status fill(std::span<unsigned char> out) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      drop();
      generation_ = generation;
    }
    while (!out.empty()) {
      if (next_ == bytes_.size()) {
        // On failure next_ stays at the end: the block still counts as empty and the next draw
        // tries again.
        if (auto error = generate(bytes_.data(), bytes_.size())) return error;
        next_ = 0;
      }
      // With 10 bytes left and 32 wanted, this pass copies 10 and the next, after a refill, 22.
      const std::size_t n = std::min(out.size(), bytes_.size() - next_);
      std::memcpy(out.data(), bytes_.data() + next_, n);
      OPENSSL_cleanse(bytes_.data() + next_, n);
      next_ += n;
      out = out.subspan(n);
    }
    return std::nullopt;
  }

 private:
  void drop() {
    OPENSSL_cleanse(bytes_.data() + next_, bytes_.size() - next_);
    next_ = bytes_.size();
  }

  std::array<unsigned char, kRandomBlockSize> bytes_{};
  std::size_t next_ = kRandomBlockSize;  // empty until the first draw
  unsigned generation_ = fork_generation.load(std::memory_order_relaxed);
};

}  // namespace

Status fillSecureRandom(std::span<unsigned char> out) {
  Status status;
  if (out.size() > kRandomBlockSize) {
    status = generate(out.data(), out.size());
  } else {
    thread_local Block block;
    status = block.fill(out);
  }
  if (status) OPENSSL_cleanse(out.data(), out.size());
  return status;
}

}  // namespace zk::middleware
