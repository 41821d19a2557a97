/*
 * Rewrites the writer's headers before anything is sent, and keeps the text in a coroutine-local
 * string that lives until the awaited respond has finished.
 */
#include "http/error_response.hpp"

#include <string>

namespace zk::http {

boost::asio::awaitable<void> respondError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.headers();
  h.remove("Content-Encoding");
  h.remove("Content-Length");
  h.remove("Content-Range");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  co_await respond(w, status, body);
}

}  // namespace zk::http
