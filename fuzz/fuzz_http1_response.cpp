// The upstream client's reader of HTTP/1.x answers: status line, fields and
// body framing from a hostile API server. The first byte says whether the
// answer is to a HEAD request and in what pieces the rest arrives; the
// answer must read the same whatever the pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "http/codec/http1_response_parser.hpp"

using namespace zk::http;

namespace {

struct Reading {
  std::optional<int> status;
  std::size_t fields = 0;
  std::string body;
  bool done = false;
  bool keep_alive = false;
  std::string error;
};

// Reads `bytes` arriving `step` at a time, then the end of the connection.
Reading read(std::string_view bytes, bool to_head, std::size_t step) {
  Http1ResponseParser parser;
  parser.reset(to_head);
  std::string buffer;
  std::size_t fed = 0;
  Reading out;
  for (;;) {
    const bool ended = fed == bytes.size();
    const auto s = ended && buffer.empty() ? parser.finish() : parser.next(buffer);
    ZK_FUZZ_CHECK(s.consumed <= buffer.size());
    if (s.event == Http1ResponseParser::Event::Body) {
      ZK_FUZZ_CHECK(!s.body.empty());
      ZK_FUZZ_CHECK(s.body.data() >= buffer.data() && s.body.data() + s.body.size() <= buffer.data() + s.consumed);
      out.body += s.body;
    }
    buffer.erase(0, s.consumed);
    switch (s.event) {
      case Http1ResponseParser::Event::Head:
        ZK_FUZZ_CHECK(!out.status);  // one final head
        ZK_FUZZ_CHECK(parser.headComplete());
        ZK_FUZZ_CHECK(parser.status() < 100 || parser.status() >= 200 || parser.status() == 101);
        out.status = parser.status();
        out.fields = parser.headers().size();
        continue;
      case Http1ResponseParser::Event::Body:
        ZK_FUZZ_CHECK(out.status.has_value());
        continue;
      case Http1ResponseParser::Event::Done:
        ZK_FUZZ_CHECK(out.status.has_value());
        out.done = true;
        out.keep_alive = parser.keepAlive();
        return out;
      case Http1ResponseParser::Event::Error:
        ZK_FUZZ_CHECK(!parser.error().empty());
        ZK_FUZZ_CHECK(!parser.keepAlive());
        ZK_FUZZ_CHECK(parser.next("x").event == Http1ResponseParser::Event::Error);
        out.error = parser.error();
        return out;
      case Http1ResponseParser::Event::NeedMore:
        if (ended) {
          const auto end = parser.finish();
          ZK_FUZZ_CHECK(end.event == Http1ResponseParser::Event::Done ||
                        end.event == Http1ResponseParser::Event::Error);
          out.done = end.event == Http1ResponseParser::Event::Done;
          out.keep_alive = parser.keepAlive();
          // Only a body that runs to the end of the connection ends with it.
          if (out.done) ZK_FUZZ_CHECK(!out.keep_alive);
          out.error = parser.error();
          return out;
        }
        ZK_FUZZ_CHECK(buffer.size() <= kMaxResponseHeadLine + kMaxChunkLine + 2);
        buffer.append(bytes.substr(fed, step));
        fed = std::min(bytes.size(), fed + step);
        continue;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool to_head = (data[0] & 0x80) != 0;
  const std::size_t step = (data[0] & 0x7f) + 1;
  const std::string_view bytes = zk::fuzz::asText(data + 1, size - 1);

  const Reading whole = read(bytes, to_head, bytes.size() + 1);
  const Reading pieces = read(bytes, to_head, step);
  ZK_FUZZ_CHECK(whole.status == pieces.status);
  ZK_FUZZ_CHECK(whole.fields == pieces.fields);
  ZK_FUZZ_CHECK(whole.body == pieces.body);
  ZK_FUZZ_CHECK(whole.done == pieces.done);
  ZK_FUZZ_CHECK(whole.keep_alive == pieces.keep_alive);
  ZK_FUZZ_CHECK(whole.error == pieces.error);
  ZK_FUZZ_CHECK(whole.body.size() <= bytes.size());
  // An answer to HEAD has no body, unless its status is refused anyway.
  if (to_head && whole.done && whole.status && *whole.status >= 200 && *whole.status <= 999) {
    ZK_FUZZ_CHECK(whole.body.empty());
  }
  return 0;
}
