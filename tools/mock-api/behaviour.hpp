#pragma once
// How the mock API bends an answer for a test: delay it, fail it, swap its
// body for a large one, gzip it, add a cookie, redirect first, ...
//
// A behaviour is written as a comma-separated list of items, "name" or
// "name=value", e.g. "delay=500,gzip,status=503". It comes from the command
// line (--behaviour, for every request), the request header
// "X-Mock-Behaviour", and the query parameter "mock" (which survives a
// gateway that forwards only the request target); later sources override
// earlier ones item by item.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mockapi {

struct Behaviour {
  std::uint64_t delay_ms = 0;          // delay=MS: wait before answering (a timer, no thread sleeps)
  std::optional<int> status;           // status=CODE: answer CODE with {"error":"mock failure CODE"}
  std::optional<std::uint64_t> large;  // large=BYTES: the body becomes a JSON text of exactly BYTES bytes
  bool gzip = false;                   // gzip: the body is sent gzip-encoded (Content-Encoding: gzip)
  bool cookie = false;                 // cookie: a Set-Cookie header is added
  std::uint64_t redirect = 0;          // redirect=N: answer 302 to the same target N times first
  bool empty = false;                  // empty: passwordless login answers 200 with an empty body
  bool mfa = false;                    // mfa: a good login answers {"mfaRequired":true} without tokens

  // Applies the items of `items` over this one; the error names a bad item.
  zk::Status apply(std::string_view items);
  // The items that gives this behaviour again (items that differ from the defaults).
  std::string text() const;
};

}  // namespace mockapi
