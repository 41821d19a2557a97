#pragma once
// Easy handles kept per thread between transfers. Creating and freeing a
// handle for every call costs more than the call's own work on a kept-alive
// connection; a returned handle is reset to its defaults (curl_easy_reset)
// before it is kept, so no option of one transfer reaches the next.

#include <curl/curl.h>

#include <cstddef>

namespace zk::http {

// The most handles a thread keeps while none of them is in use.
inline constexpr std::size_t kUpstreamEasyPoolSize = 16;

// A handle with every option at its default: a kept one of this thread, or a
// new one (null if none can be created).
CURL* takeEasyHandle();

// Hands `easy` back (it must be in no multi handle); null is ignored.
void returnEasyHandle(CURL* easy);

// How many handles this thread keeps now.
std::size_t pooledEasyHandles();

}  // namespace zk::http
