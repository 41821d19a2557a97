/*
 * Takes a request target apart into a struct whose strings can be reused from call to call. Bytes
 * that no form may hold are refused first; then the authority, origin or asterisk, and absolute
 * forms are tried in that order. The forms with a path all end in one helper, which splits off the
 * query and decodes the path but leaves the query as received.
 */
#include "http/codec/request_target.hpp"

#include <algorithm>

#include "http/codec/url.hpp"

namespace zk::http {
namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Splits "path?query" into the target's path and query parts and decodes the path.
bool takePathAndQuery(std::string_view rest, RequestTarget& out) {
  // The query is cut off before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives
  // the path "/a?b" and the query "c".
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.raw_query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  out.raw_path.assign(rest);
  // The caller has refused raw control characters, but a "%00" turns into a NUL only here.
  return percentDecodeInto(rest, out.path) && out.path.find('\0') == std::string::npos;
}

}  // namespace

// Checks the characters, not their order; an empty host passes.
bool isValidHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    if (isAlpha(c) || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
      case '~':
        return true;
      default:
        return false;
    }
  });
}

bool parseRequestTarget(std::string_view target, bool connect, RequestTarget& out) {
  // `out` may hold an earlier target, and not every form fills every field.
  out.scheme.clear();
  out.authority.clear();
  out.raw_path.clear();
  out.path.clear();
  out.raw_query.clear();
  out.has_query = false;
  if (target.empty() || std::any_of(target.begin(), target.end(), isControl)) return false;
  // A fragment never travels in a request: a "#" here would stay in the path
  // and make it mean something else to the routes than to the server behind.
  if (target.find('#') != std::string_view::npos) return false;

  // A CONNECT target that starts with "/" is read as origin form instead.
  if (connect && target.front() != '/') {
    if (!isValidHost(target)) return false;
    out.authority.assign(target);
    return true;
  }
  if (target.front() == '/' || target == "*") return takePathAndQuery(target, out);

  // Absolute form: scheme "://" authority path-abempty [ "?" query ].
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(target.front()) ||
      !std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar) ||
      target.substr(colon + 1, 2) != "//") {
    return false;
  }
  // Setting bit 0x20 lowers an ASCII letter: "H" (0x48) becomes "h" (0x68).
  for (char c : target.substr(0, colon)) out.scheme += static_cast<char>(isAlpha(c) ? (c | 0x20) : c);
  std::string_view rest = target.substr(colon + 3);
  std::size_t authority_end = rest.find_first_of("/?");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  // User info is dropped up to the last "@": "u@v@h" leaves "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!isValidHost(authority)) return false;
  out.authority.assign(authority);
  return takePathAndQuery(rest.substr(authority_end), out);
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target, bool connect) {
  RequestTarget out;
  if (!parseRequestTarget(target, connect, out)) return std::nullopt;
  return out;
}

}  // namespace zk::http
