#pragma once
// Writes one response. The header set stays open until the status is written;
// layers add fields, handlers set their own. The body then streams from
// memory or from an open file.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/headers.hpp"

namespace zk::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& headers() = 0;
  // Sends the status line and the header set. Without a Content-Length the
  // body is framed by the protocol (chunked on HTTP/1.1, end of stream on
  // HTTP/2). A second call does nothing.
  virtual boost::asio::awaitable<void> write_head(int status) = 0;
  // Body bytes; writes the head with status 200 first when not yet written.
  // Nothing is sent for HEAD requests and for statuses without a body.
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
  // `length` bytes of the open file `fd` from `offset`, without copying them
  // through user space where the connection allows it. The caller keeps the
  // descriptor open until the call returns.
  virtual boost::asio::awaitable<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) = 0;

  virtual bool head_written() const = 0;
  virtual int status() const = 0;  // 0 until the head is written
};

// Answers with a complete body: sets Content-Length and writes head and body.
boost::asio::awaitable<void> respond(ResponseWriter& w, int status, std::string_view body);

}  // namespace zk::http
