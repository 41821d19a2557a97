// The static-file responder on real files.
#include "http/files/static_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_http.hpp"
#include "support/process.hpp"

namespace zk::http {
namespace {

using test::FakeResponseWriter;

// The same instant as kModifiedText, in seconds since the epoch. The two must change together,
// since tests set one on the file and expect the other in headers.
constexpr std::int64_t kModified = 784111777;
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
// Each byte equals its own offset, so an expected body such as "234" shows directly which
// positions were sent.
constexpr const char* kDigits = "0123456789";

// The count includes the entries "." and ".." and the descriptor that reads the directory, so only
// the difference between two calls means anything.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Each behaviour holds for a path served as it is, and for one served from
// the cache of what the file system answered: with the bytes in memory, from
// the cache's descriptor, or opened afresh when over the cache's budgets.
enum class Mode { kUncached, kInMemory, kDescriptor, kOverBudget };

// With no bytes allowed in memory a file is served from the cache's descriptor; with no
// descriptors allowed either, it is opened for each answer. The other modes keep the default
// limits, and kUncached never asks the cache.
FileCacheLimits limitsFor(Mode mode) {
  FileCacheLimits limits;
  if (mode == Mode::kDescriptor || mode == Mode::kOverBudget) limits.max_file_bytes = 0;
  if (mode == Mode::kOverBudget) limits.max_descriptors = 0;
  return limits;
}

class StaticFile : public testing::TestWithParam<Mode> {
 protected:
  std::string file(const std::string& name, const std::string& content, std::int64_t mtime = kModified) {
    dir_.write(name, content);
    std::string p = dir_.path() + "/" + name;
    // The time is set after the write, because writing would change it again. It falls on a whole
    // second, as HTTP dates carry no fractions.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  // Runs one request through the responder under test and returns the writer that recorded the
  // answer. Tests that call it twice for a path in a cached mode go through the same cache_, so
  // the second answer may come from what the first one left there.
  FakeResponseWriter serve(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string method = "GET", std::string url_path = "/x") {
    FakeResponseWriter w;
    // These stand for headers that a caller set before handing over to the responder, so they must
    // be in place before the handler runs.
    for (auto& [n, v] : preset_) w.headers().add(n, v);
    Request r;
    r.method = std::move(method);
    r.path = std::move(url_path);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    // The lambda is no coroutine itself; it passes on the awaitable of the responder that the mode
    // selects. Its copy of path lives in h, which outlasts the run.
    Handler h = [this, path](ResponseWriter& w, Request& r) {
      if (GetParam() == Mode::kUncached) return serveFile(w, r, path);
      return serveCachedFile(w, r, cache_.lookup(path));
    };
    test::runHandler(h, w, r);
    return w;
  }

  test::TempDir dir_;
  // googletest sets the parameter before it constructs the fixture, so GetParam() works in a
  // member initialiser. Being declared after dir_, the cache is destroyed before the directory
  // whose files it may hold open.
  FileCache cache_{limitsFor(GetParam())};
  std::vector<std::pair<std::string, std::string>> preset_;
};

TEST_P(StaticFile, SendsTheWholeFileWithItsMetadata) {
  auto w = serve(file("app.js", kDigits));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, kDigits);
  // Bytes held in memory are written as an ordinary body, so only the modes that work from a
  // descriptor reach send_file.
  EXPECT_EQ(w.files_sent, GetParam() == Mode::kInMemory ? 0 : 1);
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.sent_headers.get("Content-Length"), "10");
  EXPECT_EQ(w.sent_headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent_headers.get("Last-Modified"), kModifiedText);
  EXPECT_FALSE(w.sent_headers.has("Content-Range"));
}

TEST_P(StaticFile, HeadAnswersLikeGetWithoutTheBody) {
  const std::string p = file("app.css", kDigits);
  auto get = serve(p);
  auto head = serve(p, {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.files_sent, 0);
  std::vector<HeaderField> a(get.sent_headers.begin(), get.sent_headers.end());
  std::vector<HeaderField> b(head.sent_headers.begin(), head.sent_headers.end());
  // Stops the test on a mismatch, as the loop indexes both lists by the size of the first. Order
  // counts as well as names and values.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].value, b[i].value);
  }
}

TEST_P(StaticFile, EmptyFileAndEpochTime) {
  // A modification time of zero is taken as unknown: no Last-Modified is sent, and the condition
  // is ignored, although 1970 is before the 1994 date and would otherwise give 304. The range is
  // ignored too, since an empty file has no byte to select.
  auto w = serve(file("empty.txt", "", 0), {{"Range", "bytes=0-0"}, {"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers.get("Content-Length"), "0");
  EXPECT_FALSE(w.sent_headers.has("Last-Modified"));
  EXPECT_TRUE(w.body.empty());
}

TEST_P(StaticFile, NotModifiedSinceDropsTheBodyDescription) {
  preset_ = {{"Content-Encoding", "br"}, {"Content-Length", "3"}, {"Cache-Control", "no-store"}};
  // An equal time counts as not modified. The 304 loses the headers that describe a body, even
  // those the caller set, but keeps Cache-Control.
  auto w = serve(file("a.js", kDigits), {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(w.status(), 304);
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.sent_headers.has("Content-Type"));
  EXPECT_FALSE(w.sent_headers.has("Content-Length"));
  EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
  EXPECT_EQ(w.sent_headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent_headers.get("Last-Modified"), kModifiedText);

  // One second later than the header's date is enough for a full answer.
  auto newer = serve(file("b.js", kDigits, kModified + 1), {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(newer.status(), 200);
}

TEST_P(StaticFile, EntityTagsSetByTheCallerTakePart) {
  preset_ = {{"ETag", "\"v1\""}};
  const std::string p = file("a.txt", kDigits);
  EXPECT_EQ(serve(p, {{"If-None-Match", "\"v1\""}}).status(), 304);
  // The date alone would give 304. A tag that does not match decides first, and the date is then
  // not looked at.
  EXPECT_EQ(serve(p, {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModifiedText}}).status(), 200);
  auto failed = serve(p, {{"If-Match", "\"v2\""}});
  EXPECT_EQ(failed.status(), 412);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_EQ(failed.sent_headers.get("Content-Length"), "0");
  // The date is one second before the file's own, so the file has changed since then and the
  // condition fails.
  EXPECT_EQ(serve(p, {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}).status(), 412);
}

TEST_P(StaticFile, SingleRange) {
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=2-4"}});
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body, "234");
  EXPECT_EQ(w.sent_headers.get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(w.sent_headers.get("Content-Length"), "3");
  EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_P(StaticFile, HeadWithRangeSendsTheRangeHeadersOnly) {
  // A suffix range counts from the end: 10 - 2 = 8, so it covers bytes 8 to 9.
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=-2"}}, "HEAD");
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.sent_headers.get("Content-Range"), "bytes 8-9/10");
  EXPECT_TRUE(w.body.empty());
}

TEST_P(StaticFile, RangeIgnoredForOtherMethods) {
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=2-4"}}, "POST");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, kDigits);
}

TEST_P(StaticFile, MultipleRangesAsMultipartByteranges) {
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=0-1,7-"}});
  ASSERT_EQ(w.status(), 206);
  std::string type(*w.sent_headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary differs between answers, so it is read from the header and the expected body is
  // built around it.
  std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  const std::string part_type = "Content-Type: text/plain; charset=utf-8\r\n";
  // The line break before each later delimiter belongs to the delimiter, not to the part's data.
  // The file's own type moves into the parts, as the answer's Content-Type is now the multipart
  // one.
  const std::string want = "--" + b + "\r\n" + part_type + "Content-Range: bytes 0-1/10\r\n\r\n01" +  //
                           "\r\n--" + b + "\r\n" + part_type + "Content-Range: bytes 7-9/10\r\n\r\n789" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, want);
  // The length counts delimiters and part headers too, not just the 2 + 3 bytes of file data.
  EXPECT_EQ(w.sent_headers.get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(w.sent_headers.has("Content-Range"));

  auto again = serve(file("b.txt", kDigits), {{"Range", "bytes=0-1,7-"}});
  // Both files have the same extension and ranges, so the boundary is all that can make the two
  // types differ.
  EXPECT_NE(again.sent_headers.get("Content-Type"), w.sent_headers.get("Content-Type"));
}

TEST_P(StaticFile, UnsatisfiableRange) {
  preset_ = {{"Content-Encoding", "gzip"}};
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=10-"}});
  EXPECT_EQ(w.status(), 416);
  EXPECT_EQ(w.sent_headers.get("Content-Range"), "bytes */10");
  // The body is now an error text and not the encoded file, so the caller's encoding must not be
  // sent with it.
  EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
  EXPECT_EQ(w.sent_headers.get("Content-Length"), std::to_string(w.body.size()));
}

TEST_P(StaticFile, RangesLargerThanTheFileAreIgnored) {
  // Three times the whole file is 30 bytes against 10, so sending it once is cheaper.
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=0-,0-,0-"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, kDigits);
  EXPECT_EQ(w.sent_headers.get("Content-Length"), "10");
}

TEST_P(StaticFile, IfRangeDecidesBetweenPartAndWhole) {
  const std::string p = file("a.txt", kDigits);
  EXPECT_EQ(serve(p, {{"Range", "bytes=0-0"}, {"If-Range", kModifiedText}}).status(), 206);
  auto stale = serve(p, {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:36 GMT"}});
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(stale.body, kDigits);
  // No ETag was set for this answer, so the tag has nothing to match and the whole file is sent.
  EXPECT_EQ(serve(p, {{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}}).status(), 200);
}

TEST_P(StaticFile, ContentTypeFromContentWhenTheExtensionIsUnknown) {
  EXPECT_EQ(serve(file("page.zzunknown", "<!doctype html><p>x")).sent_headers.get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(serve(file("LICENSE", "plain words")).sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The length is given because the content starts with a NUL, which would otherwise end the
  // string.
  EXPECT_EQ(serve(file("blob.zzunknown", std::string("\x00\x01\x02", 3))).sent_headers.get("Content-Type"),
            "application/octet-stream");
}

TEST_P(StaticFile, ContentTypeSetByTheCallerIsKeptEvenEmpty) {
  preset_ = {{"Content-Type", ""}};
  auto w = serve(file("a.js", kDigits));
  // values() returns every field of that name, so this shows both that the empty one was kept and
  // that no second one was added.
  EXPECT_EQ(w.sent_headers.values("Content-Type"), std::vector<std::string_view>{""});
}

TEST_P(StaticFile, ContentLengthIsWhatIsSent) {
  // A wrong length from the caller must be replaced, not joined by a second field; the range 0-3
  // sends 4 bytes.
  preset_ = {{"Content-Length", "999"}};
  auto w = serve(file("a.txt", kDigits), {{"Range", "bytes=0-3"}});
  EXPECT_EQ(w.sent_headers.values("Content-Length"), std::vector<std::string_view>{"4"});
}

TEST_P(StaticFile, IndexHtmlRedirectsToItsDirectory) {
  preset_ = {{"Content-Encoding", "br"}, {"Content-Length", "50"}, {"Content-Type", "text/html"}};
  const std::string p = file("index.html", "<html>");
  for (const char* url : {"/index.html", "/app/index.html"}) {
    auto w = serve(p, {}, "GET", url);
    EXPECT_EQ(w.status(), 301) << url;
    EXPECT_EQ(w.sent_headers.get("Location"), "./");
    EXPECT_TRUE(w.body.empty());
    EXPECT_EQ(w.sent_headers.get("Content-Length"), "0");
    EXPECT_FALSE(w.sent_headers.has("Content-Encoding"));
    EXPECT_FALSE(w.sent_headers.has("Content-Type"));
  }
  // Built by hand because serve() has no way to set a query. It calls serveFile directly, so this
  // part runs the same way in every mode.
  FakeResponseWriter w;
  Request r;
  r.method = "GET";
  r.path = "/index.html";
  r.raw_query = "a=1";
  r.has_query = true;
  test::runHandler([p](ResponseWriter& w, Request& r) { return serveFile(w, r, p); }, w, r);
  EXPECT_EQ(w.sent_headers.get("Location"), "./?a=1");

  // The last path element must be index.html as a whole; a name that merely ends in it is served.
  // The directory URL must be served as well, or the redirect would lead back to itself.
  EXPECT_EQ(serve(p, {}, "GET", "/xindex.html").status(), 200);
  EXPECT_EQ(serve(p, {}, "GET", "/").status(), 200);
}

TEST_P(StaticFile, RefusesWhatIsNotARegularFile) {
  dir_.mkdir("sub");
  // A blocking open of a FIFO for reading waits until a writer comes, and none does here, so a
  // responder that opened it that way would hang the test.
  const std::string fifo = dir_.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Taken before the first request, so that a descriptor left open by any of the refusals shows up
  // in the count at the end.
  const int before = openDescriptors();
  for (const std::string& p : {dir_.path() + "/missing", dir_.path() + "/sub", fifo, std::string("/dev/null"),
                               file("f.txt", "x") + "/below", std::string("/x\0y", 4)}) {
    auto w = serve(p);
    EXPECT_EQ(w.status(), 404) << p;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sent_headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_headers.get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_P(StaticFile, RefusedPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string p = file("secret.txt", "x");
  ::chmod(p.c_str(), 0);
  auto w = serve(p);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
}

// A connection that fails while the file is being sent.
class FailingWriter : public FakeResponseWriter {
 public:
  // The unreachable co_return makes this a coroutine, so the exception is raised when the result
  // is awaited, as a real send failure would be, and not by the call itself.
  boost::asio::awaitable<void> send_file(int, std::uint64_t, std::uint64_t) override {
    throw std::runtime_error("connection reset");
    co_return;
  }
};

TEST_P(StaticFile, ClosesTheFileWhenSendingFails) {
  const std::string p = file("a.txt", kDigits);
  const int before = openDescriptors();
  FailingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/a.txt";
  // The exception has to reach the caller, and the descriptor opened for the file must be closed
  // on the way out.
  EXPECT_THROW(test::runHandler([p](ResponseWriter& w, Request& r) { return serveFile(w, r, p); }, w, r),
               std::runtime_error);
  EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, StaticFile,
                         testing::Values(Mode::kUncached, Mode::kInMemory, Mode::kDescriptor, Mode::kOverBudget),
                         [](const testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::kUncached: return "Uncached";
                             case Mode::kInMemory: return "InMemory";
                             case Mode::kDescriptor: return "Descriptor";
                             case Mode::kOverBudget: return "OverBudget";
                           }
                           // Not reached for the four modes; it gives the function a result on
                           // every path.
                           return "";
                         });

}  // namespace
}  // namespace zk::http
