// The HTTP/2 session of a server connection fed a client's frames: the input
// follows the connection preface, and arrives in pieces whose sizes the input
// picks, with the frames the server answers taken between them. A small
// handler reads each request's body and answers with a body; at the end the
// deadlines pass and the connection goes away with handlers still running.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "http/h2/http2_session.hpp"

namespace asio = boost::asio;
using namespace zk::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> answer(ResponseWriter& w, Request& r) {
  auto body = co_await readAll(*r.body, 64 * 1024);
  if (r.path == "/stream") {
    // Written in pieces, without a length: flow control paces them.
    w.headers().set("Content-Type", "text/plain");
    for (int i = 0; i < 8; ++i) co_await w.write(std::string(20000, 'x'));
    co_return;
  }
  w.headers().set("Content-Type", "application/octet-stream");
  co_await respond(w, body ? 200 : 413, std::string(body ? body->size() + r.path.size() : 10, 'y'));
}

struct Harness {
  asio::io_context io{1};
  std::shared_ptr<ConnectionSettings> settings = [] {
    auto s = std::make_shared<ConnectionSettings>();
    s->handler = answer;
    s->read_timeout = std::chrono::seconds(10);
    s->write_timeout = std::chrono::seconds(10);
    return s;
  }();
};

asio::awaitable<void> run(std::shared_ptr<Http2Stream> stream, std::shared_ptr<int> running,
                          std::shared_ptr<const ConnectionSettings> settings) {
  std::exception_ptr failure;
  try {
    if (stream->refusal()) {
      co_await respond(stream->writer(), stream->refusal()->status, stream->refusal()->body);
    } else {
      co_await settings->handler(stream->writer(), stream->request());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    stream->recoverFrom(failure);
  } else {
    stream->finish();
  }
  --*running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  auto running = std::make_shared<int>(0);
  std::string out;
  {
    Http2Session session(
        h.settings, "127.0.0.1:40000", true, h.io.get_executor(),
        Http2Session::Events{
            [&](std::shared_ptr<Http2Stream> stream) {
              ++*running;
              asio::co_spawn(h.io, run(std::move(stream), running, h.settings), asio::detached);
            },
            [] {},
            [](Http2Session::Clock::time_point) {},
        });
    auto pump = [&] {
      bool usable = true;
      for (int round = 0; round < 64 && usable; ++round) {
        h.io.poll();
        h.io.restart();
        out.clear();
        usable = session.produce(out, 64 * 1024);
        if (out.empty()) break;
      }
      return usable;
    };

    bool usable = session.receive({reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()});
    // The first byte picks the piece size (1 to 256 bytes, or all at once).
    const std::size_t piece = size == 0 || data[0] == 0 ? size : data[0];
    std::size_t at = size == 0 ? 0 : 1;
    while (usable && at < size) {
      const std::size_t n = std::min(piece == 0 ? size : piece, size - at);
      usable = session.receive({data + at, n}) && pump();
      at += n;
      if (session.finished()) break;
    }
    pump();
    // Every deadline passes, then the connection is gone.
    session.expire(Http2Session::Clock::now() + std::chrono::hours(1));
    pump();
    session.abandon();
    for (int round = 0; round < 64 && *running > 0; ++round) {
      h.io.poll();
      h.io.restart();
    }
    ZK_FUZZ_CHECK(*running == 0);
  }
  h.io.poll();
  h.io.restart();
  return 0;
}
