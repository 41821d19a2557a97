#include "http/upstream/upstream_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

namespace zk::http {
namespace {

// Transfers made on this thread (see madeOnThisThread).
thread_local std::size_t transfers_made = 0;

std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), 0 if none.
int statusOf(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

// A new handle for every transfer. curl 7.88 keeps a pointer to the last
// header field it stored, past the point where it frees the fields at the
// start of the handle's next transfer; an answer that begins its head with a
// continuation line would make a reused handle read that freed field.
UpstreamTransfer::UpstreamTransfer() : easy_(curl_easy_init()) {
  if (easy_ == nullptr) throw std::bad_alloc();
  ++transfers_made;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &UpstreamTransfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &UpstreamTransfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &UpstreamTransfer::onRead);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
}

UpstreamTransfer::~UpstreamTransfer() {
  // Never still in a multi handle here: the multi removes a transfer before
  // it reports Done, and at shutdown before it lets go of it.
  curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

std::size_t UpstreamTransfer::madeOnThisThread() { return transfers_made; }

void UpstreamTransfer::setHeaderList(curl_slist* list) {
  curl_slist_free_all(header_list_);
  header_list_ = list;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

void UpstreamTransfer::preloadBody(std::string data, bool eof) {
  upload_ = std::move(data);
  upload_pos_ = 0;
  upload_eof_ = eof;
}

std::size_t UpstreamTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<UpstreamTransfer*>(self);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins: an interim 1xx one, or the final one.
    t.headers_.clear();
    t.head_complete_ = false;
    t.body_.restart(statusOf(line) >= 200);
    return n;
  }
  if (t.head_complete_) return n;  // trailers of a chunked body
  std::string_view trimmed = trimWhitespace(line);
  if (trimmed.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
    // curl reads any number as the status of an "HTTP/2" status line, and
    // takes a 101 as the final answer: neither can be relayed, so the
    // transfer ends here rather than after a body nobody will use.
    if (status < 100 || status > 999 || status == 101) {
      t.bad_status_ = true;
      return 0;
    }
    if (status >= 200) t.head_complete_ = true;
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: dropped
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.headers_.add(trimmed.substr(0, colon), trimWhitespace(trimmed.substr(colon + 1)));
  return n;
}

std::size_t UpstreamTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<UpstreamTransfer*>(self);
  const std::size_t n = size * count;
  if (!t.body_.started()) {
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    std::optional<std::uint64_t> length;
    if (declared >= 0) length = static_cast<std::uint64_t>(declared);
    if (!t.body_.start(t.headers_, length)) return 0;
  }
  return t.body_.take(std::string_view(data, n)) ? n : 0;  // anything but n ends the transfer
}

std::size_t UpstreamTransfer::onRead(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<UpstreamTransfer*>(self);
  if (t.upload_pos_ < t.upload_.size()) {
    const std::size_t n = std::min(size * count, t.upload_.size() - t.upload_pos_);
    std::memcpy(data, t.upload_.data() + t.upload_pos_, n);
    t.upload_pos_ += n;
    return n;
  }
  if (t.upload_eof_) return 0;
  // Nothing at hand: pause the upload until the coroutine has read more of
  // the incoming body.
  if (!t.body_requested_) {
    t.body_requested_ = true;
    t.deliver(UpstreamEvent{UpstreamEvent::NeedBody});
  }
  t.upload_paused_ = true;
  return CURL_READFUNC_PAUSE;
}

void UpstreamTransfer::deliver(UpstreamEvent event) {
  if (waiter_) {
    waiter_.post(event);
  } else if (!pending_ || event.kind == UpstreamEvent::Done) {
    pending_ = event;  // Done outranks a body request not yet taken
  }
}

void UpstreamTransfer::wait(UpstreamEventHandler waiter) {
  if (pending_) {
    auto event = *pending_;
    pending_.reset();
    waiter.post(event);
  } else {
    waiter_ = std::move(waiter);
  }
}

void UpstreamTransfer::supplyBody(std::string data, bool eof) {
  upload_ = std::move(data);
  upload_pos_ = 0;
  upload_eof_ = eof;
  body_requested_ = false;
  if (running_ && upload_paused_) {
    upload_paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
}

}  // namespace zk::http
