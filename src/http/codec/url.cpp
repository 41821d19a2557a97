/*
 * Splits URL references into their parts and decodes percent escapes. splitUrl cuts the text down
 * in a fixed order, fragment, scheme, query, authority and then path, with each cut leaving a
 * shorter rest for the next. It checks parts but decodes none; parseUrl builds on it, lowering the
 * scheme and decoding the path and fragment. The percent decoders can also be used by themselves
 * on any text.
 */
#include "http/codec/url.hpp"

namespace zk::http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// `c` must have passed isHex: anything that is not a digit or "a" to "f" is taken for "A" to "F".
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes above 0x7F are negative and would pass for control characters
    // without the cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end fails.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of RFC 3986's unreserved and sub-delims sets, plus ":", which a
// userinfo may hold ("user:password"), and "%" for escapes (checked apart).
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // "@" is accepted because splitUrl cuts at the last one, which can leave others in the user
      // info.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return escapesValid(s);
}

// A host name or IPv4 address: unreserved and sub-delims characters; bytes
// above 0x7F (internationalised names) are let through as they are.
bool validHostName(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%':
        continue;
      default:
        return false;
    }
  }
  return escapesValid(s);
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes as well, as in "host:".
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only behind the
    // "]".
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1)) {
      // Hex digits, ":" and "." of IPv6 addresses; "%" and unreserved
      // characters for a zone ("fe80::1%25eth0").
      if (!(isHex(c) || c == ':' || c == '.' || c == '%' || isAlpha(c) || isDigit(c) || c == '-' ||
            c == '_' || c == '~')) {
        return false;
      }
    }
    return validOptionalPort(host.substr(close + 1)) && escapesValid(host.substr(1, close - 1));
  }
  // Only the last colon can start a port. Any earlier one stays in the name, where validHostName
  // refuses it, so "::1" is valid only in brackets.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  return validHostName(host);
}

}  // namespace

// has_userinfo and force_query count as content because they record a part that is present but
// empty: "?" alone does not make an empty URL.
bool Url::empty() const {
  return scheme.empty() && opaque.empty() && !has_userinfo && host.empty() && path.empty() &&
         raw_query.empty() && !force_query && fragment.empty();
}

// `text` must not point into `out`, which is cleared before `text` has been read to its end. On
// failure `out` holds what was decoded so far.
bool percentDecodeInto(std::string_view text, std::string& out, bool plus_as_space) {
  // Most text has nothing to decode: copied whole.
  const std::size_t first = plus_as_space ? text.find_first_of("%+") : text.find('%');
  if (first == std::string_view::npos) {
    out.assign(text);
    return true;
  }
  out.clear();
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      // "%4a" gives 4 << 4 | 10 = 74, the letter "J". The result is not scanned again, so "%2B"
      // stays a "+" even when plus signs become blanks.
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  if (!percentDecodeInto(text, out, plus_as_space)) return std::nullopt;
  return out;
}

std::optional<UrlParts> splitUrl(std::string_view text) {
  UrlParts url;
  if (hasControl(text)) return std::nullopt;

  std::string_view rest = text;
  // The fragment goes first, since a "?", ":" or "/" behind the "#" belongs to it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.raw_fragment = rest.substr(hash + 1);
    if (!escapesValid(url.raw_fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or "."; up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    // None of these may come first: "1a:b" has no scheme and is then refused below for its colon.
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // ":..." names no scheme
      url.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;  // any other character: no scheme, all of it is the reference
  }

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = rest.substr(question + 1);
    // Tells "a?" from "a", which both have an empty query.
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      // With a scheme but no "/" after it, the rest is kept whole: "mailto:a@b" has the opaque
      // part "a@b" and neither host nor path.
      url.opaque = rest;
      return url;
    }
    // "a:b" without a scheme would read as a scheme; such a relative
    // reference must be written "./a:b".
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    // "a/b:c" is fine, as its colon comes after a slash and cannot end a scheme.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t end = authority.find('/');
    if (end != std::string_view::npos) {
      rest = authority.substr(end);
      authority = authority.substr(0, end);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      url.has_userinfo = true;
      url.userinfo = userinfo;
      host = authority.substr(at + 1);
    }
    if (!validHost(host)) return std::nullopt;
    url.host = host;
  }

  // parseUrl relies on this check, and on the one for the fragment, when it ignores the decoder's
  // result.
  if (!escapesValid(rest)) return std::nullopt;
  url.raw_path = rest;
  return url;
}

std::optional<Url> parseUrl(std::string_view text) {
  const auto parts = splitUrl(text);
  if (!parts) return std::nullopt;
  Url url;
  url.scheme.reserve(parts->scheme.size());
  for (char c : parts->scheme) url.scheme += toLower(c);
  // From here to the query flag, the parts are taken over as written, with their escapes still in
  // them.
  url.opaque = parts->opaque;
  url.has_userinfo = parts->has_userinfo;
  url.userinfo = parts->userinfo;
  url.host = parts->host;
  url.raw_query = parts->raw_query;
  url.force_query = parts->force_query;
  // splitUrl found every escape valid: decoding cannot fail.
  percentDecodeInto(parts->raw_path, url.path);
  percentDecodeInto(parts->raw_fragment, url.fragment);
  return url;
}

}  // namespace zk::http
