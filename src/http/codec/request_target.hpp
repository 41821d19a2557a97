#pragma once
// The request target of an HTTP/1.x request line, taken apart: origin form
// ("/path?query"), absolute form ("http://host/path?query"), authority form
// (CONNECT's "host:port") and the asterisk ("*"). Pure function over bytes.

#include <optional>
#include <string>
#include <string_view>

namespace zk::http {

struct RequestTarget {
  std::string scheme;      // lower case, absolute form only
  std::string authority;   // host[:port] of the absolute or authority form, without user info
  std::string raw_path;    // as received
  std::string path;        // percent-decoded
  std::string raw_query;   // after the first "?", without it
  bool has_query = false;
};

// Absent when the target is none of the forms above, holds a control
// character or a "#" (a fragment, which no request carries), has a "%" not followed by two hexadecimal digits in its path, or
// decodes to a path containing a NUL byte (which no file name may carry).
// `connect` selects the authority form (the target of a CONNECT request).
std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool connect = false);
// The same into `out`, reusing its strings' storage; false where the above is
// absent (`out` then holds nothing of use).
bool parseRequestTarget(std::string_view target, bool connect, RequestTarget& out);

// Whether `host` may stand in a Host header or an authority: the characters
// of a registered name, an IP literal in brackets, a port and escapes.
bool isValidHost(std::string_view host);

}  // namespace zk::http
