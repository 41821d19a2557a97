// SpaHandler on a real directory.
#include "handlers/spa.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/codec/path_clean.hpp"
#include "support/fake_http.hpp"
#include "support/process.hpp"

namespace zk::handlers {
namespace {

using namespace std::chrono_literals;
using test::FakeResponseWriter;

// The bodies differ in text and length (the variants have 12 and 19 bytes), so a check of the body
// or of Content-Length tells which file was served.
constexpr const char* kIndex = "<!doctype html><title>app</title>";
constexpr const char* kAppJs = "console.log('application code, uncompressed');";
constexpr const char* kAppJsBr = "BROTLI-BYTES";
constexpr const char* kAppJsGz = "\x1f\x8bGZIP-BYTES-LONGER";

// Builds a fresh application directory for each test and sends single requests to a handler made
// for it. app.js has both precompressed variants, vendor.js only gzip, and blob.zzunknown only
// Brotli; the tests of variant choice depend on these gaps.
class Spa : public testing::Test {
 protected:
  Spa() {
    root_.mkdir("www");
    www_ = root_.path() + "/www";
    // Lies beside www, where a path that climbed one level out would find it.
    root_.write("secret.txt", "outside the application");
    write("index.html", kIndex);
    write("favicon.ico", "ICO");
    write("assets/app.js", kAppJs);
    write("assets/app.js.br", kAppJsBr);
    write("assets/app.js.gz", kAppJsGz);
    write("assets/vendor.js", "vendor");
    write("assets/vendor.js.gz", "VENDOR-GZ");
    write("assets/blob.zzunknown", "raw");
    write("assets/blob.zzunknown.br", "BR");
  }

  void write(const std::string& name, const std::string& content) { root_.write("www/" + name, content); }

  // A Config as the command line makes it, the static path pointing here.
  config::Config configWith(std::vector<std::string> args = {}) {
    // The static path goes in after the test's own arguments, so callers pass only the flags they
    // care about.
    args.push_back("-app-static-path=" + www_);
    log::Init(-1, log::kQuiet);
    config::FlagSet set;
    // The lookup finds no value for any name, which keeps the environment of the test run out of
    // the configuration.
    auto result = config::Init(set, "prog", args, [](const std::string&) { return std::optional<std::string>(); });
    // A rejected flag throws, so the test fails on the flag's own message and not on a later
    // expectation.
    if (!result) throw std::runtime_error(result.error().message());
    return result.value();
  }

  // Builds a new handler for each request, so files changed between two calls are seen by a fresh
  // one. Without a config it uses the defaults plus the static path.
  FakeResponseWriter get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                         const config::Config* config = nullptr, std::string method = "GET") {
    // Declared outside the if so that config still points to a living object while the handler
    // runs.
    config::Config fallback;
    if (config == nullptr) {
      fallback = configWith();
      config = &fallback;
    }
    http::Handler handler = SpaHandler(*config);
    FakeResponseWriter w;
    http::Request r;
    r.method = std::move(method);
    // The path is set as given, without cleaning, so dot segments and NUL bytes reach the handler.
    r.path = path;
    for (auto& [n, v] : headers) r.headers.add(n, v);
    test::runHandler(handler, w, r);
    return w;
  }

  test::TempDir root_;
  std::string www_;
};

// The index is sent with no-store, so a browser fetches it anew and does not keep a page that
// names outdated assets.
void expectIndex(const FakeResponseWriter& w) {
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, kIndex);
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/html; charset=utf-8");
}

// A path that names no regular file gets the index with status 200, which leaves the route to the
// code in the browser. The empty path counts as the root.
TEST_F(Spa, RootAndClientRoutesGetTheIndexUncached) {
  expectIndex(get("/"));
  expectIndex(get("/settings/users"));
  expectIndex(get("/login/idp"));
  expectIndex(get("/assets"));  // a directory
  expectIndex(get(""));
}

// The default lifetime is seven days: 7 * 24 * 3600 = 604800 seconds. A zero or negative
// -app-cache turns caching off.
TEST_F(Spa, AssetCaching) {
  auto w = get("/assets/app.js");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, kAppJs);
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "public, max-age=604800");
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/javascript; charset=utf-8");

  auto no_cache = configWith({"-app-cache=0s"});
  EXPECT_EQ(get("/assets/app.js", {}, &no_cache).sent_headers.get("Cache-Control"), "no-store");
  auto negative = configWith({"-app-cache=-1h"});
  EXPECT_EQ(get("/assets/app.js", {}, &negative).sent_headers.get("Cache-Control"), "no-store");
}

