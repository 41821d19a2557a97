// Serving HTTPS as clients see it: the protocol versions taken, the ALPN
// choice and the protocol it leads to, HTTP/1.1 over TLS, and handshakes that
// fail or never come.
#include "http/tls/tls_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/tls/tls_test_credentials.hpp"
#include "http/tls/tls_test_server.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;
using test::TlsClient;
using test::TlsClientOptions;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Tells how the request arrived.
boost::asio::awaitable<void> describe(ResponseWriter& w, Request& r) {
  // The path stands last, so a client that has found "path=" and its full path in the stream has
  // read the whole body.
  std::string text = "tls=" + std::string(r.tls ? "yes" : "no") +
                     " protocol=" + (r.protocol == Protocol::HTTP2 ? "2" : r.protocol == Protocol::HTTP11 ? "1.1" : "1.0") +
                     " host=" + r.host + " path=" + r.path;
  co_await respond(w, 200, text);
}

TEST(TlsServer, TakesTls12And13Only) {
  test::TlsTestServer server(describe);
  struct Case {
    int version;
    bool accepted;
  };
  // TLS 1.0 and 1.1 must be refused even by a client that can speak them, and TLS 1.2 and 1.3 both
  // taken.
  const Case cases[] = {
      {TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    bool accepted = false;
    int version = 0;
    {
      // Lowest and highest version are the same, so the client offers just this one and cannot
      // hide a refusal by settling on another.
      TlsClient client(server.port(), TlsClientOptions{{}, c.version, c.version});
      accepted = client.handshake();
      version = client.version();
      char byte;
      // Reads the bare socket under the TLS layer and drops what comes, such as an alert. Without
      // the wait the capture below could end before the server has written its line. The client's
      // receive limit of 10 s ends the loop if no close arrives.
      while (!accepted && ::recv(client.fd(), &byte, 1, 0) > 0) {
        // until the server has closed
      }
    }
    // The diagnostic is written before the server closes the connection.
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, c.accepted) << std::hex << c.version;
    if (c.accepted) {
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(diagnostics, "");
    } else {
      EXPECT_THAT(diagnostics, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                            "http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: .+\n"));
      EXPECT_THAT(diagnostics, HasSubstr("unsupported protocol"));
    }
  }
}

TEST(TlsServer, AlpnChoosesTheProtocolSpokenAfterTheHandshake) {
  test::TlsTestServer server(describe);
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  };
  // The second case shows that the server's preference counts and not the client's order: h2 wins
  // though it is offered last. With no offer, or none the server knows, the handshake still
  // succeeds without a protocol chosen and HTTP/1.1 is spoken.
  const Case cases[] = {
      {{"h2", "http/1.1"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},
      {{"spdy/3"}, ""},
  };
  for (const Case& c : cases) {
    TlsClient client(server.port(), TlsClientOptions{c.offered});
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.alpn(), c.chosen);
    if (c.chosen == "h2") {
      // The server speaks first in HTTP/2: a SETTINGS frame (type 4 on stream 0).
      client.writeAll("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
      std::string frames = client.readSome();
      // An HTTP/2 frame header is 9 bytes: length in 0 to 2, type in 3, flags in 4, stream number
      // in 5 to 8.
      ASSERT_GE(frames.size(), 9u);
      EXPECT_EQ(frames[3], 4);
      EXPECT_EQ(frames.substr(5, 4), std::string(4, '\0'));
    } else {
      // "Connection: close" makes the server end the stream after its answer; readAll would
      // otherwise wait for a time limit.
      client.writeAll("GET /a?b HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n");
      std::string response = client.readAll();
      EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(response, HasSubstr("\r\n\r\ntls=yes protocol=1.1 host=example.test path=/a"));
    }
  }
}

