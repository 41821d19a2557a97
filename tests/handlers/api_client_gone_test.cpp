// The API handler when its browser has gone: the upstream call is not made
// for nobody, except logout's, which ends the session at the API.
#include "handlers/api.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http/client_gone.hpp"
#include "support/fake_http.hpp"
#include "support/scripted_http_server.hpp"

namespace zk::handlers {
namespace {

using Answer = test::ScriptedHttpServer::Answer;

TEST(APIHandlerClientGone, OnlyLogoutStillCallsTheApi) {
  struct Case {
    std::string method;
    std::string target;
    bool api_called;
    int status;  // 0: nothing written
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/things", false, 0},
      {"POST", "/api/v1/auth/login", false, 0},
      {"POST", "/api/v1/auth/logout", true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The canned answer's Content-Length of 2 matches its body of two braces. The server is
    // created before the configuration because its URL goes into APIHosts.
    test::ScriptedHttpServer api([](const std::string&) {
      return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
    });
    config::Config config;
    config.NoTLS = true;
    config.CookieAccessName = "zk-at";
    config.CookieRefreshName = "zk-rt";
    config.CookieLoggedInName = "zk-logged-in";
    config.CookiePath = "/";
    config.APITimeout = std::chrono::seconds(10);
    config.APIHosts = {api.url()};
    APIHandler handler(config);

    http::Request r;
    r.method = c.method;
    r.target = r.path = r.raw_path = c.target;
    r.host = "ui.example.test";
    r.remote_address = "127.0.0.1:5000";
    // The cookie name equals CookieAccessName above, so the request presents an access cookie
    // under the configured name.
    r.headers.add("Cookie", "zk-at=t");
    r.client_gone = http::ClientGone::create();
    // Signalled before the handler starts, so the client is already gone when the request is first
    // looked at, not lost partway through.
    r.client_gone->signal();
    test::FakeResponseWriter w;
    test::runHandler([&handler](http::ResponseWriter& writer, http::Request& request) {
      return handler.ServeHTTP(writer, request);
    }, w, r);
    // Compared with zero and not with an exact number: the test settles whether the API was
    // contacted, not how many times.
    EXPECT_EQ(api.accepted() > 0, c.api_called);
    // Logout still writes the API's 200 to the writer, while the other two cases leave the status
    // at 0.
    EXPECT_EQ(w.status(), c.status);
  }
}

}  // namespace
}  // namespace zk::handlers
