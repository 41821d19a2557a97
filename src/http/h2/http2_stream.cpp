#include "http/h2/http2_stream.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/short_string.hpp"
#include "common/thread_store.hpp"
#include "http/codec/content_sniff.hpp"
#include "http/codec/http_date.hpp"
#include "http/codec/request_target.hpp"
#include "http/field_value.hpp"
#include "http/h2/http2_session.hpp"
#include "http/server/server_log.hpp"
#include "http/spare_headers.hpp"
#include "http/token_char.hpp"

namespace zk::http {
namespace {

using boost::system::error_code;
using boost::system::system_error;

// Body bytes held back before the head goes out, so that a small response
// gets its Content-Length.
constexpr std::size_t kHoldLimit = 16 * 1024;
// Body bytes a handler may have waiting to go out before its write waits.
constexpr std::size_t kPendingLimit = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each token character's lowercase, 0 for the others: one look-up per
// character checks a response field's name and folds it for HTTP/2.
inline constexpr std::array<char, 256> kLowerTokenChars = [] {
  std::array<char, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (!kTokenChars[b]) continue;
    table[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
  }
  return table;
}();

// A field nghttp2 takes as it is: the name and the value stay where they
// are until the HEADERS frame is packed.
nghttp2_nv borrowedField(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// Fields that belong to one HTTP/1.1 connection and are malformed in HTTP/2.
bool isConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

Http2Refusal badRequest(std::string_view why = {}) {
  std::string body = "400 Bad Request";
  if (!why.empty()) body.append(": ").append(why);
  return Http2Refusal{400, std::move(body)};
}

// Buffers for the response bytes a stream holds back, kept by the thread in
// the same way: a small answer is copied into room that is already there.
constexpr std::size_t kSpareBodies = 16;
constexpr std::size_t kSpareBodyBytes = 32 * 1024;

struct SpareBodies {
  std::vector<std::string> buffers;
};

void takeBody(std::string& buffer) {
  auto* spare = threadStore<SpareBodies>();
  if (spare == nullptr || spare->buffers.empty()) return;
  buffer.swap(spare->buffers.back());
  spare->buffers.pop_back();
}

void returnBody(std::string& buffer) {
  auto* spare = threadStore<SpareBodies>();
  if (spare == nullptr || spare->buffers.size() >= kSpareBodies || buffer.capacity() <= kShortStringRoom ||
      buffer.capacity() > kSpareBodyBytes) {
    return;
  }
  buffer.clear();
  spare->buffers.push_back(std::move(buffer));
}

}  // namespace

Http2Stream::Http2Stream(Http2Session& session, std::int32_t id, const boost::asio::any_io_executor& executor,
                         std::size_t header_limit, std::shared_ptr<Http2Budget> budget)
    : session_(&session), id_(id), wakeup_(executor), share_(std::move(budget)), header_limit_(header_limit) {
  request_.headers = takeSpareHeaders();
  headers_ = takeSpareHeaders();
}

Http2Stream::~Http2Stream() {
  keepSpareHeaders(request_.headers);
  keepSpareHeaders(headers_);
  returnBody(held_);
}

// ---- the request ----

bool Http2Stream::onHeader(std::string_view name, std::string_view value) {
  if (over_budget_) return false;
  if (headers_too_large_) return true;
  // Counted as the HTTP/2 header list size: name, value and 32 per field.
  const std::size_t size = name.size() + value.size() + 32;
  header_bytes_ += size;
  if (header_bytes_ > header_limit_) {
    // What was counted stays counted until the 431 is out: a stream of
    // dropped fields is not free either.
    headers_too_large_ = true;
    request_.headers.clear();
    cookie_.clear();
    has_cookie_ = false;
    return true;
  }
  if (!share_.grow(Http2Budget::Use::header_lists, size)) {
    over_budget_ = true;
    request_.headers.clear();
    cookie_.clear();
    has_cookie_ = false;
    share_.set(Http2Budget::Use::header_lists, 0);
    return false;
  }
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") request_.method = value;
    else if (name == ":path") path_ = value;
    else if (name == ":authority") authority_ = value;
    else if (name == ":scheme") scheme_ = value;
    return true;
  }
  // Clients may split the Cookie header into one field per cookie: they
  // are joined as one field.
  if (name == "cookie") {
    if (!cookie_.empty()) cookie_.append("; ");
    cookie_.append(value);
    has_cookie_ = true;
    return true;
  }
  request_.headers.add(name, value);
  return true;
}

void Http2Stream::onHeadComplete(bool end_stream, const std::string& remote_address, bool tls) {
  request_.protocol = Protocol::HTTP2;
  request_.remote_address = remote_address;
  request_.tls = tls;
  request_.body = &body_;
  request_.client_gone = ClientGone::create();
  head_request_ = request_.method == "HEAD";
  if (end_stream) request_ended_ = true;
  if (headers_too_large_) {
    refusal_ = Http2Refusal{431, "431 Request Header Fields Too Large"};
    return;
  }
  if (has_cookie_) {
    request_.headers.add("cookie", cookie_);
    std::string().swap(cookie_);
  }

  bool connect = request_.method == "CONNECT";
  request_.target = connect ? authority_ : std::move(path_);
  auto target = parseRequestTarget(request_.target, connect);
  if (!target) {
    refusal_ = badRequest();
    return;
  }
  request_.scheme = std::move(target->scheme);
  request_.authority = std::move(target->authority);
  request_.path = std::move(target->path);
  request_.raw_path = std::move(target->raw_path);
  request_.raw_query = std::move(target->raw_query);
  request_.has_query = target->has_query;

  auto hosts = request_.headers.values("host");
  if (hosts.size() > 1) {
    refusal_ = badRequest("too many Host headers");
    return;
  }
  request_.host = !authority_.empty() ? authority_ : hosts.empty() ? "" : std::string(hosts[0]);
  if (request_.host.empty()) {
    refusal_ = badRequest("missing required Host header");
    return;
  }
  if (!isValidHost(request_.host)) {
    refusal_ = badRequest("malformed Host header");
    return;
  }

  if (auto length = request_.headers.get("content-length")) request_length_ = parseLength(*length);
  if (auto expect = request_.headers.get("expect")) {
    expect_continue_ = !end_stream && equalsIgnoreCase(trim(*expect), "100-continue");
  }
}

void Http2Stream::onData(std::span<const std::uint8_t> data) {
  if (handler_done_ || failure_) {
    // Nobody will read it: the window opens at once.
    if (session_) session_->consume(id_, data.size());
    return;
  }
  if (body_in_start_ == body_in_.size()) {
    body_in_.clear();
    body_in_start_ = 0;
  }
  body_in_.append(reinterpret_cast<const char*>(data.data()), data.size());
  body_received_ += data.size();
  // Bounded by the flow-control windows: counted, never refused.
  countBodies();
  wakeup_.wake();
}

void Http2Stream::onRequestEnd() {
  request_ended_ = true;
  wakeup_.wake();
}

std::optional<std::uint64_t> Http2Stream::Body::content_length() const {
  if (s_.request_length_) return s_.request_length_;
  if (s_.request_ended_) return s_.body_received_;
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> Http2Stream::readBody(std::span<char> buffer) {
  if (buffer.empty()) co_return 0;
  for (;;) {
    if (unreadBytes() > 0) {
      std::size_t n = std::min(buffer.size(), unreadBytes());
      std::copy_n(body_in_.data() + body_in_start_, n, buffer.data());
      body_in_start_ += n;
      if (body_in_start_ == body_in_.size()) {
        body_in_.clear();
        body_in_start_ = 0;
      }
      countBodies();
      if (session_) session_->consume(id_, n);
      co_return n;
    }
    if (request_ended_) co_return 0;
    throwIfFailed();
    if (expect_continue_ && !continue_sent_ && !head_submitted_ && session_) {
      continue_sent_ = true;
      session_->submitContinue(id_);
    }
    co_await wakeup_.wait();
  }
}

void Http2Stream::holdBody(std::size_t bytes) {
  throwIfFailed();
  if (share_.grow(Http2Budget::Use::bodies, bytes)) {
    body_kept_ += bytes;
    return;
  }
  // The connection's streams (or all connections) hold all they may: this
  // request ends here, the others and the connection go on. What this one
  // kept is released with the stream.
  fail(boost::asio::error::no_buffer_space);
  if (session_) session_->resetStream(id_, NGHTTP2_ENHANCE_YOUR_CALM);
  throw system_error(failure_);
}

void Http2Stream::releaseUnread() {
  std::size_t unread = unreadBytes();
  body_in_.clear();
  body_in_.shrink_to_fit();
  body_in_start_ = 0;
  countBodies();
  if (session_) session_->consume(id_, unread);
}

// ---- the response ----

boost::asio::awaitable<void> Http2Stream::Writer::write_head(int status) {
  s_.writeHead(status);
  co_return;
}

void Http2Stream::writeHead(int status) {
  if (head_written_) return;
  if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
  head_written_ = true;
  status_ = status;
  if (auto length = headers_.get("Content-Length")) {
    declared_length_ = parseLength(*length);
    if (!declared_length_) {
      logServerError("http2: invalid Content-Length of \"" + std::string(*length) + "\"");
      headers_.remove("Content-Length");
    }
  }
}

bool Http2Stream::bodyAllowed() const { return !head_request_ && statusHasBody(status_); }

bool Http2Stream::needsSniffing() const {
  return bodyAllowed() && !headers_.has("Content-Type") && !headers_.has("Content-Encoding");
}

void Http2Stream::throwIfFailed() const {
  if (failure_) throw system_error(failure_);
  if (!session_) throw system_error(boost::asio::error::connection_aborted);
}

boost::asio::awaitable<void> Http2Stream::writeBody(std::string_view data) {
  writeHead(200);
  throwIfFailed();
  body_seen_ += data.size();
  if (data.empty() || !bodyAllowed()) co_return;
  if (declared_length_) {
    // Bytes beyond the declared length would make the response malformed.
    data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *declared_length_ - body_sent_)));
    if (data.empty()) co_return;
  }
  body_sent_ += data.size();
  // Copies are kept only while the connection's budget has room for them.
  const bool room = share_.fits(Http2Budget::Use::responses, data.size());
  if (!head_submitted_) {
    if (heldBytes() + data.size() <= kHoldLimit && room) {
      keepBody(data);
      countResponses();
      co_return;
    }
    submitHead(false, data);
  }
  if (data.size() >= kPendingLimit || !room) {
    // Large, or no room for a copy: sent straight from the caller's buffer,
    // which lives until we return.
    borrowed_ = data;
    session_->resumeData(id_);
    while (!borrowed_.empty() && !failure_ && session_) co_await wakeup_.wait();
    borrowed_ = {};
    throwIfFailed();
    co_return;
  }
  if (held_start_ > 0 && held_start_ == held_.size()) {
    held_.clear();
    held_start_ = 0;
  }
  keepBody(data);
  countResponses();
  session_->resumeData(id_);
  while (heldBytes() >= kPendingLimit && !failure_ && session_) co_await wakeup_.wait();
  throwIfFailed();
}

