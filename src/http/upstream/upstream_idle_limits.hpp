#pragma once
// How long and how many kept-alive upstream connections an io_context keeps
// idle: the same bounds for libcurl's pool and for our own.

#include <chrono>

namespace zk::http {

struct UpstreamIdleLimits {
  long connections = 32;                  // idle connections kept
  std::chrono::milliseconds time{60000};  // longest idle time of a kept connection
};

}  // namespace zk::http
