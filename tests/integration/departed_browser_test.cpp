// A browser that leaves while the gateway waits on the API for it: the call
// made for it ends with its connection, except logout's, which still reaches
// the API to end the session there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mock_api.hpp"
#include "running_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/scripted_http_server.hpp"

namespace zk::test {
namespace {

using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;

// Waits, within a bound far below the API time limit, for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// An API that never answers, and remembers which targets it was asked for.
class SilentApi {
 public:
  SilentApi()
      : server_([this](const std::string& target) {
          std::lock_guard lock(mutex_);
          targets_.push_back(target);
          return Answer{"", true};
        }) {}
  std::string url() const { return server_.url(); }
  int open() const { return server_.open(); }
  bool asked(const std::string& target) {
    std::lock_guard lock(mutex_);
    return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
  ScriptedHttpServer server_;
};

TEST(GatewayDepartedBrowser, ItsApiCallEndsWithItsConnection) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;  // read whole before the gateway calls the API
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/things", ""},
      {"POST", "/api/v1/things/new", std::string(100000, 'x')},
  };
  SilentApi api;
  StaticDir www;
  // The calls would otherwise wait for the API's 60 s.
  RunningServer server({"-no-tls", "-csrf=false", "-api-timeout", "60s", "-api-hosts", api.url(),
                        "-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto browser = std::make_unique<RawHttpClient>(server.address());
    ASSERT_TRUE(browser->send(buildRequest(c.method, c.target, {{"Cookie", "zk-at=t"}}, c.body)));
    ASSERT_TRUE(eventually([&] { return api.asked(c.target) && api.open() == 1; }));
    browser.reset();
    EXPECT_TRUE(eventually([&] { return api.open() == 0; })) << "the call outlived its browser";
  }
  // Ended by the gateway, not by its fall.
  EXPECT_EQ(server.get("/").status, 200);
}

TEST(GatewayDepartedBrowser, LogoutStillReachesTheApi) {
  SilentApi api;
  StaticDir www;
  RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", api.url(), "-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  const std::string target = "/api/v1/auth/logout";
  {
    // Gone as soon as the request is out.
    RawHttpClient browser(server.address());
    ASSERT_TRUE(browser.send(buildRequest("POST", target, {{"Cookie", "zk-at=t"}}, "")));
  }
  EXPECT_TRUE(eventually([&] { return api.asked(target); }));
}

// A browser that sends its next request while the first waits is still
// there: both are answered.
TEST(GatewayDepartedBrowser, PipeliningBrowserIsNotGone) {
  MockApi mock;
  ASSERT_TRUE(mock.ready());
  StaticDir www;
  RunningServer server({"-no-tls", "-csrf=false", "-api-hosts", mock.url(), "-app-static-path", www.path()});
  ASSERT_TRUE(server.listening());
  RawHttpClient browser(server.address());
  const std::string first = buildRequest("GET", "/api/v1/echo/first?mock=delay=300", {{"Cookie", "zk-at=t"}}, "");
  const std::string second = buildRequest("GET", "/api/v1/echo/second", {{"Cookie", "zk-at=t"}}, "");
  ASSERT_TRUE(browser.send(first));
  std::this_thread::sleep_for(100ms);  // the first waits on the API when the second comes
  ASSERT_TRUE(browser.send(second));
  EXPECT_EQ(browser.readResponse().status, 200);
  EXPECT_EQ(browser.readResponse().status, 200);
}

}  // namespace
}  // namespace zk::test
