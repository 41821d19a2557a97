#include "middleware/csrf_cookie_codec.hpp"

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
  if (content.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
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
  // The JSON payload: the token's standard base64 in quotes, then a line feed.
  std::string json;
  json.reserve(base64EncodedSize(token.size()) + 3);
  json += '"';
  base64Append(json, token);
  json += "\"\n";

  char timestamp[24];
  auto [timestamp_end, ec] = std::to_chars(timestamp, timestamp + sizeof timestamp, now);
  (void)ec;  // 24 characters hold any 64-bit value
  const std::size_t timestamp_size = static_cast<std::size_t>(timestamp_end - timestamp);

  // <timestamp> "|" <payload> "|" <MAC>
  std::string bytes;
  bytes.reserve(timestamp_size + 1 + base64EncodedSize(json.size()) + 1 + HmacSha256::kSize);
  bytes.append(timestamp, timestamp_size);
  bytes += '|';
  base64Append(bytes, json, Base64Alphabet::UrlSafe);
  const auto digest = mac(bytes);
  bytes += '|';
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());

  if (base64EncodedSize(bytes.size()) > kMaxCookieValueLength) return Error("securecookie: the value is too long");
  return base64Encode(bytes, Base64Alphabet::UrlSafe);
}

std::optional<std::string> CookieCodec::decode(std::string_view value, std::int64_t now) const {
  if (value.size() > kMaxCookieValueLength) return std::nullopt;
  auto bytes = base64Decode(value, Base64Alphabet::UrlSafe);
  if (!bytes) return std::nullopt;
  std::string_view all(*bytes);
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

  auto json = base64Decode(payload, Base64Alphabet::UrlSafe);
  if (!json) return std::nullopt;
  return parseBytes(*json);
}

}  // namespace zk::middleware::csrf
