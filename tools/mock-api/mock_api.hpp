#pragma once
// A small stand-in for the controller's API server, for tests, the demo and
// benchmarks: the token-bearing endpoints (login, organisation switch,
// identity-provider callback, refresh, logout, whoami, passwordless login),
// a few data endpoints behind a bearer token, an echo endpoint, and test
// behaviours (see behaviour.hpp). The endpoints are listed in README.md.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "behaviour.hpp"
#include "http/handler.hpp"
#include "sessions.hpp"

namespace mockapi {

struct MockApiOptions {
  std::string user = "admin";
  std::string password = "admin";
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{24 * 60 * 60};
  Behaviour behaviour;  // for every request, before the request's own
  bool log = false;     // one line per request on standard error
};

// The identity-provider code that is always accepted by the callback.
inline constexpr const char* kAlwaysValidCode = "good";

class MockApi {
 public:
  explicit MockApi(MockApiOptions options);

  boost::asio::awaitable<void> serve(zk::http::ResponseWriter& w, zk::http::Request& r);
  // The handler to give the HTTP server (shares this object).
  zk::http::Handler handler();

  Sessions& sessions() { return sessions_; }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The answer, after the test behaviours (delay, redirect, status, ...).
  boost::asio::awaitable<Answer> answer(zk::http::Request& r);
  Answer route(const zk::http::Request& r, const std::string& body, const Behaviour& behaviour);
  Answer tokens(const Session& session) const;

  MockApiOptions options_;
  Sessions sessions_;
};

}  // namespace mockapi
