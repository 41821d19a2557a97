#include <array>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zk::http {

boost::asio::awaitable<std::optional<std::string>> readAll(BodyReader& body, std::size_t limit,
                                                           std::string* partial) {
  std::string out;
  // What is kept is the string's allocation, which grows ahead of its
  // content: that is what the reader is told of.
  std::size_t declared = 0;
  auto keep = [&] {
    if (out.capacity() > declared) {
      body.hold(out.capacity() - declared);
      declared = out.capacity();
    }
  };
  // A declared length within the limit is allocated at once, not by doubling.
  if (auto length = body.content_length(); length && *length <= limit) {
    out.reserve(static_cast<std::size_t>(*length));
    keep();
  }
  std::array<char, 16384> buf{};
  for (;;) {
    std::size_t n = co_await body.read_some(buf);
    if (n == 0) break;
    out.append(buf.data(), n);
    keep();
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
