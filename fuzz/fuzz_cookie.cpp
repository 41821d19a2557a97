// Cookie headers of a request, and the Set-Cookie values written for names,
// values, paths and domains taken from requests and the configuration. The
// input is lines: Cookie header values, and the first four lines also as a
// cookie's name, value, path and domain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "http/codec/cookie.hpp"

using namespace zk::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);
  auto lines = zk::fuzz::fields(text, '\n', 64);

  Headers headers;
  std::size_t parsed = 0;
  for (auto line : lines) {
    headers.add("Cookie", line);
    for (const auto& cookie : parseCookieHeader(line)) {
      ZK_FUZZ_CHECK(isValidCookieName(cookie.name));
      ZK_FUZZ_CHECK(cookie.name.size() + cookie.value.size() <= line.size());
      ++parsed;
    }
  }
  auto all = requestCookies(headers);
  ZK_FUZZ_CHECK(all.size() == parsed);
  // findCookie reads the fields in place: for every name, and for a name
  // that may be absent, it must find the first cookie of that name.
  auto firstOf = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& cookie : all) {
      if (cookie.name == name) return cookie.value;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < all.size() && i < 32; ++i) {
    ZK_FUZZ_CHECK(findCookie(headers, all[i].name) == firstOf(all[i].name));
  }
  ZK_FUZZ_CHECK(findCookie(headers, lines[0]) == firstOf(lines[0]));

  Cookie cookie;
  cookie.name = std::string(lines[0]);
  if (lines.size() > 1) cookie.value = std::string(lines[1]);
  if (lines.size() > 2) cookie.path = std::string(lines[2]);
  if (lines.size() > 3) cookie.domain = std::string(lines[3]);
  if (size >= 8) {
    std::int64_t when = 0;
    for (int i = 0; i < 8; ++i) when = (when << 8) | data[size - 1 - i];
    cookie.expires = when;
    cookie.max_age = when / 7;
  }
  cookie.secure = size % 2;
  cookie.http_only = size % 3;
  cookie.same_site = static_cast<SameSite>(size % 4);
  auto written = serializeCookie(cookie);
  ZK_FUZZ_CHECK(written.has_value() == isValidCookieName(cookie.name));
  if (written) {
    // Nothing a request brought can end the header line or add an attribute.
    for (char c : *written) ZK_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    auto back = parseCookieHeader(written->substr(0, written->find(';')));
    ZK_FUZZ_CHECK(back.size() == 1 && back.front().name == cookie.name);
  }
  return 0;
}