boost::asio::awaitable<void> Http2Stream::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  writeHead(200);
  throwIfFailed();
  body_seen_ += length;
  if (length == 0 || !bodyAllowed()) co_return;
  if (declared_length_) length = std::min(length, *declared_length_ - body_sent_);
  if (length == 0) co_return;
  body_sent_ += length;
  if (!head_submitted_) {
    std::string sample;
    if (needsSniffing()) {
      sample.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kSniffLength)));
      ssize_t n = ::pread(fd, sample.data(), sample.size(), static_cast<off_t>(offset));
      sample.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    submitHead(false, sample);
  }
  file_ = FileSource{fd, offset, length};
  file_error_ = {};
  session_->resumeData(id_);
  while (file_ && file_->remaining > 0 && !file_error_ && !failure_ && session_) co_await wakeup_.wait();
  file_.reset();
  if (file_error_) throw system_error(file_error_, "pread");
  throwIfFailed();
}

std::string_view Http2Stream::keepText(std::string_view text) {
  char* at = head_text_.take(text.size());
  std::copy(text.begin(), text.end(), at);
  return {at, text.size()};
}

void Http2Stream::keepBody(std::string_view data) {
  if (held_.capacity() <= kShortStringRoom && held_.size() + data.size() > kShortStringRoom) {
    std::string room;
    takeBody(room);
    room.append(held_);  // a few bytes, with what held_start_ counts
    held_.swap(room);
  }
  held_.append(data);
}

