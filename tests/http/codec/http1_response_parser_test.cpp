/*
 * Drives Http1ResponseParser with whole answers cut into pieces and compares what it reports with
 * a table. parse() plays the connection: it offers the parser its buffer, removes what each step
 * consumed, adds more bytes on demand and calls finish() once they run out. cases() builds the
 * table, and each row is run with several piece sizes, so that a result which depends on where the
 * cuts fall shows up. The remaining tests look at the fields of the final head, at bytes beyond
 * the answer and at reuse after reset().
 */
#include "http/codec/http1_response_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zk::http {
namespace {

using ::testing::HasSubstr;

// Collects what one answer produced. A head that is refused leaves `status` empty, while an error
// later on leaves the status and the body bytes delivered so far in place. Exactly one of `done`
// and a non-empty `error` is expected at the end.
struct Parsed {
  std::optional<int> status;  // of the head reported
  Headers headers;
  std::string body;
  bool done = false;
  bool keep_alive = false;
  std::string error;
  std::size_t left = 0;  // bytes after the end of the answer
};

// Feeds `bytes` in pieces of `step` as a connection would deliver them,
// keeping what the parser did not consume; the connection ends after them.
Parsed parse(std::string_view bytes, bool to_head_request, std::size_t step) {
  Http1ResponseParser parser;
  // The parser must know of a HEAD request beforehand: the answer may state a Content-Length of 10
  // and yet have no body, and the parser would otherwise wait for those bytes.
  parser.reset(to_head_request);
  std::string buffer;
  std::size_t fed = 0;
  Parsed out;
  for (;;) {
    // Once everything is fed and consumed, the closed connection is reported instead of an empty
    // buffer. The end of a sound answer can therefore come from finish() too: after the "ok" of a
    // two-byte body it has to say Done and leave keepAlive() true.
    const auto s = fed == bytes.size() && buffer.empty() ? parser.finish() : parser.next(buffer);
    // The piece is copied before the erase below shifts the buffer, so it is right even if it
    // points into that buffer.
    if (s.event == Http1ResponseParser::Event::Body) out.body += s.body;
    buffer.erase(0, s.consumed);
    switch (s.event) {
      case Http1ResponseParser::Event::Head:
        out.status = parser.status();
        out.headers = parser.headers();
        continue;
      case Http1ResponseParser::Event::Body:
        continue;
      case Http1ResponseParser::Event::Done:
        out.done = true;
        out.keep_alive = parser.keepAlive();
        // Counts the bytes that were fed but not consumed and those never fed, so the sum does not
        // depend on `step`.
        out.left = buffer.size() + (bytes.size() - fed);
        return out;
      case Http1ResponseParser::Event::Error:
        out.error = parser.error();
        // After an error the place where the next answer starts is unknown, so the connection must
        // not be used again.
        EXPECT_FALSE(parser.keepAlive());
        return out;
      case Http1ResponseParser::Event::NeedMore:
        // The parser wants more than will ever come. Whether this is a proper end or a cut is for
        // finish() to say, as a body without framing ends with the connection while one with a
        // stated length does not.
        if (fed == bytes.size()) {
          const auto end = parser.finish();
          if (end.event == Http1ResponseParser::Event::Done) {
            out.done = true;
            out.keep_alive = parser.keepAlive();
          } else {
            out.error = parser.error();
          }
          return out;
        }
        buffer.append(bytes.substr(fed, step));
        // Clamped to the size, because the tests for the end of input above compare for equality.
        fed = std::min(bytes.size(), fed + step);
        continue;
    }
  }
}

// One row of the table. `keep_alive` is compared only when `error` is empty; `status` and `body`
// are compared in both cases, so a row with an error also states what was delivered before it.
struct Case {
  std::string name;
  std::string bytes;
  std::optional<int> status;  // of the head, if one is reported
  std::string body;
  bool keep_alive = false;
  std::string error;          // part of the error; empty: the answer ends cleanly
  bool to_head_request = false;
};

// Ends its own line but not the head: each row adds its fields and the blank line.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

std::vector<Case> cases() {
  // The seven bytes of "X-Big: " come on top of the full bound, so the line is too long in a head
  // and in trailers alike.
  const std::string long_line = "X-Big: " + std::string(kMaxResponseHeadLine, 'a') + "\r\n";
  // Each line takes about half the bound for a line, while together they exceed the bound for a
  // head. The rows that use them thus meet the total bound and not the one for lines.
  std::string many_fields;
  while (many_fields.size() <= kMaxResponseHead) many_fields += "X-Part: " + std::string(kMaxResponseHeadLine / 2, 'b') + "\r\n";
  // Some rows rest on arithmetic. With 10 bytes promised and 2 received, 8 are remaining. Chunk
  // sizes are hexadecimal, so A announces the ten digits. A chunk of size 1 holding "ab" delivers
  // the a, then fails because b stands where the line break belongs. The longest line accepted is
  // exactly kMaxResponseHeadLine without its line break, and that head totals 15 bytes less than
  // kMaxResponseHead. Of the 1xx answers 100 and 103 are skipped, but 101 is final. A length next
  // to chunked coding is ignored, yet the connection is not kept.
  return {
      {"Content-Length", kOk + "Content-Length: 2\r\n\r\nok", 200, "ok", true, ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", 200, "x", true, ""},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "", true, ""},
      // Status lines: any number is read, so that it can be refused as such.
      {"four digits", "HTTP/2 1000 X\r\n\r\nrest", 1000, "rest", false, ""},
      {"negative", "HTTP/2 -5 X\r\n\r\n", -5, "", false, ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, "", false, ""},
      {"not HTTP", "ICY 200 OK\r\n\r\n", std::nullopt, "", false, "not an HTTP/1.x response"},
      {"no status", "HTTP/1.1 OK\r\n\r\n", std::nullopt, "", false, "malformed status line"},
      {"version 0", "HTTP/0.9 200 OK\r\n\r\n", std::nullopt, "", false, "HTTP version"},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk +
           "Content-Length: 2\r\n\r\nok",
       200, "ok", true, ""},
      // Fields.
      {"folded line dropped", kOk + "X-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", 200, "", true, ""},
      {"space before colon", kOk + "Content-Length : 2\r\n\r\nok", std::nullopt, "", false, "invalid header field"},
      {"line without colon ignored", kOk + "nonsense\r\nContent-Length: 0\r\n\r\n", 200, "", true, ""},
      // Content-Length.
      {"same length twice", kOk + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true, ""},
      {"conflicting lengths", kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok", std::nullopt, "", false,
       "conflicting Content-Length"},
      {"conflicting list", kOk + "Content-Length: 2, 3\r\n\r\nok", std::nullopt, "", false, "conflicting Content-Length"},
      {"negative length", kOk + "Content-Length: -1\r\n\r\n", std::nullopt, "", false, "invalid Content-Length"},
      {"signed length", kOk + "Content-Length: +1\r\n\r\nx", std::nullopt, "", false, "invalid Content-Length"},
      {"huge length", kOk + "Content-Length: 99999999999999999999\r\n\r\n", std::nullopt, "", false,
       "invalid Content-Length"},
      {"closed before the length", kOk + "Content-Length: 10\r\n\r\nab", 200, "ab", false,
       "transfer closed with 8 bytes remaining to read"},
      // Chunked.
      {"chunked with extensions and trailers",
       kOk + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2 ; a=\"b\"\r\nde\r\nA\r\n0123456789\r\n0\r\n"
             "X-Trailer: t\r\n\r\n",
       200, "abcde0123456789", true, ""},
      {"chunked last of the codings", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200, "x",
       true, ""},
      {"chunked wins over a length", kOk + "Content-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       200, "x", false, ""},
      {"chunk size not hex", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 200, "", false,
       "invalid chunk size"},
      {"chunk size with junk", kOk + "Transfer-Encoding: chunked\r\n\r\n2x\r\nab\r\n0\r\n\r\n", 200, "", false,
       "invalid chunk size"},
      {"chunk size overflows", kOk + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n", 200, "", false,
       "invalid chunk size"},
      {"chunk longer than its size", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 200, "a", false,
       "invalid chunk"},
      {"chunk-size line too long",
       kOk + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine, 'e') + "\r\nx\r\n0\r\n\r\n", 200, "",
       false, "invalid chunk size"},
      {"closed mid-chunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", 200, "ab", false,
       "transfer closed with outstanding read data remaining"},
      {"closed in the trailers", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n", 200, "", false,
       "transfer closed with outstanding read data remaining"},
      {"trailer line too long", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + long_line + "\r\n", 200, "", false,
       "trailers too large"},
      {"trailers too large", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + many_fields + "\r\n", 200, "", false,
       "trailers too large"},
      // Bodies that end with the connection, and none at all.
      {"no framing", kOk + "\r\nuntil the end", 200, "until the end", false, ""},
      {"a coding other than chunked", kOk + "Transfer-Encoding: gzip\r\n\r\nraw", 200, "raw", false, ""},
      {"answer to HEAD", kOk + "Content-Length: 10\r\n\r\n", 200, "", true, "", true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", 204, "", true, ""},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", 304, "", true, ""},
      // Whether the connection lives on.
      {"Connection: close", kOk + "Connection: close\r\nContent-Length: 0\r\n\r\n", 200, "", false, ""},
      {"close among others", kOk + "Connection: Upgrade, Close\r\nContent-Length: 0\r\n\r\n", 200, "", false, ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false, ""},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 200, "", true,
       ""},
      // Bounds and ends.
      {"head line too long", kOk + long_line + "Content-Length: 0\r\n\r\n", std::nullopt, "", false,
       "response head too large"},
      {"head too large", kOk + many_fields + "Content-Length: 0\r\n\r\n", std::nullopt, "", false,
       "response head too large"},
      {"endless head line", kOk + "X: " + std::string(kMaxResponseHeadLine + 10, 'a'), std::nullopt, "", false,
       "response head too large"},
      {"longest line and head taken",
       kOk + "X-Big: " + std::string(kMaxResponseHeadLine - 7, 'a') + "\r\n" +
           many_fields.substr(0, kMaxResponseHead - kMaxResponseHeadLine - kOk.size() - 40) + "\r\nContent-Length: 0\r\n\r\n",
       200, "", true, ""},
      {"nothing at all", "", std::nullopt, "", false, "Empty reply from server"},
      {"closed in the head", kOk + "Content-Length: 1\r\n", std::nullopt, "", false, "before the end of the response head"},
  };
}

