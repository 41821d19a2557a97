#pragma once
// Header sets kept by the thread once their request is done, for its next
// requests: the fields of a new set then land in strings that already have
// room, where a new set allocates for every name and value longer than a
// short string. HTTP/2 streams (a set for the request and one for the
// response each) and the API relay (the call's own headers and its answer's)
// come and go with every request. Sets that grew large (long cookies) are not
// kept, and the thread keeps a bounded number and size.

#include "http/headers.hpp"

namespace zk::http {

// A kept set, empty, or a new one when the thread has none.
Headers takeSpareHeaders();

// Keeps `headers`' storage for the thread's next takeSpareHeaders, when the
// bounds allow; `headers` is left empty either way.
void keepSpareHeaders(Headers& headers);

// Keeps a set when the scope ends, whichever way it ends.
class KeepSpareHeaders {
 public:
  explicit KeepSpareHeaders(Headers& headers) : headers_(headers) {}
  ~KeepSpareHeaders() { keepSpareHeaders(headers_); }
  KeepSpareHeaders(const KeepSpareHeaders&) = delete;
  KeepSpareHeaders& operator=(const KeepSpareHeaders&) = delete;

 private:
  Headers& headers_;
};

}  // namespace zk::http
