/*
 * Logs a request before passing it on, so the line appears even if an inner layer refuses the
 * request. RequestLog checks the switches, and requestLogMessage builds the text: client-supplied
 * parts are escaped or quoted, and secrets are masked on the way in.
 */
#include "handlers/request_log.hpp"

#include <array>
#include <map>
#include <vector>

#include "common/quote.hpp"
#include "handlers/secret_mask.hpp"
#include "http/header_name.hpp"
#include "log/log.hpp"

namespace zk::handlers {
namespace {

constexpr std::string_view kMask = "<masked>";

// A header missing from this list has its values logged in clear.
constexpr std::array<std::string_view, 7> kCredentialHeaders = {
    "Authorization", "Proxy-Authorization", "Cookie",    "Set-Cookie",
    "X-CSRF-Token",  "X-Api-Key",           "X-Auth-Token",
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The text with control bytes written as \xNN, so that a request cannot
// write terminal escapes or fake line breaks into the log.
std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and get
    // escaped too. Byte 0x1b becomes \x1b, while UTF-8 text passes through.
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isCredentialHeader(std::string_view name) {
  for (auto secret : kCredentialHeaders) {
    if (http::equalsIgnoreCase(name, secret)) return true;
  }
  return false;
}

std::string requestLogMessage(const http::Request& r) {
  // Canonical names merge repeated headers whatever their case, and the map sorts them. The values
  // are views into r.headers.
  std::map<std::string, std::vector<std::string_view>> by_name;
  for (const auto& field : r.headers) by_name[http::canonicalHeaderName(field.name)].push_back(field.value);

  std::string out = "Incoming request: ";
  out += escapeControls(upper(r.method));
  out += ' ';
  out += escapeControls(r.host);
  // Masking runs on the raw target, before escaping changes its delimiters: "/cb?code=ab&x=1"
  // becomes "/cb?code=***&x=1".
  out += escapeControls(maskQuerySecrets(r.target));
  out += " Headers: {";
  bool first_name = true;
  for (const auto& [name, values] : by_name) {
    if (!first_name) out += ", ";
    first_name = false;
    out += quote(name);
    out += ": [";
    const bool secret = isCredentialHeader(name);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ", ";
      // One mask per value, so the number of values still shows.
      out += secret ? std::string(kMask) : quote(values[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

http::Handler RequestLog(const config::Config& config, http::Handler next) {
  const bool enabled = config.AppRequestLog;
  return [enabled, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The level is asked at each request, and first, so no message is built for a line that would
    // be dropped.
    if (enabled && log::Enabled(log::kInfo)) log::Info(requestLogMessage(r));
    return next(w, r);
  };
}

}  // namespace zk::handlers