void Http2Stream::submitHead(bool complete, std::string_view upcoming) {
  head_submitted_ = true;
  // nghttp2 copies the array but not the bytes it points to: those stay in
  // headers_ (which the handler no longer touches) and in head_text_, both
  // the stream's. The session holds the stream until nghttp2 has closed it,
  // and nghttp2 packs no frame of a closed stream.
  thread_local std::vector<nghttp2_nv> head;
  head.clear();
  char* status = head_text_.take(3);
  std::to_chars(status, status + 3, status_);
  head.push_back(borrowedField(":status", {status, 3}));
  const bool bodyless_status = status_ < 200 || status_ == 204;
  bool has_date = false;
  bool has_type = false;
  for (const HeaderField& f : headers_) {
    const std::size_t length = f.name.size();
    if (length == 0) continue;
    char* lower = head_text_.take(length);
    const char* from = f.name.data();
    for (std::size_t i = 0; i < length; ++i) lower[i] = kLowerTokenChars[static_cast<unsigned char>(from[i])];
    // A character outside the token set became 0.
    if (std::memchr(lower, 0, length) != nullptr) continue;
    const std::string_view name(lower, length);
    if (isConnectionSpecific(name) || (bodyless_status && name == "content-length")) continue;
    has_date |= name == "date";
    has_type |= name == "content-type" || name == "content-encoding";
    std::string_view value = trim(f.value);
    // A line break in a value would make the field malformed; so would the
    // blank it becomes at either end.
    if (hasFieldBreak(value)) {
      char* clean = head_text_.take(value.size());
      std::transform(value.begin(), value.end(), clean,
                     [](char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; });
      value = trim({clean, value.size()});
    }
    head.push_back(borrowedField(name, value));
  }
  auto addNumber = [&](std::string_view name, std::uint64_t number) {
    char* digits = head_text_.take(20);
    const std::size_t size = static_cast<std::size_t>(std::to_chars(digits, digits + 20, number).ptr - digits);
    head.push_back(borrowedField(name, {digits, size}));
  };
  if (complete && !declared_length_) {
    if (bodyAllowed()) {
      addNumber("content-length", heldBytes());
    } else if (head_request_ && statusHasBody(status_) && body_seen_ > 0) {
      addNumber("content-length", body_seen_);  // what a GET would have carried
    }
  }
  if (!has_date) head.push_back(borrowedField("date", keepText(currentHttpDate())));
  if (!has_type && bodyAllowed() && heldBytes() + upcoming.size() > 0) {
    std::string sample = held_.substr(held_start_, kSniffLength);
    sample.append(upcoming.substr(0, kSniffLength - sample.size()));
    head.push_back(borrowedField("content-type", keepText(sniffContentType(sample))));
  }
  bool with_body = bodyAllowed() && (!complete || heldBytes() > 0);
  session_->submitResponse(*this, head, with_body);
}

