/*
 * Drives the router and its path functions with tables of paths. For the routing tests, route()
 * builds a fresh router with /api/ added before /, runs one GET through it into a fake writer and
 * returns status, body and Location, so a case shows either which handler answered or where a
 * redirect points. The remaining tests call canonicalPath and isCanonicalPath directly.
 */
#include "http/routing/prefix_router.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace zk::http {
namespace {

// A handler that answers with its own name, to see which route was taken.
Handler named(std::string name) {
  // The coroutine reads name from the lambda object, so the Handler has to outlive the answer.
  return [name](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> { co_await respond(w, 200, name); };
}

struct Answer {
  int status;
  std::string body;
  std::string location;
};

Answer route(std::string path, std::string query = {}, bool has_query = false, std::string scheme = {},
             std::string authority = {}) {
  PrefixRouter router;
  router.add("/api/", named("api"));
  router.add("/", named("spa"));
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // Kept apart from the query text so that a bare question mark survives: /a//b with an empty
  // query redirects to /a/b? and not to /a/b.
  r.has_query = has_query;
  r.scheme = std::move(scheme);
  r.authority = std::move(authority);
  test::FakeResponseWriter w;
  Handler h = [&router](ResponseWriter& w, Request& r) { return router.serve(w, r); };
  test::runHandler(h, w, r);
  return {w.status(), w.body, std::string(w.sent_headers.get("Location").value_or(""))};
}

TEST(PrefixRouter, FirstMatchingPrefixWins) {
  struct Case { const char* path; const char* handler; };
  // The first path matches both prefixes and goes to api. /api lacks the final slash and /API/v1
  // differs in case, so both fall through to spa.
  const Case cases[] = {
      {"/api/v1/things", "api"}, {"/api/", "api"}, {"/api", "spa"}, {"/API/v1", "spa"},
      {"/", "spa"}, {"/settings/users", "spa"}, {"/apiary", "spa"},
  };
  for (const auto& c : cases) {
    auto a = route(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.handler) << c.path;
  }
}

TEST(PrefixRouter, NonCanonicalPathsRedirect) {
  struct Case { const char* path; const char* query; bool has_query; const char* location; };
  // Location is percent-encoded from the path: a space becomes %20, while $&+,:;=@~ stay as they
  // are. The query is copied untouched, so q=%20 is not encoded a second time.
  const Case cases[] = {
      {"//api/v1/things", "", false, "/api/v1/things"},
      {"/a/./b", "x=1", true, "/a/b?x=1"},
      {"/a/b/..", "", false, "/a"},
      {"/a/b/../", "", false, "/a/"},
      {"/api/v1/../../index.html", "", false, "/index.html"},
      {"/a//b", "", true, "/a/b?"},
      {"/x/../a b", "q=%20", true, "/a%20b?q=%20"},
      {"/x/../\xC3\xA9$&+,:;=@~", "", false, "/%C3%A9$&+,:;=@~"},
      {"", "", false, "/"},
  };
  for (const auto& c : cases) {
    auto a = route(c.path, c.query, c.has_query);
    EXPECT_EQ(a.status, 301) << c.path;
    // Both handlers write their name, so an empty body shows that neither ran.
    EXPECT_EQ(a.body, "") << c.path;
    EXPECT_EQ(a.location, c.location) << c.path;
  }
}

TEST(PrefixRouter, AbsoluteTargetKeepsSchemeAndHost) {
  auto a = route("/a/../b", "k=v", true, "http", "example.com:8080");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.location, "http://example.com:8080/b?k=v");
}

TEST(CanonicalPath, TrailingSlashKept) {
  EXPECT_EQ(canonicalPath("/a/b/"), "/a/b/");
  EXPECT_EQ(canonicalPath("a"), "/a");
  // At the root there is no segment left to drop, so the result stays at /.
  EXPECT_EQ(canonicalPath("/.."), "/");
  EXPECT_EQ(canonicalPath("/../"), "/");
}

// The router's check must say "canonical" exactly where building the
// canonical form gives the path back: otherwise a clean path would be
// redirected to itself, or an unclean one served.
TEST(CanonicalPath, CheckAgreesWithTheCanonicalForm) {
  const std::string_view paths[] = {
      "", "/", "//", "///", "a", "a/", "/a", "/a/", "/a//", "//a", "/a/b", "/a/b/", "/a//b",
      ".", "/.", "/./", "/..", "/../", "/a/.", "/a/./", "/a/..", "/a/../", "/a/./b", "/a/../b",
      "/...", "/.../", "/..a", "/a..", "/.a/", "/a.b/c", "/ a/", "/%2e%2e/",
  };
  for (std::string_view path : paths) {
    EXPECT_EQ(isCanonicalPath(path), canonicalPath(path) == path) << "path \"" << path << "\"";
  }
}

}  // namespace
}  // namespace zk::http
