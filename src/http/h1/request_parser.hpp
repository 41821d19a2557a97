#pragma once
// Parses one HTTP/1.x request from bytes with Beast's parser: the head into
// method, target, version and header fields, then the body (sized or
// chunked) into buffers the reader supplies, so a body streams without being
// held whole. Pure over bytes: it never touches a socket.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace zk::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // The largest request head: request line and header fields.
  static constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;

  RequestParser();
  // Fills the given method, target and header set (cleared first) in place
  // of its own, so that their storage can serve request after request.
  RequestParser(std::string& method, std::string& target, Headers& headers);
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The head: feed the bytes received so far (from the start of the request)
  // with putHead(); it consumes nothing until the head is complete (error
  // need_more), then consumes exactly the head. A field value folded over
  // several lines (obs-fold) is refused (error bad_value): read as one line
  // here but as two by a proxy in front, it could carry a second framing.
  std::size_t putHead(boost::asio::const_buffer input, boost::beast::error_code& ec);

  struct BodyStep {
    std::size_t consumed = 0;  // bytes of `input` used
    std::size_t produced = 0;  // body bytes written to `out`
  };
  // After the head: decodes body bytes from `input` into `out`. When nothing
  // was produced and the message is not done, more input is needed. Errors
  // are those of a malformed chunked body.
  BodyStep putBody(std::string_view input, std::span<char> out, boost::beast::error_code& ec);

  const std::string& method() const { return *method_; }
  const std::string& target() const { return *target_; }
  int version() const { return version_; }  // 10 or 11
  Headers& headers() { return *headers_; }

 private:
  void on_request_impl(boost::beast::http::verb, std::string_view method, std::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, std::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, std::string_view name, std::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(std::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(std::string_view body, boost::beast::error_code& ec);

  std::string own_method_;
  std::string own_target_;
  Headers own_headers_;
  std::string* method_;
  std::string* target_;
  Headers* headers_;
  int version_ = 11;
  std::span<char> sink_;
  std::size_t sink_used_ = 0;
};

}  // namespace zk::http
