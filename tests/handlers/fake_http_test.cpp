// The in-memory writer behaves like a connection where handlers rely on it.
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace zk::test {
namespace {

TEST(FakeResponseWriter, HeadersAfterTheHeadAreNotSent) {
  FakeResponseWriter w;
  http::Request r;
  http::Handler h = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.headers().add("A", "1");
    co_await http::respond(w, 201, "hi");
    w.headers().add("B", "2");
  };
  runHandler(h, w, r);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body, "hi");
  EXPECT_EQ(w.sent_headers.get("a"), "1");
  EXPECT_EQ(w.sent_headers.get("Content-Length"), "2");
  EXPECT_FALSE(w.sent_headers.has("B"));
}

}  // namespace
}  // namespace zk::test