TEST(Http1ResponseParser, ReadsAnswersFedInAnyPieces) {
  for (const auto& c : cases()) {
    // The answers of a bounds' size go in fewer pieces: the test stays quick.
    const std::vector<std::size_t> steps = c.bytes.size() < 10000 ? std::vector<std::size_t>{1, 7, 1 << 20}
                                                                  : std::vector<std::size_t>{4093, 1 << 20};
    // Pieces of one byte cut inside every line break, status line and chunk size. The largest step
    // is 1 MiB, which hands over any shorter answer at once.
    for (std::size_t step : steps) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      const Parsed p = parse(c.bytes, c.to_head_request, step);
      // An empty optional on both sides also matches: it shows that a refused head was never
      // reported.
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.body, c.body);
      if (c.error.empty()) {
        EXPECT_TRUE(p.done) << p.error;
        EXPECT_EQ(p.keep_alive, c.keep_alive);
      } else {
        EXPECT_FALSE(p.done);
        // Only a part of the message is compared, so its wording may grow around that part.
        EXPECT_THAT(p.error, HasSubstr(c.error));
      }
    }
  }
}

// The pieces of five bytes cut through both heads. Link belongs to the interim answer and must not
// show up among the final fields. Repeated fields stay separate and in order, the white space
// around b=2 is removed, and a field without a value is present and empty.
TEST(Http1ResponseParser, KeepsFieldsOfTheFinalHeadInOrder) {
  const Parsed p = parse("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk +
                             "Set-Cookie: a=1\r\nX-Empty:\r\nSet-Cookie:  b=2 \r\nContent-Length: 0\r\n\r\n",
                         false, 5);
  ASSERT_TRUE(p.done) << p.error;
  EXPECT_FALSE(p.headers.has("Link"));
  EXPECT_EQ(p.headers.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(p.headers.get("X-Empty"), "");
}

TEST(Http1ResponseParser, StopsAtTheEndOfTheAnswer) {
  // What follows belongs to no request: the caller sees it is there.
  const Parsed p = parse(kOk + "Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false, 1 << 20);
  ASSERT_TRUE(p.done);
  EXPECT_EQ(p.body, "ok");
  // The bytes left over are the second status line, which has the same 17 bytes as kOk. The parser
  // neither consumes them nor treats them as an error.
  EXPECT_EQ(p.left, kOk.size());

  // A parser reset for the next answer on the same connection starts clean.
  Http1ResponseParser parser;
  parser.reset(false);
  // Sets what could leak into the next answer: the closing of the connection and a field of its
  // own.
  const std::string first = kOk + "Connection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(parser.next(first).event, Http1ResponseParser::Event::Head);
  // The head took the whole string, and with a length of zero the end needs no more input, so an
  // empty view is enough.
  EXPECT_EQ(parser.next("").event, Http1ResponseParser::Event::Done);
  EXPECT_FALSE(parser.keepAlive());
  // Without this the second answer would still carry the X-A field and the refusal to keep the
  // connection, which the checks below would catch.
  parser.reset(false);
  EXPECT_FALSE(parser.started());
  const std::string second = kOk + "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(parser.next(second).event, Http1ResponseParser::Event::Head);
  EXPECT_FALSE(parser.headers().has("X-A"));
  EXPECT_EQ(parser.next("").event, Http1ResponseParser::Event::Done);
  // The second answer says nothing about the connection, so the HTTP/1.1 default of keeping it
  // must apply again.
  EXPECT_TRUE(parser.keepAlive());
}

}  // namespace
}  // namespace zk::http
