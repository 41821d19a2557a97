#pragma once
// One request/response exchange of the upstream client on a libcurl easy
// handle. The coroutine that drives it configures the handle, then hands the
// transfer to the multi handle of its io_context (UpstreamMulti); from then on
// only the multi's strand touches it, until the transfer reports Done.
// Between the two sides, events travel one way (NeedBody, Done) and body
// bytes the other, always by posting, so neither side ever runs inside the
// other's call stack.

#include <curl/curl.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/headers.hpp"
#include "http/server_memory.hpp"
#include "http/upstream/upstream_response_body.hpp"

namespace zk::http {

struct UpstreamEvent {
  enum Kind { NeedBody, Done };
  Kind kind = Done;
  CURLcode result = CURLE_OK;  // of Done
};

// A stored completion handler for void(UpstreamEvent): move-only, type-erased,
// and keeping its executor's context alive (outstanding work) while it waits.
class UpstreamEventHandler {
 public:
  UpstreamEventHandler() = default;
  template <typename Handler>
  explicit UpstreamEventHandler(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Resumes the waiter on its own executor (never inline); empties this.
  void post(UpstreamEvent event) {
    auto impl = std::move(impl_);
    impl->post(event);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(UpstreamEvent event) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void post(UpstreamEvent event) override {
      auto executor = work;
      boost::asio::post(executor, [h = std::move(handler), event]() mutable { std::move(h)(event); });
    }
    Handler handler;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work;
  };
  std::unique_ptr<Base> impl_;
};

class UpstreamTransfer {
 public:
  UpstreamTransfer();
  ~UpstreamTransfer();
  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

  CURL* easy() const { return easy_; }
  // How many transfers this thread has made: whether calls went through curl.
  static std::size_t madeOnThisThread();
  // The header list handed to CURLOPT_HTTPHEADER; owned (and freed) here.
  void setHeaderList(curl_slist* list);
  // Body bytes at hand before the transfer starts (set before it starts).
  void preloadBody(std::string data, bool eof);
  // The most decoded body bytes taken; more ends the transfer (set before it starts).
  void setBodyLimit(std::size_t limit) { body_.setLimit(limit); }
  // Decode a gzip or deflate body here rather than in curl, which takes a
  // body cut short for a whole one (set before it starts).
  void setDecodeBody(bool decode) { body_.setDecode(decode); }

  // The response, complete once Done was reported.
  Headers& responseHeaders() { return headers_; }
  std::string& responseBody() { return body_.bytes(); }
  // What the body's buffer counts in the process-wide budget; moves with it.
  ServerMemory::Charge& responseBodyMemory() { return body_.memory(); }
  // The body did not fit in what the process may still hold.
  bool outOfMemoryBudget() const { return body_.outOfMemoryBudget(); }
  const char* errorText() const { return error_; }
  // The head of the final response had ended: a later failure is one of its body.
  bool headComplete() const { return head_complete_; }
  // The body went past its limit and the transfer was ended for it.
  bool bodyTooLarge() const { return body_.tooLarge(); }
  // Why the transfer was ended while decoding the body; empty if it was not.
  const std::string& decodeError() const { return body_.decodeError(); }
  // Of a transfer that completed: why its body is not whole although all its
  // bytes arrived (the encoding ended early). Empty when it decoded whole.
  std::string decodeFailure() const { return body_.decodeFailure(); }
  // The final response had a status that cannot be relayed (not three
  // digits, or 1xx), and the transfer was ended at its head.
  bool badStatus() const { return bad_status_; }

 private:
  friend class UpstreamMulti;

  // libcurl callbacks, all called on the multi's strand.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* self);

  // Strand side: reports an event to the coroutine, or keeps it until the
  // coroutine waits for the next one.
  void deliver(UpstreamEvent event);
  void wait(UpstreamEventHandler waiter);
  // Strand side: body bytes from the coroutine; unpauses the upload.
  void supplyBody(std::string data, bool eof);

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  Headers headers_;
  UpstreamResponseBody body_;
  bool bad_status_ = false;
  bool head_complete_ = false;  // the final response's head has ended: later lines are trailers

  // Upload state: what curl may read now, and whether the coroutine was asked for more.
  std::string upload_;
  std::size_t upload_pos_ = 0;
  bool upload_eof_ = true;
  bool body_requested_ = false;
  bool upload_paused_ = false;

  bool running_ = false;    // added to the multi handle
  bool cancelled_ = false;  // the caller gave up: never (re)started
  UpstreamEventHandler waiter_;
  std::optional<UpstreamEvent> pending_;
};

}  // namespace zk::http
