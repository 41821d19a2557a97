#include "http/h2/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/error.hpp>

#include "http/h2/http2_memory.hpp"
#include "http/h2/http2_recycled.hpp"
#include "http/server/connection_deadlines.hpp"

namespace zk::http {
namespace {

// Resets of streams the peer opened: at most 1000 at once and 33 a second
// after that (rapid reset). Frames that ask for work without moving a
// request forward (SETTINGS, PING, PRIORITY, WINDOW_UPDATE, empty DATA): at
// most 1000 at once and 100 a second after that, plus one for each request
// and for each 8 KiB of answers sent (a client reading a long answer opens
// its window again and again). Past either the connection ends with
// ENHANCE_YOUR_CALM.
constexpr std::uint32_t kResetBurst = 1000;
constexpr std::uint32_t kResetRate = 33;
constexpr std::uint32_t kIdleFrameBurst = 1000;
constexpr std::uint32_t kIdleFrameRate = 100;
constexpr std::size_t kBytesPerIdleFrame = 8192;
// nghttp2's own bounds: 32 entries per SETTINGS frame, 1000 SETTINGS and
// PING acknowledgements waiting to be sent (floods), 8 CONTINUATION frames
// per header block. Its own reset bound stays above ours, as a backstop:
// it would end the connection with INTERNAL_ERROR.
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::size_t kMaxOutboundAcks = 1000;
constexpr std::size_t kMaxContinuations = 8;

// The GOAWAY error code for an error nghttp2 stopped reading at.
std::uint32_t goawayCodeFor(ssize_t error) {
  switch (error) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_NOMEM:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

// A field of constant text, which nghttp2 need not copy.
nghttp2_nv constantField(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Http2Stream* find(Http2Session& s, std::int32_t id) {
    auto it = s.slot(id);
    return it == s.streams_.end() ? nullptr : it->get();
  }

  static bool isRequestHead(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (!isRequestHead(frame)) return 0;
    Http2Session& s = self(user_data);
    auto stream = std::allocate_shared<Http2Stream>(Http2Recycled<Http2Stream>(), s, frame->hd.stream_id, s.executor_,
                                                    s.limits_.max_header_list_size, s.budget_);
    // The request's time starts with its first frame.
    stream->setReadDeadline(ConnectionDeadlines::after(s.settings_->read_timeout));
    s.streams_.push_back(stream);
    s.idle_deadline_ = Clock::time_point::max();
    s.events_.deadline(stream->readDeadline());
    return 0;
  }

  // Counts the frames that cost work and hold no request; stops reading
  // (the connection ends with ENHANCE_YOUR_CALM) when the peer sends too many.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    Http2Session& s = self(user_data);
    bool allowed = true;
    switch (hd->type) {
      case NGHTTP2_RST_STREAM:
        allowed = s.resets_.take();
        break;
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PING:
        if (hd->flags & NGHTTP2_FLAG_ACK) break;
        [[fallthrough]];
      case NGHTTP2_PRIORITY:
      case NGHTTP2_WINDOW_UPDATE:
        allowed = s.idle_frames_.take();
        break;
      case NGHTTP2_DATA:
        if (hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM)) allowed = s.idle_frames_.take();
        break;
      case NGHTTP2_HEADERS:
        s.idle_frames_.credit(1);
        break;
      default:
        break;
    }
    if (allowed) return 0;
    s.refusal_ = NGHTTP2_ENHANCE_YOUR_CALM;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    if (!isRequestHead(frame)) return 0;  // trailers are not passed on
    Http2Session& s = self(user_data);
    auto stream = find(s, frame->hd.stream_id);
    if (stream && !stream->onHeader(std::string_view(reinterpret_cast<const char*>(name), name_length),
                                    std::string_view(reinterpret_cast<const char*>(value), value_length))) {
      // More header lists at once than any browser sends: abuse, the
      // connection ends (once only: later fields find the GOAWAY queued).
      if (!s.calmed_) {
        s.calmed_ = true;
        s.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      }
    }
    return 0;
  }

  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& s = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s.slot(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    Http2Stream* stream = it->get();
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (isRequestHead(frame)) {
      if (stream->overBudget()) return 0;  // the connection is ending
      stream->onHeadComplete(end_stream, s.remote_address_, s.tls_);
      // The response's time starts once the request head is in.
      stream->setWriteDeadline(ConnectionDeadlines::after(s.settings_->write_timeout));
      s.events_.deadline(stream->writeDeadline());
      s.events_.request(*it);
    } else if (end_stream) {
      stream->onRequestEnd();
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                         std::size_t length, void* user_data) {
    if (auto stream = find(self(user_data), stream_id)) {
      stream->onData(std::span<const std::uint8_t>(data, length));
    } else {
      nghttp2_session_consume(session, stream_id, length);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Http2Session& s = self(user_data);
    auto it = s.slot(stream_id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<Http2Stream> stream = std::move(*it);
    *it = std::move(s.streams_.back());
    s.streams_.pop_back();
    s.last_found_ = 0;
    stream->onClosed(error_code);
    if (s.streams_.empty()) s.startIdle();
    return 0;
  }

  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& s = self(user_data);
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (auto stream = find(s, frame->hd.stream_id)) stream->onHeadSent();
    }
    if (frame->hd.type == NGHTTP2_DATA) {
      s.idle_frames_.credit(static_cast<std::uint32_t>(1 + frame->hd.length / kBytesPerIdleFrame));
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
      if (auto stream = find(s, frame->hd.stream_id)) {
        stream->onResponseEnd();
        // The response is complete before the request: the rest of the
        // request is not wanted.
        if (!stream->requestEnded()) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
      }
    } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      // A protocol error or abuse (floods, rapid reset): the connection ends
      // once this frame is out.
      s.broken_ = true;
    }
    return 0;
  }

  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto stream = find(self(user_data), frame->hd.stream_id)) {
      stream->fail(boost::asio::error::connection_reset);
    }
    return 0;
  }

  static ssize_t readData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* data_flags,
                          nghttp2_data_source* source, void*) {
    return static_cast<Http2Stream*>(source->ptr)->provideData(length, data_flags);
  }

  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head, std::size_t length,
                      nghttp2_data_source* source, void* user_data) {
    Http2Session& s = self(user_data);
    if (s.out_ == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // nghttp2 goes on to the next DATA frame without returning while the
    // windows allow: with wide-open windows one call would frame a whole
    // response (a file read in full, on this thread). The batch is full:
    // the frame waits for the next call.
    if (s.out_->size() >= s.out_limit_) return NGHTTP2_ERR_WOULDBLOCK;
    return static_cast<Http2Stream*>(source->ptr)->sendData(*s.out_, frame_head, length, frame->data.padlen);
  }
};

