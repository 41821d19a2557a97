// The web application's files through the running binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "running_server.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;

// A static directory with an asset and its pre-compressed variants.
class AppDir : public StaticDir {
 public:
  AppDir() {
    write("assets/app.js", "console.log('app');\n");
    write("assets/app.js.br", "BROTLI-BYTES");
    write("assets/app.js.gz", "GZIP-BYTES-LONGER");
    write("assets/only-gz.css", "body{}");
    write("assets/only-gz.css.gz", "GZ-CSS");
    write("favicon.ico", "ICO");
    write("data.unknownext", "<!DOCTYPE html><p>x</p>");
  }
};

// The directory is declared before the server, so it exists when its path goes into the arguments
// and outlives the server object on destruction. Swapping the two fields would reverse that.
struct SpaServer {
  explicit SpaServer(std::vector<std::string> extra) {
    // CSRF is off because with it on a page answer also carries a csrf_token cookie, next to the
    // Set-Cookie value compared below.
    std::vector<std::string> args = {"-no-tls", "-csrf=false", "-app-static-path", dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<RunningServer>(args);
  }
  AppDir dir;
  std::unique_ptr<RunningServer> server;
};

TEST(Spa, IndexFallbackIsNeverCached) {
  SpaServer s({});
  // None of these targets names a regular file: "/assets/" is an existing directory without an
  // index of its own, and it gets the application's index with 200 like the unknown paths.
  for (const char* target : {"/", "/settings/users", "/login/idp", "/assets/"}) {
    auto r = s.server->get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_THAT(r.body, HasSubstr("<title>index</title>")) << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
  }
}

TEST(Spa, AssetCachingFollowsAppCache) {
  SpaServer defaults({});
  auto r = defaults.server->get("/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('app');\n");
  // The default lifetime is a week: 7 * 24 * 3600 = 604800 seconds.
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=604800");
  EXPECT_THAT(r.header("Content-Type").value_or(""), HasSubstr("javascript"));
  EXPECT_TRUE(r.header("Last-Modified").has_value());

  // A zero duration is expected to switch to no-store, not to give "max-age=0".
  SpaServer uncached({"-app-cache", "0s"});
  EXPECT_EQ(uncached.server->get("/assets/app.js").header("Cache-Control"), "no-store");
}

TEST(Spa, PrecompressedVariants) {
  SpaServer s({});
  struct Case { const char* accept; const char* target; const char* body; const char* encoding; };
  // A null encoding means the original file is expected, without Content-Encoding. The
  // "gzip;q=1.0" case pins that an entry with a quality value does not select the gzip variant.
  const Case cases[] = {
      {"gzip, br", "/assets/app.js", "BROTLI-BYTES", "br"},
      {"gzip", "/assets/app.js", "GZIP-BYTES-LONGER", "gzip"},
      {"gzip", "/assets/only-gz.css", "GZ-CSS", "gzip"},
      // Brotli is chosen and missing: the file itself, no fall-back to gzip.
      {"gzip, br", "/assets/only-gz.css", "body{}", nullptr},
      // "br" ends the reading of the list: gzip is never considered after it.
      {"br, gzip", "/assets/only-gz.css", "body{}", nullptr},
      {"gzip;q=1.0", "/assets/app.js", "console.log('app');\n", nullptr},
      {"deflate", "/assets/app.js", "console.log('app');\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.server->get(c.target, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.body, c.body) << c.accept;
    if (c.encoding != nullptr) {
      EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << c.accept;
      EXPECT_THAT(r.header("Vary").value_or(""), HasSubstr("Accept-Encoding")) << c.accept;
      // The length must be that of the bytes sent: 12 for "BROTLI-BYTES", not the 20 of the
      // original script.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(c.body).size())) << c.accept;
    } else {
      EXPECT_FALSE(r.header("Content-Encoding").has_value()) << c.accept;
    }
  }
  // The type has to follow the requested name, .css, although the bytes come from the .gz file.
  auto css = s.server->get("/assets/only-gz.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_THAT(css.header("Content-Type").value_or(""), HasSubstr("text/css"));

  SpaServer off({"-app-compress=false"});
  auto plain = off.server->get("/assets/app.js", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(plain.body, "console.log('app');\n");
  EXPECT_FALSE(plain.header("Content-Encoding").has_value());
}

TEST(Spa, RangeOnAVariant) {
  SpaServer s({});
  // The range counts bytes of the chosen variant. Both ends are inclusive, so 0-5 gives the six
  // bytes "BROTLI" out of 12.
  auto r = s.server->get("/assets/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "BROTLI");
  EXPECT_EQ(r.header("Content-Encoding"), "br");
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-5/12");
}

TEST(Spa, ConditionalGetAnswered304) {
  SpaServer s({});
  auto first = s.server->get("/assets/app.js");
  ASSERT_TRUE(first.header("Last-Modified").has_value());
  // Sending the server's own date back unchanged keeps the test independent of clocks and time
  // zones. The assertion above must come first, as the optional is dereferenced here.
  auto again = s.server->get("/assets/app.js", {{"If-Modified-Since", *first.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST(Spa, NothingOutsideTheStaticDirectory) {
  SpaServer s({});
  RawHttpClient client(s.server->address());
  // Sent as-is: the server cleans (and redirects) or falls back to the index, never leaves the directory.
  for (const char* target : {"/assets/../../etc/passwd", "/..%2f..%2fetc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    auto r = s.server->get(target);
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("root:"))) << target;
  }
}

TEST(Spa, PathUnderARegularFileIs500) {
  SpaServer s({});
  // favicon.ico is a regular file, so looking up a name below it is an error, unlike a merely
  // missing path, which falls back to the index. The error answer must still be uncacheable and
  // carry the timeout cookie.
  auto r = s.server->get("/favicon.ico/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("not a directory"));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_THAT(r.header("Set-Cookie").value_or(""), HasSubstr("zk-api-timeout="));
}

TEST(Spa, IndexHtmlRedirectsToItsDirectory) {
  SpaServer s({});
  auto r = s.server->get("/index.html");
  EXPECT_EQ(r.status, 301);
  // The relative location resolves against the request's directory, so "/index.html" leads to "/",
  // which answers 200 and ends the redirect.
  EXPECT_EQ(r.header("Location"), "./");
}

TEST(Spa, ApiTimeoutCookieOnEveryAnswer) {
  SpaServer plaintext({"-api-timeout", "1m"});
  // The targets cover the index, an asset and the 500 answer. The cookie value is in milliseconds,
  // 1m giving 60000, while Max-Age stays at 3600 whatever the timeout, as the 1500ms server below
  // confirms.
  for (const char* target : {"/", "/assets/app.js", "/favicon.ico/x"}) {
    auto r = plaintext.server->get(target);
    EXPECT_EQ(r.header("Set-Cookie"), "zk-api-timeout=60000; Path=/; Max-Age=3600; SameSite=Strict") << target;
  }
  // Behind a proxy (neither tls nor no-tls) cookies are Secure; the domain and path come from the cookie settings.
  AppDir dir;
  // Started directly because SpaServer always passes -no-tls, which would leave out the Secure
  // attribute expected here.
  RunningServer proxied({"-csrf=false", "-app-static-path", dir.path(), "-cookie-path", "/ui", "-cookie-domain",
                         "example.test", "-api-timeout", "1500ms"});
  EXPECT_EQ(proxied.get("/").header("Set-Cookie"),
            "zk-api-timeout=1500; Path=/ui; Domain=example.test; Max-Age=3600; Secure; SameSite=Strict");
}

TEST(Spa, FifoUnderTheDirectoryDoesNotHang) {
  SpaServer s({});
  // Opening a FIFO for reading normally blocks until a writer appears, and this test never opens
  // the other end.
  ASSERT_EQ(::mkfifo((s.dir.path() + "/pipe").c_str(), 0644), 0);
  auto r = s.server->get("/pipe");
  EXPECT_NE(r.status, 200);
  // A second request shows that the server still answers after the FIFO was asked for.
  EXPECT_EQ(s.server->get("/assets/app.js").status, 200);
}

}  // namespace
}  // namespace zk::test