void Http2Stream::finish() {
  if (failure_ || !session_) return;
  writeHead(200);
  handler_done_ = true;
  if (!head_submitted_) submitHead(true);
  if (!requestEnded()) releaseUnread();
  if (failure_) return;
  if (bodyAllowed() && declared_length_ && body_sent_ < *declared_length_) {
    // Ending the stream now would pass a short body off as complete.
    session_->resetStream(id_, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  session_->resumeData(id_);
}

bool Http2Stream::recoverFrom(const std::exception_ptr&) {
  // A file that could not be read is news even though its stream is gone.
  if (failure_ || !session_) return static_cast<bool>(file_error_);
  if (head_written_) {
    // Part of the response may be out: only a reset tells the client it broke off.
    fail(boost::asio::error::connection_aborted);
    session_->resetStream(id_, NGHTTP2_INTERNAL_ERROR);
    return true;
  }
  static constexpr std::string_view kBody = "500 Internal Server Error";
  headers_.clear();
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  headers_.set("Content-Length", std::to_string(kBody.size()));
  writeHead(500);
  body_seen_ = body_sent_ = kBody.size();
  held_.assign(kBody);
  held_start_ = 0;
  if (!bodyAllowed()) held_.clear();
  countResponses();
  finish();
  return true;
}

// ---- the data source ----

ssize_t Http2Stream::provideData(std::size_t length, std::uint32_t* data_flags) {
  if (failure_) return NGHTTP2_ERR_DEFERRED;  // a reset is on its way
  std::size_t n = 0;
  if (heldBytes() > 0) {
    n = std::min(length, heldBytes());
  } else if (!borrowed_.empty()) {
    n = std::min(length, borrowed_.size());
  } else if (file_ && file_->remaining > 0) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(length, file_->remaining));
  } else if (handler_done_) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  } else {
    return NGHTTP2_ERR_DEFERRED;
  }
  // The frame is written by sendData(), straight from where the bytes are.
  *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (handler_done_ && n == heldBytes()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Http2Stream::sendData(std::string& out, const std::uint8_t* frame_head, std::size_t length, std::size_t padding) {
  const std::size_t mark = out.size();
  out.append(reinterpret_cast<const char*>(frame_head), 9);
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  if (heldBytes() > 0) {
    out.append(held_, held_start_, length);
    held_start_ += length;
    if (held_start_ == held_.size()) {
      held_.clear();
      held_start_ = 0;
    }
    countResponses();
  } else if (!borrowed_.empty()) {
    out.append(borrowed_.substr(0, length));
    borrowed_.remove_prefix(length);
  } else if (file_) {
    // Read straight into the frame.
    std::size_t at = out.size();
    out.resize(at + length);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(file_->fd, out.data() + at + done, length - done, static_cast<off_t>(file_->offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.resize(mark);
        file_error_ = n < 0 ? error_code(errno, boost::system::system_category())
                            : error_code(EIO, boost::system::system_category());
        wakeup_.wake();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
      }
      done += static_cast<std::size_t>(n);
    }
    file_->offset += length;
    file_->remaining -= length;
  } else {
    out.resize(mark);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (padding > 1) out.append(padding - 1, '\0');
  wakeup_.wake();
  return 0;
}

// ---- the end ----

void Http2Stream::onResponseEnd() {
  response_ended_ = true;
  wakeup_.wake();
}

void Http2Stream::onClosed(std::uint32_t error_code) {
  if (!response_ended_ && !failure_) {
    failure_ = error_code == NGHTTP2_NO_ERROR && handler_done_ ? boost::asio::error::connection_aborted
                                                               : boost::asio::error::connection_reset;
  }
  // Closed before the response ended (reset by the client or for it): what
  // the handler still makes reaches nobody.
  if (!response_ended_) clientGone();
  // The stream is gone: what it held of the connection's window comes back.
  releaseUnread();
  dropSources();
  read_deadline_ = write_deadline_ = Clock::time_point::max();
  wakeup_.wake();
}

void Http2Stream::fail(error_code why) {
  if (!failure_) failure_ = why;
  dropSources();
  read_deadline_ = write_deadline_ = Clock::time_point::max();
  wakeup_.wake();
}

void Http2Stream::detach() {
  if (!failure_) failure_ = boost::asio::error::connection_aborted;
  session_ = nullptr;
  dropSources();
  clientGone();
  wakeup_.wake();
}

void Http2Stream::clientGone() {
  if (auto gone = request_.client_gone) gone->signal();
}

void Http2Stream::dropSources() {
  // The handler's buffer and file are not to be touched once it has been
  // told the stream failed.
  borrowed_ = {};
  file_.reset();
  held_.clear();
  held_start_ = 0;
  head_queued_ = 0;
  countResponses();
}

}  // namespace zk::http
