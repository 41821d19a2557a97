/*
 * Speaks HTTP/1.x over one blocking socket, keeping received bytes in buffer_ until a parser asks
 * for them. fill is the one place that reads from the socket; takeLine and take call it until they
 * have enough, then cut their part off the front, so bytes of a following response stay for the
 * next readResponse. fill tells a closed connection (false) from a time-out (exception), and the
 * callers build on that difference. Responses must be read in the order of their requests, with
 * head_request matching each one.
 */
#include "support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace zk::test {
namespace {

// The four-iterator form of equal also compares lengths, so a prefix doesn't match. The casts are
// needed because tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RawResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

RawHttpClient::RawHttpClient(const std::string& address, std::chrono::milliseconds timeout) : timeout_(timeout) {
  // The last colon separates the port, as an IPv6 host contains colons itself: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then removed for getaddrinfo.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // An address such as ":8080" means the local machine.
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    throw std::runtime_error("resolve " + address + ": " + ::gai_strerror(rc));
  }
  // Tries the resolved addresses in order and stops at the first that connects; fd_ goes back to
  // -1 after a failure so that the loop goes on.
  for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) continue;
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) throw std::runtime_error("connect " + address + ": " + std::strerror(errno));
}

// The socket belongs to this object from here on and is closed by the destructor.
RawHttpClient::RawHttpClient(int connected_socket, std::chrono::milliseconds timeout)
    : fd_(connected_socket), timeout_(timeout) {}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept just part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawHttpClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  // The time-out applies to each wait for more bytes, not to a whole response: one that arrives in
  // pieces may take longer in total.
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) throw std::runtime_error("timed out waiting for the server");
  if (ready < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == EINTR) return fill();
  if (n <= 0) return false;  // end of stream, or reset
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawHttpClient::takeLine() {
  for (;;) {
    // A line ends at CRLF; a bare line feed stays part of the line. The search starts over after
    // each fill because CR and LF can arrive in separate reads.
    std::size_t eol = buffer_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    if (!fill()) throw ConnectionClosed("connection closed before the end of a line");
  }
}

std::string RawHttpClient::take(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) throw ConnectionClosed("connection closed inside a body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

RawResponse RawHttpClient::readResponse(bool head_request) {
  RawResponse r;
  // A close before the first byte gets its own message, which sets it apart from one in the middle
  // of the status line.
  if (buffer_.empty() && !fill()) throw ConnectionClosed("connection closed before a response");
  std::string status_line = takeLine();
  std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
  r.version = status_line.substr(0, sp1);
  std::size_t sp2 = status_line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, so three characters from position 9 give 200.
  // Without a reason phrase sp2 is npos, the count becomes huge and substr stops at the end of the
  // line.
  r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  for (;;) {
    std::string line = takeLine();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    r.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }

  // These have no body even if their headers announce one; waiting for it would block until the
  // time-out or swallow the next response.
  bool no_body = head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (no_body) return r;
  auto te = r.header("Transfer-Encoding");
  // Tested before Content-Length, so chunked framing wins when a response carries both.
  if (te && sameName(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      std::string size_line = takeLine();
      // The size is hexadecimal and may be followed by an extension: "1a;x=y" means 26 bytes.
      std::size_t size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
      if (size == 0) {
        // After the zero chunk come optional trailer lines, which are dropped, and an empty line.
        // Reading through it leaves buffer_ at the start of the next response.
        while (!takeLine().empty()) {
        }
        break;
      }
      r.body += take(size);
      // take consumed exactly the chunk's bytes, so what remains of its line must be empty;
      // anything else means the announced size was wrong.
      if (!takeLine().empty()) throw std::runtime_error("chunk not followed by CRLF");
    }
  } else if (auto length = r.header("Content-Length")) {
    r.body = take(std::stoul(*length));
  } else {
    // With no length given, the body runs to the end of the connection and includes what buffer_
    // already holds.
    r.close_delimited = true;
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

RawResponse RawHttpClient::roundTrip(std::string_view request, bool head_request) {
  if (!send(request)) throw ConnectionClosed("connection closed before the request was sent");
  return readResponse(head_request);
}

std::string RawHttpClient::readUntilClose() {
  while (fill()) {
  }
  // Includes bytes left over from earlier reads. The explicit clear gives buffer_ a known state
  // after the move.
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool RawHttpClient::waitForClose(std::chrono::milliseconds limit) {
  auto saved = timeout_;
  timeout_ = limit;
  bool closed = false;
  try {
    while (fill()) buffer_.clear();
    closed = true;
  } catch (const std::runtime_error&) {
    // A time-out arrives here as an exception, whereas end of stream and reset make fill return
    // false. Catching it lets timeout_ be restored on both paths.
    closed = false;
  }
  timeout_ = saved;
  return closed;
}

void RawHttpClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::string_view version) {
  std::string out;
  out.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  bool has_host = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return sameName(h.first, "Host"); });
  // A Transfer-Encoding given by the caller also suppresses Content-Length; the body is then sent
  // as it stands, so it must already be encoded.
  bool has_length = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return sameName(h.first, "Content-Length") || sameName(h.first, "Transfer-Encoding");
  });
  if (!has_host) out.append("Host: example.test\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  // A body "abc" adds "Content-Length: 3"; an empty body adds no such header.
  if (!body.empty() && !has_length) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace zk::test