TEST(TlsServer, Http11OverTlsKeepsConnectionsAlive) {
  test::TlsTestServer server(describe);
  TlsClient client(server.port(), TlsClientOptions{{"http/1.1"}});
  ASSERT_TRUE(client.handshake());
  for (int i = 0; i < 3; ++i) {
    std::string path = "/n" + std::to_string(i);
    client.writeAll("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string response;
    // A kept connection gives no end to read up to, so the loop looks for this round's own path,
    // /n0, /n1 or /n2.
    while (response.find("path=" + path) == std::string::npos) {
      std::string part = client.readSome();
      // An empty part means a closed connection or 10 s of silence; going on would loop for ever.
      ASSERT_FALSE(part.empty()) << response;
      response += part;
    }
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(TlsServer, ReturningClientsResumeTheirSessionByTicket) {
  test::TlsTestServer server(describe);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto fetch = [](TlsClient& client) {
      client.writeAll("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string response;
      while (response.find("path=/again") == std::string::npos) {
        std::string part = client.readSome();
        // Returns what has come so far instead of failing inside the lambda; the caller's check
        // for "200 OK" then reports it.
        if (part.empty()) break;
        response += part;
      }
      return response;
    };
    // Both clients are held to one version, as a session can only be resumed under the version it
    // was made with.
    TlsClientOptions options{{"http/1.1"}, version, version};
    TlsClient first(server.port(), options);
    ASSERT_TRUE(first.handshake());
    EXPECT_FALSE(SSL_session_reused(first.ssl()));
    // (Over TLS 1.3 the ticket comes after the handshake, before the answer.)
    ASSERT_THAT(fetch(first), HasSubstr("200 OK"));
    // The session is taken after the first answer, since a TLS 1.3 session cannot be resumed
    // before its ticket has been read. SSL_get1_session adds a reference that this test has to
    // give back.
    SSL_SESSION* session = SSL_get1_session(first.ssl());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(SSL_SESSION_is_resumable(session));

    TlsClient second(server.port(), options);
    // Must come before the handshake, which offers the session. The SSL object takes its own
    // reference, so ours can be freed on the next line.
    SSL_set_session(second.ssl(), session);
    SSL_SESSION_free(session);
    ASSERT_TRUE(second.handshake());
    EXPECT_TRUE(SSL_session_reused(second.ssl()));
    EXPECT_THAT(fetch(second), HasSubstr("200 OK"));
  }
  // The tickets carry the sessions: the server keeps none of them.
  EXPECT_EQ(SSL_CTX_sess_number(server.context()), 0);
}

// Reads the whole body first, then tells how the request arrived.
boost::asio::awaitable<void> readThenDescribe(ResponseWriter& w, Request& r) {
  // With the body read first, at most 1 MiB of it, a malformed or stalled one fails before any
  // answer has begun, and the client gets a 400 or 408 instead of a 200.
  co_await readAll(*r.body, 1 << 20);
  co_await describe(w, r);
}

TEST(TlsServer, ConnectionsTheServerEndsCloseWithCloseNotify) {
  // The short read limit brings the 408 for the stalled body well before the client's own receive
  // limit of 10 s.
  test::TlsTestServer server(readThenDescribe, 300ms);
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
    bool client_closes = false;  // the client sends its close_notify after the answer
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the malformed body the chunk announces 3 bytes but 5 follow, so "lo" stands where the line
  // end belongs. The body that stops sends 3 of its 10 bytes.
  const Case cases[] = {
      {"Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"idle after the answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
      {"client's own close_notify", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"refused request", "GET /a#b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"malformed body", chunked + "3\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"body that stops", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout"},
  };
  for (const Case& c : cases) {
    TlsClient client(server.port(), TlsClientOptions{{"http/1.1"}});
    ASSERT_TRUE(client.handshake()) << c.what;
    client.writeAll(c.request);
    std::string response;
    if (c.client_closes) {
      while (response.find("path=/") == std::string::npos) {
        std::string part = client.readSome();
        ASSERT_FALSE(part.empty()) << c.what;
        response += part;
      }
      EXPECT_EQ(SSL_shutdown(client.ssl()), 0) << c.what;  // ours sent, the server's still to come
    }
    // In the case where the client closes first, this reads on to the server's close_notify;
    // SSL_read has to meet it before the flag checked below is set.
    response += client.readAll();
    EXPECT_THAT(response, ::testing::StartsWith(c.status_line + "\r\n")) << c.what;
    // The end came as a close_notify, not as a bare end of the TCP stream.
    EXPECT_TRUE(SSL_get_shutdown(client.ssl()) & SSL_RECEIVED_SHUTDOWN) << c.what;
  }
}

TEST(TlsServer, SilentClientIsDroppedAfterTheReadTimeLimit) {
  test::TlsTestServer server(describe, 200ms);
  ::testing::internal::CaptureStderr();
  {
    // The constructor only connects the TCP socket; handshake() is never called, so the server
    // waits for a first byte.
    TlsClient client(server.port());
    // No ClientHello: the server gives up and closes; our read sees the end.
    EXPECT_TRUE(client.readable(10000));
    char byte;
    // Zero means an orderly close with nothing sent before it, not even an alert.
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0);
  }
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostics, HasSubstr("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_THAT(diagnostics, HasSubstr(": handshake timed out\n"));
}

TEST(TlsServer, PlainHttpOnTheTlsPortIsRefused) {
  test::TlsTestServer server(describe);
  ::testing::internal::CaptureStderr();
  {
    TlsClient client(server.port());
    std::string_view request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // Goes out on the bare socket, below the TLS layer, so that the server gets the plain text
    // where it expects a ClientHello.
    ASSERT_EQ(::send(client.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(client.readable(10000));
    char buf[512];
    // Reads until the server has closed, so that its diagnostic is written before the capture
    // ends.
    while (::recv(client.fd(), buf, sizeof buf, 0) > 0) {
    }
  }
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostics, HasSubstr("http: TLS handshake error from 127.0.0.1:"));
}

}  // namespace
}  // namespace zk::http
