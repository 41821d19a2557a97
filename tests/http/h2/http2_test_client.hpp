#pragma once
// An HTTP/2 client for tests, on nghttp2 over the blocking TLS client: it
// submits requests (bodies from memory, optionally held back), resets
// streams, and runs the connection until a condition holds, so that a test
// can put the server in exactly the state it wants to check.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/tls/tls_test_credentials.hpp"

namespace zk::http::test {

class Http2TestClient {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t close_code = 0;  // the stream's error code when closed (0: none)

    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) return v;
      }
      return std::nullopt;
    }
  };

  // `assumed_server_streams`: how many concurrent streams to open before
  // the server's SETTINGS arrive (nghttp2's own default is 100).
  explicit Http2TestClient(int port, std::uint32_t assumed_server_streams = 0) : tls_(port, TlsClientOptions{{"h2"}}) {
    if (!tls_.handshake() || tls_.alpn() != "h2") throw std::runtime_error("no h2 connection");
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &Http2TestClient::onSend);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2TestClient::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2TestClient::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2TestClient::onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2TestClient::onFrame);
    nghttp2_option* options;
    nghttp2_option_new(&options);
    // Big header blocks are what some tests send on purpose.
    nghttp2_option_set_max_send_header_block_length(options, 16 << 20);
    if (assumed_server_streams) nghttp2_option_set_peer_max_concurrent_streams(options, assumed_server_streams);
    nghttp2_session_client_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2TestClient() { nghttp2_session_del(session_); }
  Http2TestClient(const Http2TestClient&) = delete;
  Http2TestClient& operator=(const Http2TestClient&) = delete;

  struct Request {
    std::string method = "GET";
    std::string path = "/";
    std::string authority = "localhost";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: END_STREAM with the headers
    // With a body: how much of it may go out before release() (all by default).
    std::size_t release_limit = std::string::npos;
  };

  std::int32_t submit(const Request& request) {
    auto upload = std::make_unique<Upload>();
    if (request.body) upload->data = *request.body;
    upload->limit = request.release_limit;
    std::vector<nghttp2_nv> head;
    auto add = [&head](const std::string& name, const std::string& value) {
      head.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kPath = ":path", kScheme = ":scheme", kAuthority = ":authority",
                             kHttps = "https";
    add(kMethod, request.method);
    add(kPath, request.path);
    add(kScheme, kHttps);
    if (!request.authority.empty()) add(kAuthority, request.authority);
    for (const auto& [name, value] : request.headers) add(name, value);
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = &Http2TestClient::readUpload;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, head.data(), head.size(),
                                             request.body ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error(std::string("submit: ") + nghttp2_strerror(id));
    uploads_[id] = std::move(upload);
    responses_[id];
    return id;
  }

  // Lets the rest of a held-back body go.
  void release(std::int32_t id) {
    uploads_.at(id)->limit = std::string::npos;
    nghttp2_session_resume_data(session_, id);
  }
  // How much of a request body went out.
  std::size_t uploaded(std::int32_t id) const { return uploads_.at(id)->offset; }
  std::int32_t remoteWindow(std::int32_t id) const { return nghttp2_session_get_stream_remote_window_size(session_, id); }

  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }

  // Sends what is queued, then reads and sends until `done` holds, the
  // connection ends, or 20 s pass; whether `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (!closed_ && nghttp2_session_send(session_) != 0) closed_ = true;
      if (done()) return true;
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
      if (!tls_.readable(50)) continue;
      std::string bytes = tls_.readSome();
      if (bytes.empty()) {
        closed_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
        closed_ = true;
      }
    }
  }
  bool finish(std::int32_t id) {
    return runUntil([&] { return responses_[id].closed; });
  }
  bool finishAll() {
    return runUntil([&] {
      for (const auto& [id, r] : responses_) {
        if (!r.closed) return false;
      }
      return true;
    });
  }
  // Sends what is queued and takes in what has already arrived, without waiting.
  void pump() {
    if (!closed_ && nghttp2_session_send(session_) != 0) closed_ = true;
    while (!closed_ && tls_.readable(0)) {
      std::string bytes = tls_.readSome();
      if (bytes.empty() ||
          nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
        closed_ = true;
      }
    }
  }
  // Sends every queued frame in one write (one TLS record when small), so
  // that the server reads them at once.
  void sendTogether() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    tls_.writeAll(out);
  }
  // Runs until the server has closed the connection.
  bool runToEnd() {
    return runUntil([] { return false; }) || closed_;
  }

  Response& response(std::int32_t id) { return responses_[id]; }
  bool closed() const { return closed_; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  // The value of SETTINGS `id` the server sent.
  std::optional<std::uint32_t> serverSetting(std::int32_t id) const {
    auto it = settings_.find(id);
    return it == settings_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  TlsClient& tls() { return tls_; }
  nghttp2_session* session() { return session_; }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
    std::size_t limit = std::string::npos;
  };

  static Http2TestClient& self(void* user_data) { return *static_cast<Http2TestClient*>(user_data); }

  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user_data) {
    try {
      self(user_data).tls_.writeAll(std::string_view(reinterpret_cast<const char*>(data), length));
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
  }

  static ssize_t readUpload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    std::size_t allowed = std::min(upload->data.size(), upload->limit);
    if (upload->offset >= allowed && upload->offset < upload->data.size()) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, allowed - upload->offset);
    std::copy_n(upload->data.data() + upload->offset, n, buf);
    upload->offset += n;
    if (upload->offset == upload->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    Response& r = self(user_data).responses_[frame->hd.stream_id];
    if (n == ":status") {
      r.status = std::stoi(v);
      if (r.status >= 200) r.headers.clear();  // a final head replaces an interim one
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                    void* user_data) {
    self(user_data).responses_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
    Response& r = self(user_data).responses_[id];
    r.closed = true;
    r.close_code = code;
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2TestClient& c = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (std::size_t i = 0; i < frame->settings.niv; ++i) {
        c.settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
      }
    }
    return 0;
  }

  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  std::map<std::int32_t, Response> responses_;
  std::map<std::int32_t, std::uint32_t> settings_;
  std::optional<std::uint32_t> goaway_;
  bool closed_ = false;
};

}  // namespace zk::http::test