Http2Session::Http2Session(std::shared_ptr<const ConnectionSettings> settings, std::string remote_address, bool tls,
                           boost::asio::any_io_executor executor, Events events, Http2Limits limits)
    : settings_(std::move(settings)),
      remote_address_(std::move(remote_address)),
      tls_(tls),
      executor_(std::move(executor)),
      events_(std::move(events)),
      limits_(limits),
      budget_(std::make_shared<Http2Budget>(limits_.connection_header_lists, limits_.connection_memory)),
      resets_(kResetBurst, kResetRate),
      idle_frames_(kIdleFrameBurst, kIdleFrameRate) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&options) != 0) {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
    broken_ = true;
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::onFrameSent);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, Callbacks::onFrameNotSent);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::sendData);

  // The window opens as handlers read, not as bytes arrive: a request body
  // nobody reads holds at most a window of memory.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // Closed streams are kept only for RFC 7540 priorities, which are off.
  nghttp2_option_set_no_closed_streams(options, 1);
  nghttp2_option_set_max_settings(options, kMaxSettingsEntries);
  nghttp2_option_set_max_outbound_ack(options, kMaxOutboundAcks);
  nghttp2_option_set_stream_reset_rate_limit(options, 2 * kResetBurst, 2 * kResetRate);
  nghttp2_option_set_max_continuations(options, kMaxContinuations);

  int created = nghttp2_session_server_new3(&session_, callbacks, this, options, http2Memory());
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(options);
  if (created != 0) {
    session_ = nullptr;
    broken_ = true;
    return;
  }

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list_size},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window) != 0) {
    broken_ = true;
  }
  // The client's preface and first request are due within the read time limit.
  idle_deadline_ = ConnectionDeadlines::after(settings_->read_timeout);
}

Http2Session::~Http2Session() { abandon(); }

