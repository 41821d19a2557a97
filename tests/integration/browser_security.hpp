#pragma once
// What the browser-hardening tests share: reading Set-Cookie headers, the
// masked CSRF token, and a first visit that collects the CSRF cookies the way
// a browser would before it sends a state-changing request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "running_server.hpp"

namespace zk::test {

inline constexpr std::string_view kCsrfTokenCookie = "csrf_token";
inline constexpr std::string_view kApiTimeoutCookie = "zk-api-timeout";
// The form field that may carry the masked token: the same name the web
// application reads the token from.
inline constexpr std::string_view kCsrfFormField = "csrf_token";
inline constexpr std::string_view kDefaultCsp =
    "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One Set-Cookie header taken apart. Attribute names are kept as sent; look-ups
// ignore their case.
struct SetCookie {
  std::string name;
  std::string value;
  std::vector<std::pair<std::string, std::string>> attributes;  // "HttpOnly" has an empty value
  std::string raw;

  bool has(std::string_view attribute) const { return attr(attribute).has_value(); }
  std::optional<std::string> attr(std::string_view attribute) const {
    for (const auto& [n, v] : attributes) {
      if (n.size() == attribute.size() &&
          std::equal(n.begin(), n.end(), attribute.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

inline std::string trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

inline SetCookie parseSetCookie(std::string_view header) {
  SetCookie c;
  c.raw = std::string(header);
  bool first = true;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = part.find('=');
    std::string name = trimBlanks(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : trimBlanks(part.substr(eq + 1));
    if (first) {
      c.name = std::move(name);
      c.value = std::move(value);
      first = false;
    } else {
      c.attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  return c;
}

inline std::vector<SetCookie> setCookies(const RawResponse& r) {
  std::vector<SetCookie> out;
  for (const auto& v : r.headerValues("Set-Cookie")) out.push_back(parseSetCookie(v));
  return out;
}

inline std::optional<SetCookie> findSetCookie(const RawResponse& r, std::string_view name) {
  for (auto& c : setCookies(r)) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

// The CSRF session cookie: the cookie the CSRF layer sets besides "csrf_token"
// (its name is the middleware's own). The web application's own cookie is
// left out.
inline std::optional<SetCookie> findSessionCookie(const RawResponse& r) {
  for (auto& c : setCookies(r)) {
    if (c.name != kCsrfTokenCookie && c.name != kApiTimeoutCookie) return c;
  }
  return std::nullopt;
}

// Standard ("+/") or URL-safe ("-_") base64 with "=" padding; absent when the
// text is not valid in that alphabet.
inline std::optional<std::string> decodeBase64(std::string_view text, bool url_safe = false) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto digit = [url_safe](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) return 62;
    if (c == (url_safe ? '_' : '/')) return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        d[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        d[k] = digit(c);
        if (d[k] < 0) return std::nullopt;
      }
    }
    unsigned v = (unsigned(d[0]) << 18) | (unsigned(d[1]) << 12) | (unsigned(d[2]) << 6) | unsigned(d[3]);
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

inline std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Percent-encoding for a form value (unreserved characters stay).
inline std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The CSRF token behind a masked token (pad, then pad XOR token); absent when
// the text is not a masked token.
inline std::optional<std::string> unmaskToken(std::string_view masked) {
  auto bytes = decodeBase64(masked);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::string token(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) token[i] = static_cast<char>((*bytes)[i] ^ (*bytes)[32 + i]);
  return token;
}

// The token a CSRF session cookie value carries, read from its signed form
// "timestamp|payload|mac" (the signature itself is not checked here).
struct SessionCookieValue {
  std::string timestamp;
  std::string token;
};
inline std::optional<SessionCookieValue> readSessionCookieValue(std::string_view value) {
  auto bytes = decodeBase64(value, /*url_safe=*/true);
  if (!bytes) return std::nullopt;
  std::size_t first = bytes->find('|');
  if (first == std::string::npos) return std::nullopt;
  std::size_t second = bytes->find('|', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto json = decodeBase64(std::string_view(*bytes).substr(first + 1, second - first - 1), /*url_safe=*/true);
  if (!json || json->size() < 3 || json->front() != '"' || json->substr(json->size() - 2) != "\"\n") {
    return std::nullopt;
  }
  auto token = decodeBase64(std::string_view(*json).substr(1, json->size() - 3));
  if (!token) return std::nullopt;
  return SessionCookieValue{bytes->substr(0, first), *token};
}

// The CSRF cookies a browser holds after a first visit.
struct CsrfSession {
  std::string session_name;
  std::string session_value;
  std::string masked;  // the "csrf_token" value

  std::string cookieHeader() const { return session_name + "=" + session_value + "; csrf_token=" + masked; }
  // The Cookie header and the masked token in X-CSRF-Token, plus `extra`.
  HeaderList headers(HeaderList extra = {}) const {
    HeaderList h = {{"Cookie", cookieHeader()}, {"X-CSRF-Token", masked}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
};

// A first visit (GET) that keeps both CSRF cookies, as a browser would.
inline CsrfSession firstVisit(RunningServer& server, std::string_view target = "/", HeaderList headers = {}) {
  auto r = server.get(target, std::move(headers));
  CsrfSession s;
  auto session = findSessionCookie(r);
  auto token = findSetCookie(r, kCsrfTokenCookie);
  EXPECT_TRUE(session.has_value()) << "no CSRF session cookie on GET " << target;
  EXPECT_TRUE(token.has_value()) << "no csrf_token cookie on GET " << target;
  if (session) {
    s.session_name = session->name;
    s.session_value = session->value;
  }
  if (token) s.masked = token->value;
  return s;
}

// An HTTP date ("Wed, 16 Dec 2026 11:53:57 GMT") in Unix seconds; absent when
// it is not in that form.
inline std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Values of a possibly repeated, comma-separated header, in order.
inline std::vector<std::string> listValues(const RawResponse& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : r.headerValues(name)) {
    std::string_view rest(line);
    while (true) {
      std::size_t comma = rest.find(',');
      std::string item = trimBlanks(rest.substr(0, comma));
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Makes the server log a request with `marker` in its target and waits for
// that line: every line of earlier requests is in the output by then.
inline bool syncRequestLog(RunningServer& server, const std::string& marker) {
  server.get("/" + marker);
  return server.process().waitForOutput(marker);
}

// A sanitizer build reports memory and undefined-behaviour faults on standard
// error and may go on serving: such a report fails the test that caused it.
inline void expectNoSanitizerReport(RunningProcess& process, const std::string& name = "server") {
  const std::string err = process.errors();
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << name << ":\n" << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << name << ":\n" << err;
}

// Polls until the server accepts connections (for a server that writes no
// "Listening" line, e.g. at log level warning).
inline bool waitUntilAccepting(const std::string& address, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      RawHttpClient probe(address, std::chrono::milliseconds(500));
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace zk::test
