#pragma once
// URL parsing (RFC 3986 generic syntax, as browsers send it in Origin and
// Referer) and percent-decoding. Pure functions over bytes.

#include <optional>
#include <string>
#include <string_view>

namespace zk::http {

struct Url {
  std::string scheme;       // lower case; empty for a relative reference
  std::string opaque;       // what follows "scheme:" when it is not "/..." (e.g. "mailto:x")
  bool has_userinfo = false;
  std::string userinfo;     // before "@" in the authority, as written
  std::string host;         // host and optional ":port", as written
  std::string path;         // percent-decoded
  std::string raw_query;    // after "?", as written
  bool force_query = false; // the reference ended in a lone "?"
  std::string fragment;     // percent-decoded, after "#"

  // Whether the URL's text form is empty: nothing at all was given (e.g. ""
  // or a bare "#").
  bool empty() const;
};

// A URL taken apart as parseUrl takes it, its parts as written: views into
// the text, nothing decoded or lowered.
struct UrlParts {
  std::string_view scheme;     // as written; empty for a relative reference
  std::string_view opaque;
  bool has_userinfo = false;
  std::string_view userinfo;
  std::string_view host;
  std::string_view raw_path;   // escapes not decoded (they are valid)
  std::string_view raw_query;
  bool force_query = false;
  std::string_view raw_fragment;  // escapes not decoded (they are valid)
};

// Absent exactly where parseUrl is; builds nothing.
std::optional<UrlParts> splitUrl(std::string_view text);

// Parses an absolute URL or a relative reference. Absent when the text holds
// an ASCII control character, a "%" not followed by two hexadecimal digits
// (in the path, host, userinfo or fragment), a scheme position with nothing
// before ":", a first path segment with ":" in a relative reference, a
// userinfo or host with characters a URL may not carry there, an unclosed
// IPv6 literal, or a port that is not all digits.
std::optional<Url> parseUrl(std::string_view text);

// Decodes %XX escapes; with `plus_as_space` also "+" as a space (form and
// query encoding). Absent when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plus_as_space = false);
// The same into `out`, reusing its storage; false where percentDecode is
// absent (`out` then holds nothing of use).
bool percentDecodeInto(std::string_view text, std::string& out, bool plus_as_space = false);

}  // namespace zk::http
