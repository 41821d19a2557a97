#pragma once
// A short plain-text error answer, as the file route and the platform give
// them: the text and a line feed, never sniffed by the browser.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/response_writer.hpp"

namespace zk::http {

// Status `status` with the body `text` followed by "\n", Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". Headers
// that described another body (Content-Encoding, Content-Length, Content-Range)
// are removed first; all others (cookies, caching, Vary) stay.
boost::asio::awaitable<void> respondError(ResponseWriter& w, int status, std::string_view text);

}  // namespace zk::http
