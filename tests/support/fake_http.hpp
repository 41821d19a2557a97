#pragma once
// In-memory stand-ins for a connection, to run handlers and layers in unit
// tests: a response writer that records what was written, a body from a
// string, and a runner that drives a handler's coroutine to completion.

#include <unistd.h>

#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>

#include "http/handler.hpp"

namespace zk::test {

class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return head_written_ ? sent_headers_copy_ : headers_; }
  boost::asio::awaitable<void> write_head(int status) override {
    if (head_written_) co_return;
    head_written_ = true;
    status_ = status;
    sent_headers = headers_;
    co_return;
  }
  boost::asio::awaitable<void> write(std::string_view data) override {
    co_await write_head(200);
    body.append(data);
  }
  boost::asio::awaitable<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) override {
    co_await write_head(200);
    std::string buf(length, '\0');
    ssize_t n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
    if (n < 0) throw std::runtime_error("pread");
    buf.resize(static_cast<std::size_t>(n));
    body += buf;
    files_sent++;
  }
  bool head_written() const override { return head_written_; }
  int status() const override { return status_; }

  http::Headers sent_headers;  // the header set as it was when the head was written
  std::string body;
  int files_sent = 0;

 private:
  http::Headers headers_;
  http::Headers sent_headers_copy_;  // changes after the head are not sent
  bool head_written_ = false;
  int status_ = 0;
};

class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data, bool declare_length = true)
      : data_(std::move(data)), declare_length_(declare_length) {}
  boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override {
    if (!declare_length_) return std::nullopt;
    return data_.size();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool declare_length_;
};

// Runs `handler` for `request` to completion; rethrows what it threw.
inline void runHandler(const http::Handler& handler, http::ResponseWriter& writer, http::Request& request) {
  boost::asio::io_context io;
  StringBody empty("");
  if (request.body == nullptr) request.body = &empty;
  auto done = boost::asio::co_spawn(io, handler(writer, request), boost::asio::use_future);
  io.run();
  done.get();
  if (request.body == &empty) request.body = nullptr;
}

}  // namespace zk::test
