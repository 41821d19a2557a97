/*
 * Writes Set-Cookie values and reads Cookie header values, with one rule for the bytes a value may
 * hold. When writing, an invalid name refuses the whole cookie, while unfit bytes in the value or
 * path are dropped and an unusable domain or date is left out. When reading, visitCookies splits a
 * header value and passes each well-formed pair to a visitor, which ends the walk by returning
 * true. parseCookieHeader collects every pair this way, and findCookie stops at the first one with
 * the wanted name.
 */
#include "http/codec/cookie.hpp"

#include "http/token_char.hpp"

#include <algorithm>

#include "http/codec/http_date.hpp"

namespace zk::http {
namespace {

// Space and comma pass: the writer puts quotes around a value that has them, and the reader
// accepts them with or without quotes.
bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string sanitizeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    // Unfit bytes vanish without a replacement: a;b"c is written as abc.
    if (isCookieValueByte(static_cast<unsigned char>(c))) out += c;
  }
  // Browsers accept a quoted value with blanks or commas; unquoted, they
  // would split or truncate it.
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

std::string sanitizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != ';') out += c;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted-decimal IPv4, each part 0-255 without leading zeros.
bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    // Reading stops after four digits, enough for the length check below to refuse the part and
    // too few for v to overflow.
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 4) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    // "1.2.3" ends here with three parts and is refused; a fifth part is refused by the next
    // check.
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// A host name: dot-separated labels of letters, digits and inner hyphens,
// each 1 to 63 bytes, at least one letter somewhere, at most 255 bytes.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  bool letter = false;
  std::size_t label = 0;
  // Starting as if after a dot refuses a leading dot or hyphen by the same tests that refuse an
  // empty label or one that begins with a hyphen.
  char last = '.';
  for (char c : s) {
    if (isLetter(c)) {
      letter = true;
      ++label;
    } else if (isDigit(c)) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its length and its ending are checked here. Requiring a
  // letter keeps out malformed addresses such as 1.2.3.999.
  return last != '-' && last != '.' && label <= 63 && letter;
}

std::optional<std::string> cookieDomain(std::string_view domain) {
  // One leading dot is dropped: ".example.com" is written as "example.com".
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (isIPv4(domain) || isHostName(domain)) return std::string(domain);
  return std::nullopt;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isValidCookieName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), isTokenChar);
}

std::optional<std::string> serializeCookie(const Cookie& c) {
  if (!isValidCookieName(c.name)) return std::nullopt;
  std::string out = c.name;
  out += '=';
  out += sanitizeValue(c.value);
  if (!c.path.empty()) {
    out += "; Path=";
    out += sanitizePath(c.path);
  }
  if (!c.domain.empty()) {
    // Without a Domain attribute the browser keeps the cookie to the host that set it, so an
    // unusable domain narrows the cookie's reach and does not lose it.
    if (auto d = cookieDomain(c.domain)) {
      out += "; Domain=";
      out += *d;
    }
  }
  // Dates before 1601 are not valid cookie dates (RFC 6265 section 5.1.1).
  if (c.expires && yearOf(*c.expires) >= 1601) {
    if (auto date = formatHttpDate(*c.expires)) {
      out += "; Expires=";
      out += *date;
    }
  }
  if (c.max_age) {
    out += "; Max-Age=";
    // A negative age is written as 0, which makes the browser expire the cookie at once; an unset
    // one writes no attribute.
    out += std::to_string(std::max<std::int64_t>(*c.max_age, 0));
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::Default:
      break;
    case SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::None:
      out += "; SameSite=None";
      break;
  }
  return out;
}

bool addCookie(Headers& response_headers, const Cookie& cookie) {
  auto value = serializeCookie(cookie);
  if (!value) return false;
  response_headers.add("Set-Cookie", *value);
  return true;
}

namespace {

// Calls `visit(name, value)` for each well-formed cookie of a Cookie header
// value, in order, until it returns true; whether one did.
template <class Visit>
bool visitCookies(std::string_view header, Visit&& visit) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = trimBlanks(header.substr(0, semi));
    // Moves on before the checks below, so that each "continue" goes to the next pair and the loop
    // ends.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Split at the first "=", so a value may contain more of them: "a=b=c" gives the name "a" and
    // the value "b=c".
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (!isValidCookieName(name)) continue;
    // The quotes come off before the byte check, which would refuse them. The size test keeps a
    // lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::all_of(value.begin(), value.end(),
                     [](char ch) { return isCookieValueByte(static_cast<unsigned char>(ch)); })) {
      continue;
    }
    if (visit(name, value)) return true;
  }
  return false;
}

}  // namespace

std::vector<RequestCookie> parseCookieHeader(std::string_view header) {
  std::vector<RequestCookie> out;
  visitCookies(header, [&](std::string_view name, std::string_view value) {
    out.push_back(RequestCookie{std::string(name), std::string(value)});
    return false;
  });
  return out;
}

std::vector<RequestCookie> requestCookies(const Headers& request_headers) {
  std::vector<RequestCookie> out;
  for (std::string_view v : request_headers.values("Cookie")) {
    auto more = parseCookieHeader(v);
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  return out;
}

std::optional<std::string> findCookie(const Headers& request_headers, std::string_view name) {
  // Looked up on every API call: read in place, nothing built but the answer.
  std::optional<std::string> found;
  for (const HeaderField& field : request_headers) {
    if (!equalsIgnoreCase(field.name, "Cookie")) continue;
    const bool hit = visitCookies(field.value, [&](std::string_view cookie, std::string_view value) {
      if (cookie != name) return false;
      // Copied, because the view points into the header field's text.
      found.emplace(value);
      return true;
    });
    if (hit) break;
  }
  return found;
}

}  // namespace zk::http
