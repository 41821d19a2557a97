/*
 * Parses a media type and its parameters by shrinking a view from the front: each helper removes
 * what it has read, so the next one starts at the first unread byte. The type has to parse for
 * there to be any result, while a bad parameter list costs only the parameters. Types and
 * parameter names are folded to lower case; values keep theirs.
 */
#include "http/codec/media_type.hpp"

#include "http/token_char.hpp"

namespace zk::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// An empty result means that no token starts here, and `s` is then unchanged.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string at the front of `s` (which starts with '"'), unescaped.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // `i` is the closing quote, so `s` goes on right behind it. On failure `s` is left as it
      // was.
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape.
      if (++i == s.size()) return std::nullopt;
      c = s[i];
    }
    out += c;
  }
  return std::nullopt;  // unterminated
}

bool parseParams(std::string_view s, MediaType& out) {
  for (;;) {
    skipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) return true;  // a trailing ";" is tolerated
    std::string name = lower(takeToken(s));
    if (name.empty()) return false;
    skipBlanks(s);
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    skipBlanks(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = takeQuoted(s);
      if (!quoted) return false;
      value = std::move(*quoted);
    } else {
      value = std::string(takeToken(s));
      if (value.empty()) return false;
    }
    // The name is already lower case, so "Name" and "name" count as a repeat.
    if (out.param(name)) return false;
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

// The view points into `params` and lasts only as long as that entry is left alone.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
  skipBlanks(text);
  MediaType out;
  std::string_view type = takeToken(text);
  if (type.empty()) return std::nullopt;
  out.type = lower(type);
  if (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
    std::string_view subtype = takeToken(text);
    if (subtype.empty()) return std::nullopt;
    out.type += '/';
    out.type += lower(subtype);
  }
  std::string_view after_type = text;
  skipBlanks(after_type);
  // "text/html x" is refused outright here, while "text/html; x" keeps its type and only marks the
  // parameters invalid.
  if (!after_type.empty() && after_type.front() != ';') return std::nullopt;
  if (!parseParams(text, out)) {
    // Drops the parameters that were read before the error.
    out.params.clear();
    out.params_valid = false;
  }
  return out;
}

}  // namespace zk::http
