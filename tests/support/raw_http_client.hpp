#pragma once
// A blocking HTTP/1.x client over a plain TCP socket for tests: it sends
// exactly the bytes it is given (so malformed and pipelined requests can be
// sent too) and reads responses framed by Content-Length, chunked encoding or
// the end of the connection. One connection is reused for as many requests as
// the server keeps it open.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::test {

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;                                          // decoded when chunked
  bool chunked = false;
  bool close_delimited = false;  // the body ended with the connection

  // The first value of a header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Thrown when the server closes the connection before a complete response.
struct ConnectionClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RawHttpClient {
 public:
  // Connects to "host:port" ("127.0.0.1:8080", "[::1]:8080"); every later
  // wait is limited by `timeout`. Throws std::runtime_error on failure.
  explicit RawHttpClient(const std::string& address,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Takes over a socket the caller connected itself.
  RawHttpClient(int connected_socket, std::chrono::milliseconds timeout);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Writes all of `bytes`; false when the server closed the connection.
  bool send(std::string_view bytes);
  // Reads one response (interim 1xx responses are responses too). A response
  // to HEAD has no body however it is framed. Throws ConnectionClosed when the
  // connection ends first, std::runtime_error on a time-out or bad framing.
  RawResponse readResponse(bool head_request = false);
  // Sends `request` and reads its response.
  RawResponse roundTrip(std::string_view request, bool head_request = false);

  // Whatever arrives until the server closes the connection (or the time-out).
  std::string readUntilClose();
  // Waits up to `limit` for the server to close the connection; true when it
  // did (end of stream or reset). Bytes that arrive meanwhile are discarded.
  bool waitForClose(std::chrono::milliseconds limit);
  // Closes the sending direction, as a client does that has nothing more to say.
  void shutdownWrite();

  int fd() const { return fd_; }

 private:
  // Reads more bytes into buffer_; false at the end of the stream.
  bool fill();
  std::string takeLine();
  std::string take(std::size_t n);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// A request in bytes: the request line, "Host: example.test" unless `headers`
// names a Host, the headers, Content-Length when there is a body, the body.
std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {}, std::string_view version = "HTTP/1.1");

}  // namespace zk::test
