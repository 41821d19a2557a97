// An HTTP/1.x connection fed a client's bytes, through the whole handler
// chain built from a Config (CSRF, CSP, HSTS, CORS, request log, static
// files, the API gateway) as the server runs it. The API is a listener in
// the same process that reads a request head and answers with the bytes
// after the marker "@@UPSTREAM@@" in the input (a token answer when there is
// none), then closes.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fuzz_input.hpp"
#include "http/files/mime_types.hpp"
#include "http/h1/http1_connection.hpp"
#include "log/log.hpp"
#include "router/router.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kMarker = "@@UPSTREAM@@";

std::string tokenAnswer() {
  const std::string body =
      R"({"accessToken":"a.b.c","refreshToken":"r.s.t","accessExpire":1900000000,"refreshExpire":1900000600})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The static files: an index page, a script with its gzip twin.
std::string makeStaticDir() {
  char dir[] = "/tmp/zk-fuzz-www-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  std::ofstream(std::string(dir) + "/index.html") << "<!doctype html><title>ui</title><script src=/app.js></script>";
  std::ofstream(std::string(dir) + "/app.js") << "console.log('ui');\n";
  std::ofstream(std::string(dir) + "/app.js.gz") << "not really gzip";
  return dir;
}

struct Harness {
  asio::io_context io{1};
  tcp::acceptor front{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor api{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string static_dir = makeStaticDir();
  zk::config::Config config;
  std::shared_ptr<zk::http::ConnectionSettings> settings;
  std::string upstream_answer;

  Harness() {
    zk::log::Init(::open("/dev/null", O_WRONLY), zk::log::kDebug);
    zk::config::FlagSet set;
    const std::vector<std::string> args = {
        "-csrf-secret=0123456789abcdef0123456789abcdef",
        "-csrf-cookie-ttl=0",  // no age check: the corpus keeps valid sessions
        "-csrf-trusted-origins=trusted.example",
        "-cors-allowed-origins=https://ui.example",
        "-hsts",
        "-app-request-log",
        "-app-log-level=debug",
        "-app-static-path=" + static_dir,
        "-api-hosts=http://" + api.local_endpoint().address().to_string() + ":" +
            std::to_string(api.local_endpoint().port()),
        "-api-timeout=5s",
        "-browser-security-exclusions=/api/v1/public",
    };
    auto parsed = zk::config::Init(set, "fuzz", args, [](const std::string&) { return std::nullopt; });
    if (!parsed) std::abort();
    config = std::move(parsed.value());
    zk::http::mediaTypes();
    settings = std::make_shared<zk::http::ConnectionSettings>();
    settings->handler = zk::router::buildChain(config);
    settings->read_timeout = std::chrono::seconds(10);
    settings->write_timeout = std::chrono::seconds(10);
    asio::co_spawn(io, serveApi(), asio::detached);
  }

  // A connection to the front listener, both ends. Made through the event
  // loop: libFuzzer's timeout alarm interrupts blocking system calls, and a
  // blocking connect or accept would then fail with EINTR.
  std::pair<tcp::socket, tcp::socket> connectedPair() {
    tcp::socket near(io), far(io);
    error_code connected, accepted;
    bool connect_done = false, accept_done = false;
    front.async_accept(far, [&](error_code ec) { accepted = ec, accept_done = true; });
    near.async_connect(front.local_endpoint(), [&](error_code ec) { connected = ec, connect_done = true; });
    while (!(connect_done && accept_done)) io.run_one();
    if (connected || accepted) std::abort();
    return {std::move(near), std::move(far)};
  }

  asio::awaitable<void> serveApi() {
    for (;;) {
      tcp::socket s = co_await api.async_accept(asio::use_awaitable);
      asio::co_spawn(io, answerApi(std::move(s), upstream_answer), asio::detached);
    }
  }

  static asio::awaitable<void> answerApi(tcp::socket s, std::string answer) {
    std::string in;
    char buffer[4096];
    error_code ec;
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < (1u << 20)) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      in.append(buffer, n);
    }
    co_await asio::async_write(s, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
};

asio::awaitable<void> client(tcp::socket s, std::string_view request, bool& done) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(request.data(), request.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  s.shutdown(tcp::socket::shutdown_send, ec);
  char buffer[16384];
  while (!ec) co_await s.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  std::string_view text = zk::fuzz::asText(data, size);
  std::string_view request = text;
  h.upstream_answer = tokenAnswer();
  if (auto at = text.find(kMarker); at != std::string_view::npos) {
    request = text.substr(0, at);
    h.upstream_answer = std::string(text.substr(at + kMarker.size()));
  }

  auto [near, far] = h.connectedPair();
  bool client_done = false, server_done = false;
  asio::co_spawn(h.io, zk::http::serveHttp1(std::move(far), h.settings, "127.0.0.1:40000", false),
                 [&](std::exception_ptr) { server_done = true; });
  asio::co_spawn(h.io, client(std::move(near), request, client_done), asio::detached);
  while (!(client_done && server_done)) h.io.run_one();
  return 0;
}