// 1500ms lies halfway between 1 and 2 and goes to the even 2; 2500ms also goes to 2, but one
// nanosecond more makes it 3. The duration is tested before rounding: 400ms rounds to max-age=0
// yet stays public, while 0s and less give no-store.
TEST(AssetCacheControl, RoundsToWholeSecondsHalvesToEven) {
  EXPECT_EQ(assetCacheControl(168h), "public, max-age=604800");
  EXPECT_EQ(assetCacheControl(1500ms), "public, max-age=2");
  EXPECT_EQ(assetCacheControl(2500ms), "public, max-age=2");
  EXPECT_EQ(assetCacheControl(2500000001ns), "public, max-age=3");
  EXPECT_EQ(assetCacheControl(1499ms), "public, max-age=1");
  EXPECT_EQ(assetCacheControl(400ms), "public, max-age=0");
  EXPECT_EQ(assetCacheControl(0s), "no-store");
  EXPECT_EQ(assetCacheControl(-5s), "no-store");
}

// Compares spaFilePath with the long way, cleaning the path and then joining it to the root, for
// every pair of root and path. The root is passed in already cleaned, which is what spaFilePath is
// given to work with here.
TEST(SpaFilePath, JoinsAsCleaningAndJoiningWould) {
  const std::string roots[] = {"/srv/www", "/srv/www/", "/srv//www/./", ".", "./", "/", "www", "../www", "a/../..", ".."};
  // Names such as "/..x" and "/x.." contain dots but do not climb. The path with a NUL needs its
  // explicit length 4, since a plain literal would end at "/a".
  const std::string paths[] = {"/", "", "/app.js", "/assets/app.js", "app.js", "/assets/", "//assets", "/./a",
                               "/../../etc/passwd", "/a/..", "/a/.", "/a/b/../c", "/.hidden", "/..x", "/x..",
                               "/a.", std::string("/a\0b", 4), "/index.html", "../secret.txt"};
  for (const std::string& root : roots) {
    for (const std::string& path : paths) {
      // The leading slash comes before the cleaning, so ".." cannot rise above the root:
      // "/../../etc/passwd" cleans to "/etc/passwd" and is joined below the directory.
      const std::string rooted = path.starts_with('/') ? path : "/" + path;
      EXPECT_EQ(spaFilePath(http::cleanPath(root), path), http::joinPath(root, http::cleanPath(rooted)))
          << root << " " << path;
    }
  }
}

// Each entry is trimmed and compared whole, in any case. An entry with a weight matches nothing,
// so "gzip;q=1.0, br;q=0.9" selects no variant. At most one of the two flags ends up set: a br
// that follows gzip replaces it.
TEST(AcceptedPrecompression, ReadsTheFirstValueInOrder) {
  struct Case {
    std::optional<std::string_view> header;
    bool brotli, gzip;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, false, false},
           {"", false, false},
           {"gzip", false, true},
           {"br", true, false},
           {"gzip, deflate, br", true, false},  // one choice: Brotli
           {"br, gzip", true, false},  // reading ends at br
           {" BR ", true, false},
           {"GZip\t", false, true},
           {"gzip;q=1.0, br;q=0.9", false, false},
           {"deflate, identity", false, false},
           {"gzipx, xbr", false, false},
           {"*", false, false},
       }) {
    EXPECT_EQ(acceptedPrecompression(c.header), (Precompression{c.brotli, c.gzip}))
        << (c.header ? std::string(*c.header) : "<absent>");
  }
}

// Comparing lists for Vary and Content-Length also proves that each is sent once. The length is
// that of the compressed bytes, while the type is that of app.js and not of its .br or .gz file.
void expectVariant(const FakeResponseWriter& w, const char* encoding, const std::string& body) {
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.sent_headers.get("Content-Encoding"), encoding);
  EXPECT_EQ(w.sent_headers.values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // The view refers to a temporary string, which lives until the comparison is done.
  EXPECT_EQ(w.sent_headers.values("Content-Length"), std::vector<std::string_view>{std::to_string(body.size())});
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "public, max-age=604800");
}

