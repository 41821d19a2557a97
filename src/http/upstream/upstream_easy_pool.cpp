#include "http/upstream/upstream_easy_pool.hpp"

#include <vector>

namespace zk::http {
namespace {

struct EasyPool {
  EasyPool() { handles.reserve(kUpstreamEasyPoolSize); }
  std::vector<CURL*> handles;
  ~EasyPool() {
    for (CURL* easy : handles) curl_easy_cleanup(easy);
  }
};

EasyPool& pool() {
  thread_local EasyPool p;
  return p;
}

}  // namespace

CURL* takeEasyHandle() {
  auto& handles = pool().handles;
  if (handles.empty()) return curl_easy_init();
  CURL* easy = handles.back();
  handles.pop_back();
  return easy;
}

void returnEasyHandle(CURL* easy) {
  if (easy == nullptr) return;
  auto& handles = pool().handles;
  if (handles.size() >= kUpstreamEasyPoolSize) {
    curl_easy_cleanup(easy);
    return;
  }
  // Back to the state of a new handle: options, and with them every pointer
  // into the transfer that used it, are gone.
  curl_easy_reset(easy);
  handles.push_back(easy);
}

std::size_t pooledEasyHandles() { return pool().handles.size(); }

}  // namespace zk::http
