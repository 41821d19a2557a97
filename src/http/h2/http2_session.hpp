#pragma once
// The HTTP/2 protocol of one server connection, on nghttp2, apart from the
// socket: bytes received go in, frames to send come out, requests are handed
// over as streams. The connection around it moves the bytes and runs the
// handlers. Everything happens on the connection's thread.
//
// Protections: a bound on concurrent streams and on the header list, a bound
// on RST_STREAM frames per second (rapid reset), on SETTINGS, PING, PRIORITY
// and WINDOW_UPDATE frames per second, on SETTINGS entries and on queued
// SETTINGS and PING acknowledgements (floods), and on CONTINUATION frames; a
// peer that breaks one is sent GOAWAY (ENHANCE_YOUR_CALM; PROTOCOL_ERROR and
// the like for a broken peer) and the connection ends once it is out.
// What all streams together make the server hold is bounded per connection
// (Http2Budget) and, with all other connections, per process (ServerMemory):
// header lists past either end the connection with GOAWAY
// (ENHANCE_YOUR_CALM), a request body kept whole past either resets its
// stream (ENHANCE_YOUR_CALM).

#include <nghttp2/nghttp2.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/server/server.hpp"
#include "http/h2/http2_budget.hpp"
#include "http/h2/http2_frame_rate.hpp"
#include "http/h2/http2_stream.hpp"

namespace zk::http {

// Decoded header lists the streams of one connection may hold together. A
// browser's request head is a few KiB, tens at most: 100 concurrent streams
// of 40 KiB each fit. Without it, a few hundred bytes of HPACK references to
// one large table entry decode to a header list of 1 MiB per stream, and one
// connection holds a hundred of them.
inline constexpr std::size_t kConnectionHeaderLists = 4u << 20;
// All a connection's streams may hold together: header lists, request
// bodies kept whole by the layers above (a form body of up to 10 MiB, read
// for its CSRF token: 16 MiB of string when it came without a length) or not
// yet read, response data queued to go out. One such body and the rest fit;
// a hundred streams of them do not.
inline constexpr std::size_t kConnectionMemory = 24u << 20;

struct Http2Limits {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t max_header_list_size = (1u << 20) + 4096;  // as for an HTTP/1.1 request head
  std::int32_t stream_window = 256 * 1024;      // request body bytes buffered per stream
  std::int32_t connection_window = 1024 * 1024; // and per connection
  std::size_t connection_header_lists = kConnectionHeaderLists;
  std::size_t connection_memory = kConnectionMemory;
};

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;

  struct Events {
    // A request's header block is complete: run its handler.
    std::function<void(std::shared_ptr<Http2Stream>)> request;
    // Frames wait to be sent.
    std::function<void()> output;
    // A deadline was set that may come before every other one.
    std::function<void(Clock::time_point)> deadline;
  };

  Http2Session(std::shared_ptr<const ConnectionSettings> settings, std::string remote_address, bool tls,
               boost::asio::any_io_executor executor, Events events, Http2Limits limits = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes bytes from the peer; false when the connection cannot go on
  // (frames already queued, such as GOAWAY, may still be sent).
  bool receive(std::span<const std::uint8_t> data);
  // Appends frames to send to `out` until it holds at least `limit` bytes
  // or nothing more is ready; false when the connection cannot go on.
  bool produce(std::string& out, std::size_t limit);
  // Neither side has anything more to say: the connection ends.
  bool finished() const;

  // Resets the streams whose request or response ran out of time and ends
  // the connection when it has been idle (no open stream) for the read time
  // limit; returns the next deadline (Clock::time_point::max() for none).
  Clock::time_point expire(Clock::time_point now);
  // Ends the connection with GOAWAY carrying `error_code`.
  void terminate(std::uint32_t error_code);
  // The connection is gone: every stream fails, and nghttp2's state goes
  // (nothing is received or sent after this).
  void abandon();
  std::size_t openStreams() const { return streams_.size(); }
  const std::string& remoteAddress() const { return remote_address_; }

  // ---- for streams ----
  // The handler read `length` body bytes: the window opens again.
  void consume(std::int32_t stream_id, std::size_t length);
  // Sends the response head (":status" first); with `with_body` the body
  // follows from the stream's data source. The bytes the fields point to
  // must stay put while the stream is open: nghttp2 reads them only when it
  // packs the frame.
  void submitResponse(Http2Stream& stream, std::span<const nghttp2_nv> head, bool with_body);
  // "100 Continue" for a client that waits for it.
  void submitContinue(std::int32_t stream_id);
  // The stream's data source has more to send.
  void resumeData(std::int32_t stream_id);
  void resetStream(std::int32_t stream_id, std::uint32_t error_code);

 private:
  struct Callbacks;  // nghttp2's callbacks, with access to the session
  void outputReady() { events_.output(); }
  void startIdle();
  // The open stream `id`, or streams_.end().
  std::vector<std::shared_ptr<Http2Stream>>::iterator slot(std::int32_t id);

  std::shared_ptr<const ConnectionSettings> settings_;
  std::string remote_address_;
  bool tls_;
  boost::asio::any_io_executor executor_;
  Events events_;
  Http2Limits limits_;
  std::shared_ptr<Http2Budget> budget_;
  nghttp2_session* session_ = nullptr;
  // The open streams, in no order: at most max_concurrent_streams, usually
  // a few. Frames come for one stream after another: the slot found last is
  // looked at first.
  std::vector<std::shared_ptr<Http2Stream>> streams_;
  std::size_t last_found_ = 0;
  std::string* out_ = nullptr;  // where frames go while produce() runs
  std::size_t out_limit_ = 0;   // and how much it may take
  bool broken_ = false;         // a fatal error or a GOAWAY for misbehaviour
  bool calmed_ = false;         // GOAWAY (ENHANCE_YOUR_CALM) for header lists over the budget
  Http2FrameRate resets_;       // RST_STREAM frames from the peer
  Http2FrameRate idle_frames_;  // frames that hold no request
  std::uint32_t refusal_ = 0;   // the GOAWAY code when a bound above stopped reading
  Clock::time_point idle_deadline_ = Clock::time_point::max();
};

}  // namespace zk::http