bool Http2Session::receive(std::span<const std::uint8_t> data) {
  if (!session_ || broken_) return false;
  ssize_t n = nghttp2_session_mem_recv(session_, data.data(), data.size());
  if (n < 0) {
    // Not HTTP/2 at all, a broken peer, or abuse: the peer hears why before
    // the connection ends (unless nghttp2 already queued its own GOAWAY).
    broken_ = true;
    terminate(refusal_ != 0 ? refusal_ : goawayCodeFor(n));
    return false;
  }
  outputReady();
  return true;
}

bool Http2Session::produce(std::string& out, std::size_t limit) {
  if (!session_) return false;
  out_ = &out;
  out_limit_ = limit;
  bool ok = true;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  out_ = nullptr;
  return ok;
}

bool Http2Session::finished() const {
  return !session_ || broken_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

Http2Session::Clock::time_point Http2Session::expire(Clock::time_point now) {
  if (!session_) return Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  if (streams_.empty()) {
    if (now >= idle_deadline_) {
      idle_deadline_ = Clock::time_point::max();
      terminate(NGHTTP2_NO_ERROR);
    }
    return idle_deadline_;
  }
  std::vector<std::shared_ptr<Http2Stream>> expired;
  for (const auto& stream : streams_) {
    Clock::time_point due = std::min(stream->readDeadline(), stream->writeDeadline());
    if (now >= due) {
      expired.push_back(stream);
    } else {
      next = std::min(next, due);
    }
  }
  for (const auto& stream : expired) {
    stream->fail(boost::asio::error::timed_out);
    resetStream(stream->id(), NGHTTP2_CANCEL);
  }
  return next;
}

void Http2Session::terminate(std::uint32_t error_code) {
  if (!session_) return;
  nghttp2_session_terminate_session(session_, error_code);
  outputReady();
}

void Http2Session::abandon() {
  auto streams = std::move(streams_);
  streams_.clear();
  last_found_ = 0;
  // Queued frames point into their streams (response heads): with nghttp2's
  // state gone, nothing reads them once the streams go.
  if (session_) nghttp2_session_del(session_);
  session_ = nullptr;
  for (auto& stream : streams) stream->detach();
}

void Http2Session::startIdle() {
  idle_deadline_ = ConnectionDeadlines::after(settings_->read_timeout);
  events_.deadline(idle_deadline_);
}

std::vector<std::shared_ptr<Http2Stream>>::iterator Http2Session::slot(std::int32_t id) {
  if (last_found_ < streams_.size() && streams_[last_found_]->id() == id) return streams_.begin() + last_found_;
  auto it = std::find_if(streams_.begin(), streams_.end(), [id](const auto& stream) { return stream->id() == id; });
  if (it != streams_.end()) last_found_ = static_cast<std::size_t>(it - streams_.begin());
  return it;
}

void Http2Session::consume(std::int32_t stream_id, std::size_t length) {
  if (!session_ || length == 0) return;
  nghttp2_session_consume(session_, stream_id, length);
  outputReady();
}

void Http2Session::submitResponse(Http2Stream& stream, std::span<const nghttp2_nv> head, bool with_body) {
  if (!session_) return;
  // Until the frame is out its bytes are held for the peer: one that does not
  // read could otherwise pile up large heads (cookies) on many streams.
  std::size_t size = 0;
  for (const nghttp2_nv& nv : head) size += nv.namelen + nv.valuelen + 32;
  stream.onHeadQueued(size);
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = Callbacks::readData;
  if (nghttp2_submit_response(session_, stream.id(), head.data(), head.size(), with_body ? &body : nullptr) != 0) {
    stream.fail(boost::asio::error::connection_reset);
    return;
  }
  outputReady();
}

void Http2Session::submitContinue(std::int32_t stream_id) {
  if (!session_) return;
  nghttp2_nv head = constantField(":status", "100");
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream_id, nullptr, &head, 1, nullptr);
  outputReady();
}

void Http2Session::resumeData(std::int32_t stream_id) {
  if (!session_) return;
  nghttp2_session_resume_data(session_, stream_id);
  outputReady();
}

void Http2Session::resetStream(std::int32_t stream_id, std::uint32_t error_code) {
  if (!session_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  outputReady();
}

}  // namespace zk::http
