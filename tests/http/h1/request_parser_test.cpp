// The request parser over bytes: heads, sized and chunked bodies, and what
// it refuses.
#include "http/h1/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace zk::http {
namespace {

namespace beast = boost::beast;

// Parses the head of `bytes`; the bytes after it are left in `rest`.
beast::error_code parseHead(RequestParser& parser, std::string_view bytes, std::string_view* rest = nullptr) {
  beast::error_code ec;
  std::size_t used = parser.putHead(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // After need_more too, the caller has to offer these bytes again in front of the next ones, so
  // what the parser did not take must not be dropped.
  if (rest != nullptr) *rest = bytes.substr(used);
  return ec;
}

// The body, decoded through an output buffer of `step` bytes at a time.
std::string readBody(RequestParser& parser, std::string_view input, std::size_t step) {
  std::string body;
  std::string out(step, '\0');
  while (!parser.is_done()) {
    beast::error_code ec;
    auto result = parser.putBody(input, out, ec);
    EXPECT_FALSE(ec) << ec.message();
    // EXPECT_FALSE only records the failure, so the loop must leave by itself on an error. One
    // count alone may be zero, as when chunk framing is consumed without giving output; both zero
    // means no progress, and another round would spin forever.
    if (ec || (result.consumed == 0 && result.produced == 0)) break;
    input.remove_prefix(result.consumed);
    body.append(out.data(), result.produced);
  }
  return body;
}

TEST(RequestParser, ReadsTheHeadAndLeavesTheBody) {
  RequestParser parser;
  std::string_view rest;
  ASSERT_FALSE(parseHead(parser, "POST /p?q HTTP/1.1\r\nHost: h\r\nX-A:  1 \r\nContent-Length: 5\r\n\r\nhelloNEXT", &rest));
  EXPECT_EQ(parser.method(), "POST");
  EXPECT_EQ(parser.target(), "/p?q");
  EXPECT_EQ(parser.version(), 11);
  ASSERT_EQ(parser.headers().size(), 3u);
  EXPECT_EQ(parser.headers().get("x-a"), "1");
  EXPECT_EQ(rest, "helloNEXT");
  // Content-Length ends the body after 5 of the 9 bytes left, so NEXT must not show up in it. The
  // 2-byte buffer forces several putBody calls.
  EXPECT_EQ(readBody(parser, rest, 2), "hello");
}

TEST(RequestParser, HeadArrivingInPiecesIsReadWhole) {
  std::string head = "GET /p HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(10000, 'v') + "\r\n\r\n";
  RequestParser parser;
  std::string buffered;  // what the connection keeps: bytes not yet consumed
  beast::error_code ec = beast::http::error::need_more;
  // The head is 10038 bytes, so it takes 1434 pieces of 7, and the blank line is complete only
  // with the last one. Starting from need_more lets the first round run.
  for (std::size_t i = 0; i < head.size() && ec == beast::http::error::need_more; i += 7) {
    buffered += head.substr(i, 7);
    std::string_view rest;
    ec = parseHead(parser, buffered, &rest);
    // rest views into buffered, so it is copied into a new string before buffered is replaced.
    buffered = std::string(rest);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.target(), "/p");
  EXPECT_EQ(parser.headers().get("X-Long")->size(), 10000u);
}

TEST(RequestParser, DecodesChunkedBodiesAndSkipsTrailers) {
  RequestParser parser;
  std::string_view rest;
  ASSERT_FALSE(parseHead(parser,
                         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n5;x=y\r\ndefgh\r\n0\r\nX-Trailer: t\r\n\r\n",
                         &rest));
  EXPECT_TRUE(parser.chunked());
  // The output buffer is smaller than a chunk, exactly the first chunk's 3 bytes, then larger than
  // the whole 8-byte body. Each size needs a new parser, as a finished one stays done.
  for (std::size_t step : {1, 3, 64}) {
    RequestParser again;
    std::string_view body_bytes;
    ASSERT_FALSE(parseHead(again,
                           "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n5;x=y\r\ndefgh\r\n0\r\nX-Trailer: t\r\n\r\n",
                           &body_bytes));
    EXPECT_EQ(readBody(again, body_bytes, step), "abcdefgh") << step;
    EXPECT_TRUE(again.is_done());
    EXPECT_FALSE(again.headers().has("X-Trailer"));
  }
}

TEST(RequestParser, HeadUpToTheLimitIsRead) {
  RequestParser parser;
  // The other parts of the head add 36 bytes, so this one ends 64 bytes below kHeadLimit and the
  // next one 36 bytes above it.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(RequestParser::kHeadLimit - 100, 'b') +
                     "\r\n\r\n";
  EXPECT_FALSE(parseHead(parser, head));
  RequestParser over;
  std::string too_big = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(RequestParser::kHeadLimit, 'b') +
                        "\r\n\r\n";
  EXPECT_EQ(parseHead(over, too_big), beast::http::error::header_limit);
}

TEST(RequestParser, RefusesMalformedHeads) {
  // The last three heads give conflicting answers to where the body ends. Both orders of
  // Content-Length and Transfer-Encoding are tried because the clash shows only at the second
  // field.
  for (std::string head : {"GET\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n", "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
                           "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                           "GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"}) {
    RequestParser parser;
    auto ec = parseHead(parser, head);
    // Every head here ends in a blank line, so need_more would mean the parser is still waiting
    // instead of refusing.
    EXPECT_TRUE(ec && ec != beast::http::error::need_more) << head;
  }
}

TEST(RequestParser, RefusesFoldedFieldValues) {
  // A line that starts with a space or tab would continue the value before it. The cases cover
  // fields that frame the body, an ordinary field, and a continuation holding nothing but a blank.
  for (std::string head : {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 5\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: h\r\nX-Note: one\r\n two\r\n\r\n",
                           "GET / HTTP/1.1\r\nX-Note: one\r\n \r\nHost: h\r\n\r\n"}) {
    RequestParser parser;
    auto ec = parseHead(parser, head);
    EXPECT_TRUE(ec && ec != beast::http::error::need_more) << head;
  }
  // Blanks inside a value and around it are no fold.
  RequestParser parser;
  ASSERT_FALSE(parseHead(parser, "GET / HTTP/1.1\r\nHost: h\r\nX-Note: \tone  two\t \r\n\r\n"));
  // The blanks at both ends are trimmed, while the two spaces inside stay as sent.
  EXPECT_EQ(parser.headers().get("X-Note"), "one  two");
}

TEST(RequestParser, RefusesMalformedChunks) {
  RequestParser parser;
  std::string_view rest;
  // The head itself is well formed and must pass; the fault is in the chunk size, zz, which is not
  // hexadecimal.
  ASSERT_FALSE(parseHead(parser, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", &rest));
  std::string out(16, '\0');
  beast::error_code ec;
  // Called directly, since readBody would report the expected error as a test failure.
  parser.putBody(rest, out, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace zk::http
