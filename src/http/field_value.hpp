#pragma once
// The bytes that may not appear in a header value as it goes out: CR and LF
// would end its line (and start a field of the peer's choosing on HTTP/1.1),
// NUL makes an HTTP/2 field malformed. Every response head is checked, so the
// check reads sixteen or eight bytes at a time.

#include <string_view>

namespace zk::http {

// Whether `value` holds a CR, LF or NUL byte.
bool hasFieldBreak(std::string_view value);

}  // namespace zk::http
