#pragma once
// One HTTP/2 stream of a server connection: the request it carries, handed
// to the handler as a Request whose body streams in with flow control, and
// the response the handler writes through a ResponseWriter, streamed out
// through the stream's data source. All of it runs on the connection's
// thread: the session calls the "from the session" operations from its
// frame callbacks, the handler's coroutine the others.

#include <sys/types.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/h2/http2_budget.hpp"
#include "http/h2/http2_head_text.hpp"
#include "http/h2/http2_wakeup.hpp"
#include "http/handler.hpp"

namespace zk::http {

class Http2Session;

// A request the connection answers itself instead of the handler.
struct Http2Refusal {
  int status;
  std::string body;
};

class Http2Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Http2Stream(Http2Session& session, std::int32_t id, const boost::asio::any_io_executor& executor,
              std::size_t header_limit, std::shared_ptr<Http2Budget> budget);
  ~Http2Stream();
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  std::int32_t id() const { return id_; }

  // ---- from the session ----

  // One field of the request's header block; past the header limit the
  // fields are dropped and the request is answered with 431. False when the
  // field does not fit in the connection's budget: the fields are dropped,
  // and the connection is to end.
  bool onHeader(std::string_view name, std::string_view value);
  bool overBudget() const { return over_budget_; }
  // The header block is complete: builds the request (or its refusal).
  void onHeadComplete(bool end_stream, const std::string& remote_address, bool tls);
  void onData(std::span<const std::uint8_t> data);
  void onRequestEnd();
  // The response head of `bytes` (as HPACK counts them) waits in the
  // session's queue; it went out.
  void onHeadQueued(std::size_t bytes) {
    head_queued_ = bytes;
    countResponses();
  }
  void onHeadSent() {
    head_queued_ = 0;
    countResponses();
  }
  // The response's last frame (END_STREAM) went out.
  void onResponseEnd();
  // The protocol closed the stream; `error_code` is the HTTP/2 one.
  void onClosed(std::uint32_t error_code);
  // The stream is abandoned with `why` (e.g. timed_out): the handler's next
  // read or write fails with it.
  void fail(boost::system::error_code why);
  // The connection is gone.
  void detach();

  // The response body source: how many bytes the next DATA frame carries
  // (at most `length`), or an nghttp2 error code (deferred, ...).
  ssize_t provideData(std::size_t length, std::uint32_t* data_flags);
  // Writes the DATA frame whose header is `frame_head` with `length` body
  // bytes and `padding` bytes of padding to `out`; 0, or an nghttp2 error
  // code.
  int sendData(std::string& out, const std::uint8_t* frame_head, std::size_t length, std::size_t padding);

  // Until the request has fully arrived, and until the response has gone
  // out (Clock::time_point::max() when done or unlimited).
  void setReadDeadline(Clock::time_point when) { read_deadline_ = when; }
  void setWriteDeadline(Clock::time_point when) { write_deadline_ = when; }
  Clock::time_point readDeadline() const { return request_ended_ ? Clock::time_point::max() : read_deadline_; }
  Clock::time_point writeDeadline() const { return response_ended_ ? Clock::time_point::max() : write_deadline_; }

  bool requestEnded() const { return request_ended_; }
  bool failed() const { return static_cast<bool>(failure_); }

  // ---- for the handler's coroutine ----

  Request& request() { return request_; }
  ResponseWriter& writer() { return writer_; }
  const std::optional<Http2Refusal>& refusal() const { return refusal_; }

  // The handler returned: the response ends.
  void finish();
  // The handler threw: answers 500 when nothing was sent yet, else resets
  // the stream. True when the failure is news (not a reset or a time-out of
  // the stream or its connection).
  bool recoverFrom(const std::exception_ptr& failure);

 private:
  class Body : public BodyReader {
   public:
    explicit Body(Http2Stream& s) : s_(s) {}
    boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer) override { return s_.readBody(buffer); }
    std::optional<std::uint64_t> content_length() const override;
    void hold(std::size_t bytes) override { s_.holdBody(bytes); }

