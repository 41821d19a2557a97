#include "http/spare_headers.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "common/thread_store.hpp"

namespace zk::http {
namespace {

// Enough for the streams of a few busy HTTP/2 connections on one thread (a
// hundred streams each, two sets a stream) without holding much: a set of an
// ordinary head takes one to two KiB, its fields' room included.
constexpr std::size_t kMaxSets = 512;
constexpr std::size_t kMaxSetBytes = 8 * 1024;
constexpr std::size_t kMaxBytes = 512 * 1024;

struct Spares {
  struct Kept {
    Headers headers;
    std::size_t bytes;
  };
  std::vector<Kept> sets;
  std::size_t bytes = 0;
};

}  // namespace

Headers takeSpareHeaders() {
  auto* spares = threadStore<Spares>();
  if (spares == nullptr || spares->sets.empty()) return {};
  Spares::Kept kept = std::move(spares->sets.back());
  spares->sets.pop_back();
  spares->bytes -= kept.bytes;
  return std::move(kept.headers);
}

void keepSpareHeaders(Headers& headers) {
  Headers set = std::move(headers);
  auto* spares = threadStore<Spares>();
  if (spares == nullptr || spares->sets.size() >= kMaxSets) return;
  const std::size_t bytes = set.storageBytes();
  if (bytes == 0 || bytes > kMaxSetBytes || spares->bytes + bytes > kMaxBytes) return;
  set.clear();
  spares->sets.push_back(Spares::Kept{std::move(set), bytes});
  spares->bytes += bytes;
}

}  // namespace zk::http
