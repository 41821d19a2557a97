#pragma once
// A body reader that first hands out bytes an outer layer already read from
// the request body, then goes on with the original reader: a layer that
// must look at the body puts one in front, so the inner layers still get the
// body intact.

#include <string>

#include "http/request.hpp"

namespace zk::http {

class ReplayBody : public BodyReader {
 public:
  // `original` must outlive this reader.
  ReplayBody(std::string already_read, BodyReader& original)
      : buffered_(std::move(already_read)), original_(original) {}

  boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;
  std::optional<std::uint64_t> content_length() const override { return original_.content_length(); }
  void hold(std::size_t bytes) override { original_.hold(bytes); }

 private:
  std::string buffered_;
  std::size_t position_ = 0;
  BodyReader& original_;
};

}  // namespace zk::http
