/*
 * Writes Set-Cookie values by joining a value to two halves cut from one trial serialisation in
 * the constructor. If that trial fails or has an unexpected form, head_ stays absent and later
 * calls serialise a whole cookie. add checks the characters and passes plain values to addBase64,
 * which relies on that check having been made.
 */
#include "middleware/cookie_template.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

namespace zk::middleware {
namespace {

// Has to be made of plain characters, so that serializeCookie leaves it as it is and the
// constructor can find it.
constexpr std::string_view kStandIn = "0";

constexpr std::array<bool, 256> plainBytes() {
  std::array<bool, 256> table{};
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}

constexpr auto kPlainBytes = plainBytes();

}  // namespace

bool isPlainCookieValue(std::string_view value) {
  // An empty value counts as plain.
  return std::all_of(value.begin(), value.end(), [](char c) { return kPlainBytes[static_cast<unsigned char>(c)]; });
}

CookieTemplate::CookieTemplate(http::Cookie cookie) : cookie_(std::move(cookie)) {
  cookie_.value = std::string(kStandIn);
  auto whole = http::serializeCookie(cookie_);
  cookie_.value.clear();
  if (!whole) return;
  // serializeCookie writes the name, "=", the value, then the attributes;
  // should that ever change, every value goes through it.
  const std::size_t value_at = cookie_.name.size() + 1;
  // The size is tested first, which keeps the index and the comparisons after it within the text.
  if (whole->size() < value_at + kStandIn.size() || whole->compare(0, cookie_.name.size(), cookie_.name) != 0 ||
      (*whole)[cookie_.name.size()] != '=' || whole->compare(value_at, kStandIn.size(), kStandIn) != 0) {
    return;
  }
  // For the name "sid" value_at is 4, so "sid=0; Path=/" is cut into "sid=" and "; Path=/".
  head_ = whole->substr(0, value_at);
  tail_ = whole->substr(value_at + kStandIn.size());
}

std::optional<std::string> CookieTemplate::serialize(std::string_view value) const {
  if (!head_ || !isPlainCookieValue(value)) {
    http::Cookie cookie = cookie_;
    cookie.value = std::string(value);
    return http::serializeCookie(cookie);
  }
  std::string out;
  out.reserve(head_->size() + value.size() + tail_.size());
  out.append(*head_).append(value).append(tail_);
  return out;
}

bool CookieTemplate::add(http::Headers& response_headers, std::string_view value) const {
  if (!isPlainCookieValue(value)) {
    http::Cookie cookie = cookie_;
    cookie.value = std::string(value);
    return http::addCookie(response_headers, cookie);
  }
  return addBase64(response_headers, value);
}

bool CookieTemplate::addBase64(http::Headers& response_headers, std::string_view value) const {
  // Gone in builds with NDEBUG, so keeping to plain values is up to the caller.
  assert(isPlainCookieValue(value));
  if (!head_) {
    http::Cookie cookie = cookie_;
    cookie.value = std::string(value);
    return http::addCookie(response_headers, cookie);
  }
  // Built in a buffer kept by the thread: the header list copies it anyway.
  thread_local std::string line;
  line.clear();
  line.append(*head_).append(value).append(tail_);
  response_headers.add("Set-Cookie", line);
  return true;
}

}  // namespace zk::middleware
