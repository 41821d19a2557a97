#include "http/upstream/upstream_easy_pool.hpp"

#include <vector>

#include "common/thread_store.hpp"

namespace zk::http {
namespace {

struct EasyPool {
  EasyPool() { handles.reserve(kUpstreamEasyPoolSize); }
  std::vector<CURL*> handles;
  ~EasyPool() {
    for (CURL* easy : handles) curl_easy_cleanup(easy);
  }
};

// nullptr while the thread exits.
EasyPool* pool() { return threadStore<EasyPool>(); }

}  // namespace

CURL* takeEasyHandle() {
  EasyPool* p = pool();
  if (p == nullptr || p->handles.empty()) return curl_easy_init();
  auto& handles = p->handles;
  CURL* easy = handles.back();
  handles.pop_back();
  return easy;
}

void returnEasyHandle(CURL* easy) {
  if (easy == nullptr) return;
  EasyPool* p = pool();
  if (p == nullptr || p->handles.size() >= kUpstreamEasyPoolSize) {
    curl_easy_cleanup(easy);
    return;
  }
  // Back to the state of a new handle: options, and with them every pointer
  // into the transfer that used it, are gone.
  curl_easy_reset(easy);
  p->handles.push_back(easy);
}

std::size_t pooledEasyHandles() {
  EasyPool* p = pool();
  return p == nullptr ? 0 : p->handles.size();
}

}  // namespace zk::http
