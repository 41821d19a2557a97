#include "http/h1/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace zk::http {

namespace beast = boost::beast;

RequestParser::RequestParser() : RequestParser(own_method_, own_target_, own_headers_) {}

RequestParser::RequestParser(std::string& method, std::string& target, Headers& headers)
    : method_(&method), target_(&target), headers_(&headers) {
  method_->clear();
  target_->clear();
  headers_->clear();
  header_limit(kHeadLimit);
  // Handlers limit what they read themselves. (Not boost::none: Beast 1.74
  // compares a declared length with an absent limit as larger than it.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

namespace {

// Whether a line of `head` begins with a blank: the continuation of a folded field.
bool hasFoldedLine(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

std::size_t RequestParser::putHead(boost::asio::const_buffer input, beast::error_code& ec) {
  std::size_t used = put(input, ec);
  // The parser takes a field only together with the byte after its line end,
  // so a folded field and its continuation are consumed in the same call.
  if (!ec || ec == beast::http::error::need_more) {
    if (hasFoldedLine(std::string_view(static_cast<const char*>(input.data()), used))) {
      ec = beast::http::error::bad_value;
    }
  }
  return used;
}

RequestParser::BodyStep RequestParser::putBody(std::string_view input, std::span<char> out, beast::error_code& ec) {
  ec = {};
  BodyStep step;
  if (is_done() || input.empty() || out.empty()) return step;
  eager(true);
  sink_ = out;
  sink_used_ = 0;
  step.consumed = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  step.produced = sink_used_;
  sink_ = {};
  // need_buffer: `out` is full; need_more: a chunk header is incomplete.
  if (ec == beast::http::error::need_buffer || ec == beast::http::error::need_more) ec = {};
  return step;
}

void RequestParser::on_request_impl(beast::http::verb, std::string_view method, std::string_view target,
                                    int version, beast::error_code&) {
  method_->assign(method);
  target_->assign(target);
  version_ = version;
}

void RequestParser::on_field_impl(beast::http::field, std::string_view name, std::string_view value,
                                  beast::error_code&) {
  // Fields of a chunked body's trailer are not part of the request's header.
  if (is_header_done()) return;
  headers_->add(name, value);
}

std::size_t RequestParser::on_body_impl(std::string_view body, beast::error_code& ec) { return take(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view body, beast::error_code& ec) {
  return take(body, ec);
}

std::size_t RequestParser::take(std::string_view body, beast::error_code& ec) {
  std::size_t n = std::min(body.size(), sink_.size() - sink_used_);
  // The body may already sit in `out` (read there directly): memmove allows that.
  if (n > 0) std::memmove(sink_.data() + sink_used_, body.data(), n);
  sink_used_ += n;
  if (sink_used_ == sink_.size() && n < body.size()) ec = beast::http::error::need_buffer;
  return n;
}

}  // namespace zk::http
