#pragma once
// The reason phrases of the HTTP status codes.

#include <string_view>

namespace zk::http {

// "Not Found" for 404; empty for a code without a registered phrase.
std::string_view statusText(int status);

}  // namespace zk::http
