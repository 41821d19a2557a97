/*
 * Decides per request which cross-origin headers a response gets. The handler from wrap runs
 * serve, which answers a preflight itself without calling the next handler, and otherwise adds
 * headers and then calls it. A refused origin, method or header list only leaves the allow headers
 * out: the preflight status stays the same and an actual request still goes on. Both paths add
 * Vary before their checks, so refused responses carry it as well.
 */
#include "middleware/cors.hpp"

#include <algorithm>
#include <map>

#include "http/header_name.hpp"

namespace zk::middleware::cors {
namespace {

constexpr std::string_view kOrigin = "Origin";
constexpr std::string_view kRequestMethod = "Access-Control-Request-Method";
constexpr std::string_view kRequestHeaders = "Access-Control-Request-Headers";
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";
constexpr std::string_view kAllowMethods = "Access-Control-Allow-Methods";
constexpr std::string_view kAllowHeaders = "Access-Control-Allow-Headers";
constexpr std::string_view kAllowCredentials = "Access-Control-Allow-Credentials";
constexpr std::string_view kExposeHeaders = "Access-Control-Expose-Headers";

// Replaces every field of `name` with one field per line.
void setLines(http::Headers& headers, std::string_view name, std::span<const std::string_view> lines) {
  // Without this, fields set earlier would stay beside the new ones; with no lines the field is
  // just gone.
  headers.remove(name);
  for (auto line : lines) headers.add(name, line);
}

std::string_view firstValue(const http::Request& r, std::string_view name) {
  return r.headers.get(name).value_or(std::string_view());
}

}  // namespace

std::string formatLines(std::span<const std::string_view> lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += ' ';
    out += lines[i];
  }
  out += ']';
  return out;
}

std::string formatHeaderSet(const http::Headers& headers) {
  // Sorted by canonical name, so the order of names in the text is fixed, and repeated fields
  // share an entry: two Vary fields give "map[Vary:[Origin Accept]]".
  std::map<std::string, std::vector<std::string_view>> by_name;
  for (const auto& field : headers) by_name[http::canonicalHeaderName(field.name)].push_back(field.value);
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : by_name) {
    if (!first) out += ' ';
    first = false;
    out += name;
    if (name == "Set-Cookie") continue;  // cookie values stay out of diagnostics
    out += ':';
    out += formatLines(values);
  }
  out += ']';
  return out;
}

Middleware::Middleware(const Options& options)
    : origins_(options.allowed_origins),
      headers_(options.allowed_headers),
      methods_(options.allowed_methods),
      allow_credentials_(options.allow_credentials),
      debug_(options.debug) {
  for (const auto& name : options.exposed_headers) {
    if (!exposed_value_.empty()) exposed_value_ += ", ";
    exposed_value_ += http::canonicalHeaderName(name);
  }
}

http::Handler Middleware::wrap(http::Handler next) const {
  // Holds its own copy of the middleware, so the handler may outlive the original. serve takes
  // self and next by reference, so the handler itself must live until the awaitable has finished.
  return [self = *this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return self.serve(next, w, r);
  };
}

bool Middleware::isPreflight(const http::Request& r) {
  // An OPTIONS request without the method field is an actual request and reaches the next handler.
  return r.method == "OPTIONS" && !firstValue(r, kRequestMethod).empty();
}

bool Middleware::methodAllowed(std::string_view method) const {
  // Allowed even when the configured list lacks it; other methods must match exactly, so "get" is
  // not "GET".
  if (method == "OPTIONS") return true;
  return std::any_of(methods_.begin(), methods_.end(), [&](const std::string& m) { return m == method; });
}

void Middleware::debug(std::string_view line) const {
  // Callers that build a line test debug_ themselves, which saves the string work when no sink is
  // set.
  if (debug_) debug_(line);
}

void Middleware::setAllowOrigin(http::Headers& response, const http::Request& r) const {
  if (origins_.anyOrigin()) {
    response.set(kAllowOrigin, "*");
  } else {
    // Sends back what the request sent, so callers must have had the origin allowed first.
    auto lines = r.headers.values(kOrigin);
    setLines(response, kAllowOrigin, lines);
  }
}

boost::asio::awaitable<void> Middleware::serve(const http::Handler& next, http::ResponseWriter& w,
                                               http::Request& r) const {
  if (isPreflight(r)) {
    co_await preflight(w, r);
    co_return;
  }
  // Comes first because the next handler may send the response head, after which headers would be
  // too late.
  actual(w, r);
  co_await next(w, r);
}

boost::asio::awaitable<void> Middleware::preflight(http::ResponseWriter& w, http::Request& r) const {
  debug("Handler: Preflight request");
  http::Headers& response = w.headers();
  response.add("Vary", kPreflightVary);

  const std::string_view origin = firstValue(r, kOrigin);
  const std::string_view method = firstValue(r, kRequestMethod);
  const auto header_lines = r.headers.values(kRequestHeaders);
  // Tells an absent field, which skips the header check, from an empty one, which does not.
  const bool headers_requested = r.headers.has(kRequestHeaders);
  if (origin.empty()) {
    debug("  Preflight aborted: empty origin");
  } else if (!origins_.allows(origin)) {
    if (debug_) debug("  Preflight aborted: origin '" + std::string(origin) + "' not allowed");
  } else if (!methodAllowed(method)) {
    if (debug_) debug("  Preflight aborted: method '" + std::string(method) + "' not allowed");
  } else if (headers_requested && !headers_.allows(header_lines)) {
    if (debug_) debug("  Preflight aborted: headers '" + formatLines(header_lines) + "' not allowed");
  } else {
    setAllowOrigin(response, r);
    setLines(response, kAllowMethods, r.headers.values(kRequestMethod));
    // front() is valid because headers_requested means at least one line; an empty first line gets
    // no allow field.
    if (headers_requested && !header_lines.front().empty()) setLines(response, kAllowHeaders, header_lines);
    if (allow_credentials_) response.set(kAllowCredentials, "true");
    if (debug_) debug("  Preflight response headers: " + formatHeaderSet(response));
  }
  co_await w.write_head(kPreflightStatus);
}

void Middleware::actual(http::ResponseWriter& w, const http::Request& r) const {
  debug("Handler: Actual request");
  http::Headers& response = w.headers();
  response.add("Vary", "Origin");

  const std::string_view origin = firstValue(r, kOrigin);
  if (origin.empty()) {
    debug("  Actual request no headers added: missing origin");
    return;
  }
  if (!origins_.allows(origin)) {
    if (debug_) debug("  Actual request no headers added: origin '" + std::string(origin) + "' not allowed");
    return;
  }
  // Checks the request's own method, whereas the preflight checks the one announced in a field.
  if (!methodAllowed(r.method)) {
    if (debug_) debug("  Actual request no headers added: method '" + r.method + "' not allowed");
    return;
  }
  setAllowOrigin(response, r);
  if (!exposed_value_.empty()) response.set(kExposeHeaders, exposed_value_);
  if (allow_credentials_) response.set(kAllowCredentials, "true");
  if (debug_) debug("  Actual response added headers: " + formatHeaderSet(response));
}

}  // namespace zk::middleware::cors
