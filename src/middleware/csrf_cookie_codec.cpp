#include "middleware/csrf_cookie_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "middleware/base64.hpp"
#include "middleware/crypto.hpp"

namespace zk::middleware::csrf {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of a JSON string holding standard base64. Base64 needs no
// escapes, so an escape (or anything but one string between JSON blanks)
// is refused.
std::optional<std::string> parseBytes(std::string_view json) {
  while (!json.empty() && isJsonSpace(json.front())) json.remove_prefix(1);
  while (!json.empty() && isJsonSpace(json.back())) json.remove_suffix(1);
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string_view content = json.substr(1, json.size() - 2);
  if (std::any_of(content.begin(), content.end(), [](char c) { return c == '"' || c == '\\'; })) return std::nullopt;
  return base64Decode(content);
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

HmacSha256::Digest CookieCodec::mac(std::string_view signed_part) const {
  return mac_.sign({name_, "|", signed_part});
}

Result<std::string> CookieCodec::encode(std::string_view token, std::int64_t now) const {
  // The JSON payload, then <timestamp> "|" <payload> "|" <MAC>, side by side
  // in one buffer: on the stack for every token this server makes.
  const std::size_t json_size = 1 + base64EncodedSize(token.size()) + 2;
  const std::size_t bytes_limit = 24 + 1 + base64EncodedSize(json_size) + 1 + HmacSha256::kSize;
  std::array<char, 512> stack;
  std::string heap;
  char* json = stack.data();
  if (json_size + bytes_limit > stack.size()) {
    heap.resize(json_size + bytes_limit);
    json = heap.data();
  }

  // The token's standard base64 as a JSON string, then a line feed.
  char* o = json;
  *o++ = '"';
  o = base64Write(o, token);
  *o++ = '"';
  *o++ = '\n';

  char* const bytes = json + json_size;
  o = std::to_chars(bytes, bytes + 24, now).ptr;  // 24 characters hold any 64-bit value
  *o++ = '|';
  o = base64Write(o, std::string_view(json, json_size), Base64Alphabet::UrlSafe);
  const auto digest = mac(std::string_view(bytes, static_cast<std::size_t>(o - bytes)));
  *o++ = '|';
  o = std::copy(digest.begin(), digest.end(), o);
  const std::string_view all(bytes, static_cast<std::size_t>(o - bytes));

  if (base64EncodedSize(all.size()) > kMaxCookieValueLength) return Error("securecookie: the value is too long");
  return base64Encode(all, Base64Alphabet::UrlSafe);
}

std::optional<std::string> CookieCodec::decode(std::string_view value, std::int64_t now) const {
  if (value.size() > kMaxCookieValueLength) return std::nullopt;
  // Decoded on the stack: the value's length is bounded above.
  std::array<char, base64DecodedCapacity(kMaxCookieValueLength)> bytes;
  const char* bytes_end = base64DecodeTo(bytes.data(), value, Base64Alphabet::UrlSafe);
  if (bytes_end == nullptr) return std::nullopt;
  const std::string_view all(bytes.data(), static_cast<std::size_t>(bytes_end - bytes.data()));
  // Only the first two separators count: the MAC bytes may contain "|".
  std::size_t first = all.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = all.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view timestamp_text = all.substr(0, first);
  std::string_view payload = all.substr(first + 1, second - first - 1);
  std::string_view received_mac = all.substr(second + 1);

  const auto expected_mac = mac(all.substr(0, second));
  if (!constantTimeEquals(std::string_view(reinterpret_cast<const char*>(expected_mac.data()), expected_mac.size()),
                          received_mac)) {
    return std::nullopt;
  }

  auto timestamp = parseInt64(timestamp_text);
  if (!timestamp) return std::nullopt;
  if (max_age_ != 0) {
    std::int64_t oldest = 0;
    // When now - max_age lies below the range, no timestamp is too old.
    if (!__builtin_sub_overflow(now, max_age_, &oldest) && *timestamp < oldest) return std::nullopt;
  }

  std::array<char, base64DecodedCapacity(bytes.size())> json;
  const char* json_end = base64DecodeTo(json.data(), payload, Base64Alphabet::UrlSafe);
  if (json_end == nullptr) return std::nullopt;
  return parseBytes(std::string_view(json.data(), static_cast<std::size_t>(json_end - json.data())));
}

}  // namespace zk::middleware::csrf
