#pragma once
// The API gateway: admits /api/ calls (a session is needed except for the
// session-free endpoints), forwards them to the first API host with the
// Authorization derived from the session cookies, turns token responses into
// cookies and relays the answers as JSON.

#include <array>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "http/codec/cookie.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

class APIHandler {
 public:
  explicit APIHandler(const config::Config& config) : config_(config) {}

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // Endpoint predicates, on the decoded path.
  bool isLogoutEndpoint(const http::Request& r) const;
  bool isRefreshEndpoint(const http::Request& r) const;
  bool isLoginEndpoint(const http::Request& r) const;
  bool isIDPCallbackEndpoint(const http::Request& r) const;
  bool isPasswordlessLoginEndpoint(const http::Request& r) const;
  bool isWhoAmIEndpoint(const http::Request& r) const;
  bool isLoginToOrgEndpoint(const http::Request& r) const;
  bool isBrowserExcluded(const http::Request& r) const;

  // The only API server used: the first of the configured hosts.
  const std::string& getHost() const;
  // The first X-Forwarded-For value when non-empty, else the peer's address and port.
  std::string getClientIP(const http::Request& r) const;

  boost::asio::awaitable<void> sendAuthFailure(http::ResponseWriter& w, const http::Request& r) const;
  boost::asio::awaitable<void> proxyRequest(http::ResponseWriter& w, http::Request& r,
                                            const std::string& accessToken) const;

  // Sets the session cookies from a token response and returns the body to
  // relay; never writes status or body itself.
  Result<std::string> handleTokenResponse(http::ResponseWriter& w, const std::string& body) const;
  // Adds the three Set-Cookie headers that delete the session cookies.
  void removeAuthCookies(http::ResponseWriter& w) const;
  // The logged-in marker, access and refresh cookies.
  std::array<http::Cookie, 3> getAuthCookies(const std::string& accessToken, const std::string& refreshToken,
                                             std::int64_t accessExpire, std::int64_t refreshExpire) const;

 private:
  const config::Config& config_;
};

// 500 with {"error":"Internal server error"}.
boost::asio::awaitable<void> sendServerFailure(http::ResponseWriter& w);

// {"error": text} and a line break, as the gateway's error bodies are written.
std::string errorResponse(std::string_view text);

// The route handler, sharing one APIHandler among all requests.
http::Handler makeAPIHandler(const config::Config& config);

}  // namespace zk::handlers
