#pragma once
// How long and how many kept-alive upstream connections an io_context keeps
// idle: the same bounds for libcurl's pool and for our own.

#include <chrono>

namespace zk::http {

struct UpstreamIdleLimits {
  // Above what one thread has in flight under HTTP/2 load (a hundred
  // streams on each of a few connections): a burst of answers that finds
  // fewer kept connections than calls closes the rest, and the next burst
  // connects anew (a sixth of the CPU per relayed HTTP/2 request at 32).
  long connections = 128;                 // idle connections kept
  std::chrono::milliseconds time{60000};  // longest idle time of a kept connection
};

}  // namespace zk::http
