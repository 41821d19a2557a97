#include <array>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zk::http {

boost::asio::awaitable<std::optional<std::string>> readAll(BodyReader& body, std::size_t limit,
                                                           std::string* partial) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    std::size_t n = co_await body.read_some(buf);
    if (n == 0) break;
    out.append(buf.data(), n);
    body.hold(n);
    if (out.size() > limit) {
      if (partial != nullptr) *partial = std::move(out);
      co_return std::nullopt;
    }
  }
  co_return out;
}

boost::asio::awaitable<void> respond(ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Length", std::to_string(body.size()));
  co_await w.write_head(status);
  if (!body.empty()) co_await w.write(body);
}

}  // namespace zk::http
