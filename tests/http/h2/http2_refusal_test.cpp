// Peers that abuse the protocol are refused in the protocol: the connection
// ends with a GOAWAY naming why, sent and flushed before the close, while
// other connections go on being served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h2/http2_raw_frames.hpp"
#include "http/h2/http2_test_client.hpp"
#include "http/tls/tls_test_server.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;
using test::h2Frame;
using test::h2Word;
using ::testing::Optional;

namespace asio = boost::asio;

asio::awaitable<void> answerOk(ResponseWriter& w, Request&) { co_await respond(w, 200, std::string(100, 'k')); }

std::string repeat(const std::string& unit, int times) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// HEADERS then RST_STREAM for `streams` requests in a row.
std::string rapidReset(int streams) {
  std::string out;
  for (int i = 0; i < streams; ++i) {
    auto id = static_cast<std::uint32_t>(1 + 2 * i);
    out += h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, test::hpackGet());
    out += h2Frame(NGHTTP2_RST_STREAM, 0, id, h2Word(NGHTTP2_CANCEL));
  }
  return out;
}

// A request whose header block goes on in CONTINUATION frames, `frames` of
// them, each carrying `field_size` bytes of one field.
std::string continued(int frames, std::size_t field_size) {
  std::string out = h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, test::hpackGet());
  for (int i = 0; i < frames; ++i) {
    out += h2Frame(NGHTTP2_CONTINUATION, 0, 1, test::hpackLiteral("x-c", std::string(field_size, 'c')));
  }
  return out;
}

struct AbuseCase {
  const char* name;
  std::string frames;  // after the preface and an empty SETTINGS
  std::uint32_t goaway;
};

TEST(Http2Refusals, AbuseEndsWithGoawayNamingWhy) {
  const AbuseCase cases[] = {
      {"rapid reset", rapidReset(1500), NGHTTP2_ENHANCE_YOUR_CALM},
      {"SETTINGS flood", repeat(h2Frame(NGHTTP2_SETTINGS, 0, 0, ""), 5000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING flood", repeat(h2Frame(NGHTTP2_PING, 0, 0, "12345678"), 5000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"WINDOW_UPDATE flood", repeat(h2Frame(NGHTTP2_WINDOW_UPDATE, 0, 0, h2Word(1)), 5000),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PRIORITY flood", repeat(h2Frame(NGHTTP2_PRIORITY, 0, 3, h2Word(0) + "\x0f"), 5000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"CONTINUATION flood", continued(1000, 10), NGHTTP2_ENHANCE_YOUR_CALM},
      {"header block far over the size a request may have", continued(20, 16000), NGHTTP2_ENHANCE_YOUR_CALM},
      // Not abuse, a broken peer: the code says so.
      {"DATA on the connection", h2Frame(NGHTTP2_DATA, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR},
  };
  test::TlsTestServer server(answerOk);
  for (const AbuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      test::TlsClient tls(server.port(), test::TlsClientOptions{{"h2"}});
      ASSERT_TRUE(tls.handshake());
      ASSERT_EQ(tls.alpn(), "h2");
      try {
        tls.writeAll(test::kClientPreface + h2Frame(NGHTTP2_SETTINGS, 0, 0, "") + c.frames);
      } catch (const std::exception&) {
        // The server may close before all of it is written: what it sent is read below.
      }
      EXPECT_THAT(test::readUntilClosed(tls).goaway, Optional(c.goaway));
    }
    // Another connection is served as before.
    test::Http2TestClient fresh(server.port());
    auto id = fresh.submit({});
    ASSERT_TRUE(fresh.finish(id));
    EXPECT_EQ(fresh.response(id).status, 200);
  }
}

// A client that never opens its window for the answers: each stream is
// reset once the write time limit has passed, then the idle connection ends.
TEST(Http2Refusals, ClosedWindowIsEndedByTheWriteTimeLimit) {
  test::TlsTestServer server(answerOk, 300ms, 300ms);
  test::TlsClient tls(server.port(), test::TlsClientOptions{{"h2"}});
  ASSERT_TRUE(tls.handshake());
  std::string out = test::kClientPreface + h2Frame(NGHTTP2_SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6));
  for (std::uint32_t id : {1u, 3u, 5u}) {
    out += h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, test::hpackGet());
  }
  tls.writeAll(out);
  auto seen = test::readUntilClosed(tls);
  EXPECT_EQ(seen.count[NGHTTP2_DATA], 0);
  for (std::int32_t id : {1, 3, 5}) EXPECT_THAT(seen.resets, ::testing::Contains(std::pair{id, NGHTTP2_CANCEL}));
  EXPECT_THAT(seen.goaway, Optional(static_cast<std::uint32_t>(NGHTTP2_NO_ERROR)));
}

}  // namespace
}  // namespace zk::http