   private:
    Http2Stream& s_;
  };

  class Writer : public ResponseWriter {
   public:
    explicit Writer(Http2Stream& s) : s_(s) {}
    Headers& headers() override { return s_.head_written_ ? s_.scratch_ : s_.headers_; }
    boost::asio::awaitable<void> write_head(int status) override;
    boost::asio::awaitable<void> write(std::string_view data) override { return s_.writeBody(data); }
    boost::asio::awaitable<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) override {
      return s_.sendFile(fd, offset, length);
    }
    bool head_written() const override { return s_.head_written_; }
    int status() const override { return s_.status_; }

   private:
    Http2Stream& s_;
  };

  struct FileSource {
    int fd;
    std::uint64_t offset;
    std::uint64_t remaining;
  };

  boost::asio::awaitable<std::size_t> readBody(std::span<char> buffer);
  // A layer keeps `bytes` of the body: counted, or the stream is reset.
  void holdBody(std::size_t bytes);
  // Brings the budget up to date with what the stream holds.
  void countBodies() { share_.set(Http2Budget::Use::bodies, body_kept_ + unreadBytes()); }
  void countResponses() { share_.set(Http2Budget::Use::responses, heldBytes() + head_queued_); }
  void writeHead(int status);
  boost::asio::awaitable<void> writeBody(std::string_view data);
  boost::asio::awaitable<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  bool bodyAllowed() const;
  bool needsSniffing() const;
  // Sends the response head; `complete`: the handler has returned, so the
  // body is what is held. `upcoming`: body bytes about to follow those held.
  void submitHead(bool complete, std::string_view upcoming = {});
  // Appends `data` to held_ (in a buffer of the thread's when it has none).
  void keepBody(std::string_view data);
  // A copy of `text` in head_text_.
  std::string_view keepText(std::string_view text);
  void throwIfFailed() const;
  std::size_t heldBytes() const { return held_.size() - held_start_; }
  std::size_t unreadBytes() const { return body_in_.size() - body_in_start_; }
  // Gives the flow-control window of bytes nobody will read back to the peer.
  void releaseUnread();
  void dropSources();
  // Tells the handler its client will not see the response.
  void clientGone();

  Http2Session* session_;
  std::int32_t id_;
  Http2Wakeup wakeup_;
  Http2Budget::Share share_;

  // The request.
  std::size_t header_limit_;
  std::size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  bool over_budget_ = false;
  std::string path_, authority_, scheme_;  // pseudo-fields (":method" goes to request_ at once)
  std::string cookie_;  // the Cookie fields so far, joined
  bool has_cookie_ = false;
  Request request_;
  Body body_{*this};
  std::optional<Http2Refusal> refusal_;
  std::optional<std::uint64_t> request_length_;
  std::string body_in_;  // received, not yet read by the handler
  std::size_t body_in_start_ = 0;
  std::uint64_t body_received_ = 0;
  std::size_t body_kept_ = 0;  // read and kept by the handler's layers (hold)
  bool request_ended_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  // The response.
  Writer writer_{*this};
  Headers headers_;  // open until the head is written
  Headers scratch_;  // what headers() hands out afterwards
  int status_ = 0;
  bool head_written_ = false;
  bool head_submitted_ = false;
  bool head_request_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_seen_ = 0;  // bytes the handler gave
  std::uint64_t body_sent_ = 0;  // bytes that go out
  std::size_t head_queued_ = 0;  // the response head, until it is out
  Http2HeadText head_text_;      // what the head holds beyond headers_
  std::string held_;             // written body bytes not yet framed
  std::size_t held_start_ = 0;
  std::string_view borrowed_;    // a large write, sent from the handler's own buffer
  std::optional<FileSource> file_;
  boost::system::error_code file_error_;
  bool handler_done_ = false;
  bool response_ended_ = false;

  boost::system::error_code failure_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace zk::http
