#pragma once
// The HTTP/1.x response as a client reads it off a connection: status line,
// header fields and the body's framing (Content-Length, chunked with
// extensions and trailers, or up to the end of the connection). A state
// machine over bytes that owns no buffer: the caller keeps what was not
// consumed and hands it back, from its start, with the bytes that follow (a
// line that arrives a byte at a time is then scanned once, not once a byte).
//
// Interim answers (1xx) are skipped, except 101, which ends the exchange and
// is reported like a final head. Obsolete line folding is dropped, lines
// without a colon are ignored. A response is kept alive only when both
// sides' framing leaves no doubt where the next one starts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace zk::http {

// The largest head (status line and fields, or the trailers) and the
// longest line in it, as libcurl bounds them: far above any real answer, and
// a bound on what a hostile one makes the client hold.
inline constexpr std::size_t kMaxResponseHead = std::size_t{300} << 10;
inline constexpr std::size_t kMaxResponseHeadLine = std::size_t{100} << 10;
// The longest chunk-size line, extensions included.
inline constexpr std::size_t kMaxChunkLine = 4096;

class Http1ResponseParser {
 public:
  enum class Event {
    NeedMore,  // all input used up (or kept back as a partial line): give more
    Head,      // the final head is complete: status(), headers()
    Body,      // `body` holds bytes of the body, after chunked framing
    Done,      // the response ended
    Error,     // error() says why; the connection is not to be used again
  };
  struct Step {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;  // of the input given
    std::string_view body;     // of Body: a part of the input
  };

  // Ready for a new response; `to_head_request`: it answers HEAD, no body follows.
  void reset(bool to_head_request);

  // Reads from `input`; call again with what was not consumed (and more).
  Step next(std::string_view input);
  // The connection ended after what was given: Done when the body runs to
  // the end of the connection, an Error when bytes were still expected.
  Step finish();

  int status() const { return status_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // The declared body length of a Content-Length framed body.
  std::optional<std::uint64_t> contentLength() const {
    if (framing_ != Framing::Length) return std::nullopt;
    return length_;
  }
  // Any byte of the response has been taken.
  bool started() const { return started_; }
  bool headComplete() const { return state_ > State::Head; }
  // After Done: the connection may carry another request.
  bool keepAlive() const { return keep_alive_ && state_ == State::Done; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Done, Error };
  enum class Framing { None, Length, Chunked, Close };

  Step fail(std::string message, std::size_t consumed);
  // A complete line of the head (without its line end); false on an error.
  bool headLine(std::string_view line);
  bool statusLine(std::string_view line);
  bool field(std::string_view line);
  // The head ended: chooses the framing, or starts over after an interim answer.
  void endHead();

  State state_ = State::Head;
  Framing framing_ = Framing::None;
  bool to_head_ = false;
  bool started_ = false;
  bool in_status_line_ = true;  // the next head line is a status line
  std::size_t head_bytes_ = 0;  // of the current head, or of the trailers
  std::size_t scanned_ = 0;     // bytes of a partial line known to hold no line end
  int status_ = 0;
  int minor_version_ = 1;       // HTTP/1.<minor>; 1 for other major versions
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool transfer_encoding_ = false;
  bool chunked_ = false;
  bool has_length_ = false;
  bool keep_alive_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;  // of a Length body or of the current chunk
  Headers headers_;
  std::string error_;
};

}  // namespace zk::http