TEST_F(Spa, PrecompressedVariants) {
  expectVariant(get("/assets/app.js", {{"Accept-Encoding", "gzip, deflate, br"}}), "br", kAppJsBr);
  expectVariant(get("/assets/app.js", {{"Accept-Encoding", "gzip"}}), "gzip", kAppJsGz);
  // Brotli is chosen but missing: the file itself, never the gzip variant.
  {
    auto w = get("/assets/vendor.js", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(w.body, "vendor");
    EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
    // Vary is expected along with a variant, not when the file itself is served.
    EXPECT_FALSE(w.sent_headers.has("Vary"));
  }
  expectVariant(get("/assets/vendor.js", {{"Accept-Encoding", "gzip"}}), "gzip", "VENDOR-GZ");
  // Only the first Accept-Encoding field counts.
  expectVariant(get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "br"}}), "gzip", kAppJsGz);

  // Three requests that select no variant: no header, an unsupported coding, and codings with
  // weights.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Accept-Encoding", "deflate"}}, {{"Accept-Encoding", "br;q=1, gzip;q=0.5"}}}) {
    auto w = get("/assets/app.js", headers);
    EXPECT_EQ(w.body, kAppJs);
    EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
    EXPECT_FALSE(w.sent_headers.has("Vary"));
  }
  // br ends the reading, so a gzip listed after it is never considered.
  auto w = get("/assets/vendor.js", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(w.body, "vendor");
  EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
}

// The expected list holds one empty string: the header is sent with an empty value, where an
// absent header would give an empty list.
TEST_F(Spa, VariantOfAnUnregisteredExtensionHasAnEmptyContentType) {
  auto w = get("/assets/blob.zzunknown", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(w.body, "BR");
  EXPECT_EQ(w.sent_headers.values("Content-Type"), std::vector<std::string_view>{""});
}

// app.js has both variants, so only the flag can explain the missing Content-Encoding.
TEST_F(Spa, CompressionOffNeverLooksForVariants) {
  auto off = configWith({"-app-compress=false"});
  auto w = get("/assets/app.js", {{"Accept-Encoding", "gzip, br"}}, &off);
  EXPECT_EQ(w.body, kAppJs);
  EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
}

// The range counts bytes of the compressed file. bytes=0-5 includes both ends, which makes 6
// bytes, "BROTLI", out of 12.
TEST_F(Spa, RangeOfAVariant) {
  auto w = get("/assets/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body, "BROTLI");
  EXPECT_EQ(w.sent_headers.get("Content-Encoding"), "br");
  EXPECT_EQ(w.sent_headers.get("Content-Range"), "bytes 0-5/" + std::to_string(std::string(kAppJsBr).size()));
  EXPECT_EQ(w.sent_headers.values("Content-Length"), std::vector<std::string_view>{"6"});
}

TEST_F(Spa, ConditionalGetAnsweredNotModified) {
  const std::string p = www_ + "/assets/app.js";
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT in Unix seconds. The same second in
  // If-Modified-Since gives 304; one second earlier makes the file newer and gives 200.
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto w = get("/assets/app.js", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(w.status(), 304);
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "public, max-age=604800");
  EXPECT_TRUE(w.sent_headers.has("Set-Cookie"));
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}).status(), 200);
}

// The body is the index because the cleaned path names nothing inside: "/../secret.txt" becomes
// "/secret.txt", and www has no such file.
TEST_F(Spa, NothingOutsideTheDirectoryIsReachable) {
  for (const char* path : {"/../secret.txt", "../secret.txt", "/assets/../../secret.txt", "//../secret.txt",
                           "/assets/../../../../../etc/passwd", "/./../www/../secret.txt"}) {
    auto w = get(path);
    EXPECT_EQ(w.body, kIndex) << path;
  }
}

// Only the text of the path is confined to the directory. A link placed inside is followed
// wherever it leads, and a link to a directory is treated like a directory.
TEST_F(Spa, SymbolicLinksInsideAreFollowed) {
  ASSERT_EQ(::symlink((root_.path() + "/secret.txt").c_str(), (www_ + "/linked.txt").c_str()), 0);
  ASSERT_EQ(::symlink((www_ + "/assets").c_str(), (www_ + "/dirlink").c_str()), 0);
  EXPECT_EQ(get("/linked.txt").body, "outside the application");
  expectIndex(get("/dirlink"));
  EXPECT_EQ(get("/dirlink/app.js").body, kAppJs);
}

