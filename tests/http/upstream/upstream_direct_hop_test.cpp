#include "http/upstream/upstream_direct_hop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zk::http {
namespace {

TEST(DirectHopTarget, TakesPlainHttpUrlsItCanSendAsWritten) {
  struct Case {
    std::string url;
    bool direct;
    std::string host;
    int port;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/api/v1/x?a=1&b=%2F", true, "127.0.0.1", 8080, "/api/v1/x?a=1&b=%2F"},
      {"http://api.internal/x/../y//z", true, "api.internal", 80, "/x/../y//z"},
      {"http://API.example:80/", true, "API.example", 80, "/"},
      {"http://api.example:/x", true, "api.example", 80, "/x"},
      {"http://api.example", true, "api.example", 80, ""},
      {"http://api.example?q=1", true, "api.example", 80, "?q=1"},
      {"http://api.example/x#fragment", true, "api.example", 80, "/x"},
      {"http://[::1]:9000/x", true, "[::1]", 9000, "/x"},
      // Left to curl.
      {"https://api.example/x", false, "", 0, ""},
      {"HTTP://api.example/x", false, "", 0, ""},
      {"http://user:secret@api.example/x", false, "", 0, ""},
      {"http://user@api.example/x", false, "", 0, ""},
      {"http://api.example:0/x", false, "", 0, ""},
      {"http://api.example:65536/x", false, "", 0, ""},
      {"http://api.example:8o/x", false, "", 0, ""},
      {"http://:80/x", false, "", 0, ""},
      {"http://[::1/x", false, "", 0, ""},
      {"http://[::1]x/", false, "", 0, ""},
      {"http://ex%41mple.com/x", false, "", 0, ""},
      {"http://api.example/a b", false, "", 0, ""},
      {"http://api.example/\xc3\xa9", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = directHopTarget(c.url);
    ASSERT_EQ(target.has_value(), c.direct);
    if (!target) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->target, c.target);
  }
}

}  // namespace
}  // namespace zk::http
