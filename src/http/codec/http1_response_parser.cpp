/*
 * Reads an HTTP/1.x response piece by piece from bytes the caller holds. Each call of next() moves
 * a state machine forward until there is an event to report, and says how many bytes it used; the
 * caller drops those and passes the rest again with new data behind them. Head lines set flags,
 * from which endHead decides how the body ends: at once, by length, by chunks or with the
 * connection. Body bytes come back as views into the input, not copies. finish() is for the
 * closing of the connection, and reset() prepares for the next response.
 */
#include "http/codec/http1_response_parser.hpp"

#include <algorithm>
#include <limits>

namespace zk::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each` with every comma-separated element of a field value, trimmed.
template <typename Each>
bool forEachElement(std::string_view value, Each each) {
  // An empty value still yields one empty element, and "a,,b" yields an empty one in the middle;
  // the callback decides whether that is an error.
  for (;;) {
    auto comma = value.find(',');
    if (!each(trim(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// A decimal length, at most 2^63 - 1 (nothing larger fits a body).
std::optional<std::uint64_t> decimalLength(std::string_view s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. Leading zeros count
  // towards the limit.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The line ending at `lf`, without its CR.
std::string_view lineBefore(std::string_view input, std::size_t begin, std::size_t lf) {
  std::string_view line = input.substr(begin, lf - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Whether the request was HEAD must be given here: the response bytes alone do not tell that a
// Content-Length has no body behind it.
void Http1ResponseParser::reset(bool to_head_request) {
  // The header and error storage stay: a kept connection's next answer
  // reuses them.
  headers_.clear();
  error_.clear();
  state_ = State::Head;
  framing_ = Framing::None;
  to_head_ = to_head_request;
  started_ = false;
  in_status_line_ = true;
  head_bytes_ = 0;
  scanned_ = 0;
  status_ = 0;
  minor_version_ = 1;
  connection_close_ = connection_keep_alive_ = transfer_encoding_ = chunked_ = has_length_ = keep_alive_ = false;
  length_ = remaining_ = 0;
}

// Failure is final until reset(): later calls of next() and finish() return Error again, and the
// connection is not to be reused.
Http1ResponseParser::Step Http1ResponseParser::fail(std::string message, std::size_t consumed) {
  state_ = State::Error;
  keep_alive_ = false;
  error_ = std::move(message);
  return {Event::Error, consumed, {}};
}

Http1ResponseParser::Step Http1ResponseParser::next(std::string_view input) {
  if (!input.empty()) started_ = true;
  std::size_t pos = 0;
  // One call may pass through several lines and states: `continue` goes on with the same input at
  // `pos`, and a return hands over an event.
  for (;;) {
    switch (state_) {
      case State::Head:
      case State::Trailers: {
        const char* too_large = state_ == State::Head ? "response head too large" : "chunked trailers too large";
        // The first `scanned_` bytes were searched by an earlier call, so a line arriving in small
        // pieces is not searched again from its start. This relies on the caller passing the
        // unconsumed bytes again at the front of the input.
        const std::size_t lf = input.find('\n', pos + scanned_);
        if (lf == std::string_view::npos) {
          // A partial line already past a bound (a CR may still end it).
          const std::size_t partial = input.size() - pos;
          if (head_bytes_ + partial > kMaxResponseHead || partial > kMaxResponseHeadLine + 1) return fail(too_large, pos);
          scanned_ = partial;
          return {Event::NeedMore, pos, {}};
        }
        scanned_ = 0;
        // Line ends count towards the total: "A: b" with CR LF adds 6. The limit per line leaves
        // them out.
        head_bytes_ += lf + 1 - pos;
        if (head_bytes_ > kMaxResponseHead || lineBefore(input, pos, lf).size() > kMaxResponseHeadLine) {
          return fail(too_large, pos);
        }
        const std::string_view line = lineBefore(input, pos, lf);
        pos = lf + 1;
        if (state_ == State::Trailers) {
          if (line.empty()) {
            state_ = State::Done;
            return {Event::Done, pos, {}};
          }
          continue;  // trailer fields are not relayed
        }
        if (!headLine(line)) return fail(error_, pos);
        // endHead leaves the Head state only for a final response. After an interim one the loop
        // reads on, so the caller gets a single Head event.
        if (state_ != State::Head) return {Event::Head, pos, {}};
        continue;
      }
      case State::Body: {
        // Reached without needing input: after the Head event of a bodiless response, a call with
        // empty input already gives Done.
        if (framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0)) {
          state_ = State::Done;
          return {Event::Done, pos, {}};
        }
        std::size_t n = input.size() - pos;
        if (framing_ == Framing::Length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
        if (n == 0) return {Event::NeedMore, pos, {}};
        if (framing_ == Framing::Length) remaining_ -= n;
        // The piece is a view into the caller's input and must be used before that buffer changes.
        return {Event::Body, pos + n, input.substr(pos, n)};
      }
      case State::ChunkSize: {
        const std::size_t lf = input.find('\n', pos + scanned_);
        if (lf == std::string_view::npos) {
          if (input.size() - pos > kMaxChunkLine) return fail("invalid chunk size: line too long", pos);
          scanned_ = input.size() - pos;
          return {Event::NeedMore, pos, {}};
        }
        scanned_ = 0;
        if (lf - pos > kMaxChunkLine) return fail("invalid chunk size: line too long", pos);
        const std::string_view line = lineBefore(input, pos, lf);
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
          // Checked before the multiplication: a size of at most 2^59 - 1, times 16 plus a digit,
          // stays below 2^63.
          if (size > (std::numeric_limits<std::uint64_t>::max() >> 5)) return fail("invalid chunk size: too large", pos);
          size = size * 16 + static_cast<std::uint64_t>(hexValue(line[i]));
        }
        if (i == 0) return fail("invalid chunk size", pos);
        // Chunk extensions are ignored: "1a;x=y" is a chunk of 26 bytes. Other text after the
        // digits is an error, since the size would be in doubt.
        std::string_view rest = trim(line.substr(i));
        if (!rest.empty() && rest.front() != ';') return fail("invalid chunk size", pos);
        pos = lf + 1;
        if (size == 0) {
          state_ = State::Trailers;
          // The trailers share the head's line reader and counter, and get the full limit for
          // themselves.
          head_bytes_ = 0;
        } else {
          remaining_ = size;
          state_ = State::ChunkData;
        }
        continue;
      }
      case State::ChunkData: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size() - pos, remaining_));
        if (n == 0) return {Event::NeedMore, pos, {}};
        remaining_ -= n;
        // A chunk may be handed out over several events; its line end is checked only once all its
        // bytes are out.
        if (remaining_ == 0) state_ = State::ChunkDataEnd;
        return {Event::Body, pos + n, input.substr(pos, n)};
      }
      case State::ChunkDataEnd: {
        if (pos == input.size()) return {Event::NeedMore, pos, {}};
        if (input[pos] == '\r') {
          // A lone CR is left unconsumed, so that the next call sees it together with the byte
          // that follows.
          if (pos + 1 == input.size()) return {Event::NeedMore, pos, {}};
          if (input[pos + 1] != '\n') return fail("invalid chunk: data not followed by a line end", pos);
          pos += 2;
        } else if (input[pos] == '\n') {
          pos += 1;
        } else {
          return fail("invalid chunk: data not followed by a line end", pos);
        }
        state_ = State::ChunkSize;
        continue;
      }
      case State::Done:
        // Nothing is consumed here: bytes behind the finished response stay with the caller.
        return {Event::Done, pos, {}};
      case State::Error:
        return {Event::Error, pos, {}};
    }
  }
}

Http1ResponseParser::Step Http1ResponseParser::finish() {
  switch (state_) {
    case State::Head:
      // `started_` separates a server that closed without sending a byte from one that stopped
      // midway through the head.
      return fail(started_ ? "connection closed before the end of the response head" : "Empty reply from server", 0);
    case State::Body:
      if (framing_ == Framing::Length && remaining_ > 0) {
        return fail("transfer closed with " + std::to_string(remaining_) + " bytes remaining to read", 0);
      }
      // With close framing the end of the connection is the regular end of the body. A body of no
      // or no remaining length is finished too.
      state_ = State::Done;
      return {Event::Done, 0, {}};
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkDataEnd:
    // Even after the chunk of size 0, the empty line that ends the trailers must have arrived.
    case State::Trailers:
      return fail("transfer closed with outstanding read data remaining", 0);
    case State::Done:
      return {Event::Done, 0, {}};
    case State::Error:
      return {Event::Error, 0, {}};
  }
  return {Event::Error, 0, {}};
}

bool Http1ResponseParser::headLine(std::string_view line) {
  if (in_status_line_) {
    // Cleared before parsing, so the next line is taken as a field. endHead sets it again after an
    // interim response.
    in_status_line_ = false;
    return statusLine(line);
  }
  if (line.empty()) {
    endHead();
    return true;
  }
  return field(line);
}

bool Http1ResponseParser::statusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) {
    error_ = "not an HTTP/1.x response";
    return false;
  }
  std::size_t i = 5;
  int major = 0;
  const std::size_t major_begin = i;
  // At most three digits are read; a fourth is neither "." nor a space and ends as a malformed
  // status line.
  for (; i < line.size() && isDigit(line[i]) && i - major_begin < 3; ++i) major = major * 10 + (line[i] - '0');
  if (i == major_begin || major == 0) {
    error_ = "unsupported HTTP version in the status line";
    return false;
  }
  minor_version_ = 1;
  if (i < line.size() && line[i] == '.') {
    ++i;
    const std::size_t minor_begin = i;
    int minor = 0;
    for (; i < line.size() && isDigit(line[i]) && i - minor_begin < 3; ++i) minor = minor * 10 + (line[i] - '0');
    if (i == minor_begin) {
      error_ = "unsupported HTTP version in the status line";
      return false;
    }
    // For another major version the minor stays 1: "HTTP/2 200" is accepted and persists by
    // default like HTTP/1.1.
    if (major == 1) minor_version_ = minor;
  }
  if (i == line.size() || line[i] != ' ') {
    error_ = "malformed status line";
    return false;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  // Any number is read, so that a status of more or fewer than three digits
  // can be told as such.
  bool negative = false;
  if (i < line.size() && line[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t digits_begin = i;
  long status = 0;
  for (; i < line.size() && isDigit(line[i]); ++i) status = std::min(status * 10 + (line[i] - '0'), 1000000000L);
  if (i == digits_begin) {
    error_ = "malformed status line";
    return false;
  }
  // The range is judged in endHead, not here: 99 or 1000 still parses. What follows the digits is
  // not looked at.
  status_ = static_cast<int>(negative ? -status : status);
  return true;
}

bool Http1ResponseParser::field(std::string_view line) {
  // headLine handles the empty line first, so front() has a character to read.
  if (line.front() == ' ' || line.front() == '\t') return true;  // obsolete line folding: dropped
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  const std::string_view name = line.substr(0, colon);
  if (std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; })) {
    // Which field it is would be a guess: framing must not rest on one.
    error_ = "invalid header field name";
    return false;
  }
  const std::string_view value = trim(line.substr(colon + 1));
  headers_.add(name, value);
  if (equalsIgnoreCase(name, "Content-Length")) {
    // Repeats are accepted when they agree, within one field or across several: "5, 5" is 5, "5,
    // 6" fails. An empty element fails as well.
    const bool valid = forEachElement(value, [this](std::string_view element) {
      auto n = decimalLength(element);
      if (!n) {
        error_ = "invalid Content-Length";
        return false;
      }
      if (has_length_ && *n != length_) {
        error_ = "conflicting Content-Length values";
        return false;
      }
      has_length_ = true;
      length_ = *n;
      return true;
    });
    return valid;
  }
  if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    transfer_encoding_ = true;
    // The last element of the last such field decides: "gzip, chunked" is chunked, "chunked, gzip"
    // is not.
    chunked_ = false;
    forEachElement(value, [this](std::string_view element) {
      chunked_ = equalsIgnoreCase(element, "chunked");
      return true;
    });
    return true;
  }
  if (equalsIgnoreCase(name, "Connection")) {
    // The flags are only ever set here, so both can be true after several fields; endHead lets
    // close win.
    forEachElement(value, [this](std::string_view element) {
      if (equalsIgnoreCase(element, "close")) connection_close_ = true;
      if (equalsIgnoreCase(element, "keep-alive")) connection_keep_alive_ = true;
      return true;
    });
  }
  return true;
}

void Http1ResponseParser::endHead() {
  if (status_ >= 100 && status_ < 200 && status_ != 101) {
    // An interim answer: the final one follows on the same connection.
    headers_.clear();
    // What the interim head set must go, or its length or Connection options would shape the final
    // response. The final head also gets the full size limit again.
    in_status_line_ = true;
    head_bytes_ = 0;
    connection_close_ = connection_keep_alive_ = transfer_encoding_ = chunked_ = has_length_ = false;
    length_ = 0;
    return;
  }
  const bool relayable = status_ >= 200 && status_ <= 999;
  if (!relayable) {
    framing_ = Framing::Close;  // nothing of it is read: the exchange ends here
  } else if (to_head_ || status_ == 204 || status_ == 304) {
    // These responses may carry Content-Length or Transfer-Encoding without a body, so this case
    // comes before both.
    framing_ = Framing::None;
  } else if (transfer_encoding_) {
    // A body coded otherwise than chunked last can only end with the connection.
    framing_ = chunked_ ? Framing::Chunked : Framing::Close;
  } else if (has_length_) {
    framing_ = Framing::Length;
    remaining_ = length_;
  } else {
    framing_ = Framing::Close;
  }
  // From minor version 1 on a connection persists unless "close" is given; HTTP/1.0 needs an
  // explicit "keep-alive".
  const bool persistent = minor_version_ >= 1 ? !connection_close_ : connection_keep_alive_ && !connection_close_;
  // Both framings at once: whichever the server meant, the next answer's
  // start is in doubt.
  keep_alive_ = relayable && persistent && framing_ != Framing::Close && !(transfer_encoding_ && has_length_);
  // A response without a body goes to Body too, where next() turns it into Done after the caller
  // has seen the Head event.
  state_ = framing_ == Framing::Chunked ? State::ChunkSize : State::Body;
}

}  // namespace zk::http