// Only a missing file falls back to the index; other lookup errors are reported. favicon.ico is a
// regular file, so a name below it fails with "not a directory".
TEST_F(Spa, LookupFailureIsA500WithItsReason) {
  auto w = get("/favicon.ico/x");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "not a directory\n");
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(w.sent_headers.has("Set-Cookie"));

  // 5000 characters exceed the limit for a single file name, which is 255 bytes on common file
  // systems.
  auto too_long = get("/" + std::string(5000, 'a'));
  EXPECT_EQ(too_long.status(), 500);
  EXPECT_EQ(too_long.body, "file name too long\n");

  // The 16 bytes are 11 for "/index.html", the NUL and 4 for ".png". A C call would stop at the
  // NUL and open the index, so the path has to be refused before that.
  auto nul = get(std::string("/index.html\0.png", 16));
  EXPECT_EQ(nul.status(), 500);
  EXPECT_EQ(nul.body, "invalid argument\n");
}

TEST_F(Spa, UnreadableDirectoryIsA500) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  write("private/page.html", "x");
  // Mode 0 removes search permission, so looking up the file inside fails. The mode is restored
  // right after the request, ahead of the checks, so that the tree can be deleted.
  ASSERT_EQ(::chmod((www_ + "/private").c_str(), 0), 0);
  auto w = get("/private/page.html");
  ::chmod((www_ + "/private").c_str(), 0700);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "permission denied\n");
}

// The relative Location resolves against the requested URL, so it also holds when the application
// is served below a prefix.
TEST_F(Spa, IndexFileByNameRedirectsToTheDirectory) {
  auto w = get("/index.html", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sent_headers.get("Location"), "./");
  EXPECT_TRUE(w.sent_headers.has("Set-Cookie"));
}

// The fallback has nothing to serve once the index is gone, so a client route ends in 404.
TEST_F(Spa, MissingIndexFileIsNotFound) {
  ASSERT_EQ(::unlink((www_ + "/index.html").c_str()), 0);
  auto w = get("/settings");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(w.sent_headers.has("Set-Cookie"));
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// handler that simply opened the path would hang the test.
TEST_F(Spa, FifoNeitherHangsNorIsServed) {
  ASSERT_EQ(::mkfifo((www_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((www_ + "/assets/vendor.js.br").c_str(), 0600), 0);
  auto w = get("/pipe");
  EXPECT_EQ(w.status(), 404);
  EXPECT_TRUE(w.sent_headers.has("Set-Cookie"));
  // A FIFO in the place of a variant is no variant: the file itself serves.
  auto v = get("/assets/vendor.js", {{"Accept-Encoding", "br"}});
  EXPECT_FALSE(v.sent_headers.has("Content-Encoding"));
  EXPECT_EQ(v.body, "vendor");
}

// The four paths give an index, an asset, a 500 and a redirect, and each answer must carry exactly
// one cookie. Secure is left out only in the -no-tls case; the default has it even without -tls.
// The domain loses its leading dot, and the timeout is in milliseconds, so 2m becomes 120000.
TEST_F(Spa, ApiTimeoutCookieOnEveryAnswer) {
  const std::string proxied = "zk-api-timeout=60000; Path=/; Max-Age=3600; Secure; SameSite=Strict";
  for (const char* path : {"/", "/assets/app.js", "/favicon.ico/x", "/index.html"}) {
    EXPECT_EQ(get(path).sent_headers.values("Set-Cookie"), std::vector<std::string_view>{proxied}) << path;
  }

  auto plaintext = configWith({"-no-tls", "-api-timeout=1500ms", "-cookie-domain=.example.com",
                               "-cookie-path=/ui"});
  EXPECT_EQ(get("/", {}, &plaintext).sent_headers.get("Set-Cookie"),
            "zk-api-timeout=1500; Path=/ui; Domain=example.com; Max-Age=3600; SameSite=Strict");

  auto tls = configWith({"-tls", "-api-timeout=2m"});
  EXPECT_EQ(get("/", {}, &tls).sent_headers.get("Set-Cookie"),
            "zk-api-timeout=120000; Path=/; Max-Age=3600; Secure; SameSite=Strict");
}

// 1999999ns is 1.999999ms and gives 1, not 2. This Config does not come from the flags, so the
// cookie path is set by hand.
TEST_F(Spa, ApiTimeoutCookieTruncatesToMilliseconds) {
  config::Config c;
  c.APITimeout = 1999999ns;
  c.CookiePath = "/";
  EXPECT_EQ(http::serializeCookie(apiTimeoutCookie(c)),
            "zk-api-timeout=1; Path=/; Max-Age=3600; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace zk::handlers
