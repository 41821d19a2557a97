/*
 * Recases a header name in two passes over one copy, checking every byte before changing any.
 */
#include "http/header_name.hpp"

#include "http/token_char.hpp"

namespace zk::http {
namespace {

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A digit clears the flag too: "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

}  // namespace zk::http
