/*
 * Answers a request with a file's bytes. serveFile opens a path and hands the descriptor to
 * serveContent, while serveCachedFile starts from a cache entry; both describe the file as a
 * Representation, from which serveRepresentation settles preconditions, then the content type,
 * then ranges, and sends the result. The writer's headers are shared with the caller, so values
 * set beforehand steer these decisions. A Representation only borrows its text and bytes, so the
 * coroutine that fills it must keep their owners alive until sending ends.
 */
#include "http/files/static_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "http/codec/content_sniff.hpp"
#include "http/codec/http_date.hpp"
#include "http/error_response.hpp"
#include "http/files/conditional.hpp"
#include "http/files/file_start.hpp"
#include "http/files/mime_types.hpp"
#include "http/files/range.hpp"

namespace zk::http {
namespace {

// Closes the descriptor on every way out, exceptions included.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by the second time the number may
  // belong to another open file.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A boundary that cannot be guessed, so file content cannot fake a part.
std::string randomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first, so 16 bytes make 32 characters, all of them valid
  // in an unquoted boundary parameter.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The header names the last byte, not the length: start 800 and length 200 of 1000 give "bytes
// 800-999/1000". The length must be at least 1, or the subtraction would name a byte before the
// start.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// The file's bytes: from memory when held, else from the descriptor.
struct Source {
  int fd = -1;
  const std::string* bytes = nullptr;

  // Not a coroutine: it passes on the writer's own awaitable. The caller keeps offset and length
  // inside the file; an offset past the end of held bytes would make substr throw.
  boost::asio::awaitable<void> send(ResponseWriter& w, std::uint64_t offset, std::uint64_t length) const {
    if (bytes == nullptr) return w.send_file(fd, offset, length);
    return w.write(std::string_view(*bytes).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }
};

// What the responder needs to know about a file, however it was learnt.
struct Representation {
  Source source;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string_view last_modified;       // empty: no known time
  std::optional<std::string_view> type;  // empty: by extension of `name`, else sniffed
  // Matters only when the type has to be sniffed; a preset type or a known extension still lets
  // the file be served.
  bool type_failed = false;
  std::string_view name;
  std::string_view content_length;  // the size in decimal, when at hand
};

// Composes every part head before sending anything, because Content-Length must cover the heads,
// the ranges and the closing delimiter. The sending loop has to write exactly what was counted
// here, in the same order.
boost::asio::awaitable<void> sendMultipart(ResponseWriter& w, const Request& r, const Source& source,
                                           const std::vector<ByteRange>& ranges, std::uint64_t size,
                                           const std::string& type) {
  const std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break belongs to the delimiter and ends the previous part's bytes, so the first
    // part has none.
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + boundary + "\r\n";
    // The type is empty when the caller preset an empty Content-Type; the parts then carry no such
    // line.
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "Content-Range: " + contentRange(ranges[i], size) + "\r\n\r\n";
    length += head.size() + ranges[i].length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();

  w.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.headers().set("Content-Length", std::to_string(length));
  co_await w.write_head(206);
  if (r.method == "HEAD") co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    co_await w.write(heads[i]);
    co_await source.send(w, ranges[i].start, ranges[i].length);
  }
  co_await w.write(tail);
}

boost::asio::awaitable<void> serveRepresentation(ResponseWriter& w, const Request& r, const Representation& f) {
  Headers& h = w.headers();
  const std::uint64_t size = f.size;

  // The epoch stands for "no known time" (reproducible builds stamp files
  // with it): such a file gets no Last-Modified and no date validation.
  Validators current;
  if (!f.last_modified.empty()) {
    current.last_modified = f.mtime;
    h.set("Last-Modified", f.last_modified);
  }
  std::optional<std::string> etag;
  // Copied before the header set is changed: the tag is needed again for If-Range, after several
  // fields have been set or removed.
  if (auto e = h.get("ETag")) etag = std::string(*e);
  if (etag) current.etag = *etag;

  // Decided before the type is sniffed, so a 304 or 412 never reads the file's content here.
  switch (evaluatePreconditions(r.method, r.headers, current)) {
    case Precondition::NotModified:
      // A 304 carries the validators and caching fields, not the
      // description of a body.
      h.remove("Content-Type");
      h.remove("Content-Length");
      h.remove("Content-Encoding");
      h.remove("Content-Range");
      co_await w.write_head(304);
      co_return;
    case Precondition::PreconditionFailed:
      h.remove("Content-Type");
      h.remove("Content-Encoding");
      h.remove("Content-Range");
      co_await respond(w, 412, "");
      co_return;
    case Precondition::Proceed:
      break;
  }

  std::string type;
  if (auto preset = h.get("Content-Type")) {
    type = std::string(*preset);
  } else if (f.type) {
    type = std::string(*f.type);
    h.set("Content-Type", type);
  } else if (auto known = typeByExtension(extensionOf(f.name))) {
    type = std::string(*known);
    h.set("Content-Type", type);
  } else {
    // No value means the content could not be read and leads to a 500. An empty file held in
    // memory gives an empty string instead, which is sniffed like any other.
    std::optional<std::string> head;
    if (f.type_failed) {
      // The content could not be read when the file was first opened.
    } else if (f.source.bytes != nullptr) {
      head = f.source.bytes->substr(0, kSniffLength);
    } else {
      head = readFileStart(f.source.fd, size);
    }
    if (!head) {
      co_await respondError(w, 500, "500 Internal Server Error");
      co_return;
    }
    type = std::string(sniffContentType(*head));
    h.set("Content-Type", type);
  }

  h.set("Accept-Ranges", "bytes");
  RangeRequest ranges;
  auto range_header = r.headers.get("Range");
  // When If-Range does not match, or the method is another one, `ranges` keeps its default outcome
  // Whole and the full file goes out with 200.
  if (range_header && isGetOrHead(r.method) && ifRangeAllowsPartial(r.headers, current)) {
    ranges = parseRange(*range_header, size);
  }

  switch (ranges.outcome) {
    case RangeOutcome::Unsatisfiable:
      // The body is now a short text, so the fields that described the file are replaced or
      // removed.
      h.set("Content-Range", "bytes */" + std::to_string(size));
      h.remove("Content-Encoding");
      h.remove("Content-Length");
      h.set("Content-Type", "text/plain; charset=utf-8");
      h.set("X-Content-Type-Options", "nosniff");
      co_await respond(w, 416, "416 Range Not Satisfiable\n");
      co_return;
    case RangeOutcome::Partial:
      // What counts is the satisfiable ranges, not those listed: "0-9,5000-6000" on a 1000-byte
      // file is answered as a single plain range.
      if (ranges.ranges.size() > 1) {
        co_await sendMultipart(w, r, f.source, ranges.ranges, size, type);
        co_return;
      } else {
        const ByteRange& one = ranges.ranges.front();
        h.set("Content-Range", contentRange(one, size));
        h.set("Content-Length", std::to_string(one.length));
        co_await w.write_head(206);
        if (r.method != "HEAD") co_await f.source.send(w, one.start, one.length);
        co_return;
      }
    case RangeOutcome::Whole:
      break;
  }

  // A Content-Range left by the caller would contradict a 200 that carries the whole file.
  h.remove("Content-Range");
  if (f.content_length.empty()) {
    h.set("Content-Length", std::to_string(size));
  } else {
    h.set("Content-Length", f.content_length);
  }
  co_await w.write_head(200);
  if (r.method != "HEAD" && size > 0) co_await f.source.send(w, 0, size);
}

// A request for ".../index.html" is answered with a redirect to its directory.
bool redirectsIndex(const Request& r) { return r.path.ends_with("/index.html"); }

// The relative target resolves against the request's own URL: "/docs/index.html?x=1" gets
// "./?x=1", which leads to "/docs/?x=1".
boost::asio::awaitable<void> redirectIndex(ResponseWriter& w, const Request& r) {
  std::string location = "./";
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  Headers& h = w.headers();
  h.remove("Content-Type");
  h.remove("Content-Encoding");
  h.set("Location", location);
  co_await respond(w, 301, "");
}

boost::asio::awaitable<void> respondOpenError(ResponseWriter& w, int err) {
  // ENOTDIR comes from a path that goes through a plain file as if it were a directory, so nothing
  // exists there either.
  if (err == ENOENT || err == ENOTDIR) {
    co_await respondError(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    co_await respondError(w, 403, "403 Forbidden");
  } else {
    co_await respondError(w, 500, "500 Internal Server Error");
  }
}

}  // namespace

boost::asio::awaitable<void> serveFile(ResponseWriter& w, const Request& r, std::string path) {
  if (redirectsIndex(r)) {
    co_await redirectIndex(w, r);
    co_return;
  }

  // A name with a NUL byte would name another file to the system.
  const int raw = path.find('\0') != std::string::npos
                      ? (errno = ENOENT, -1)
                      : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // errno still holds the reason only because no other call comes between the open and its use as
  // an argument.
  if (raw < 0) {
    co_await respondOpenError(w, errno);
    co_return;
  }
  UniqueFd fd(raw);
  struct stat st {};
  // Asking the descriptor rather than the path makes type, size and time those of the file that
  // was opened, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    co_await respondError(w, 500, "500 Internal Server Error");
    co_return;
  }
  if (!S_ISREG(st.st_mode)) {
    co_await respondError(w, 404, "404 page not found");
    co_return;
  }
  // The descriptor, the status and the path live in this coroutine's frame, which lasts until the
  // awaited send has finished.
  co_await serveContent(w, r, fd.get(), st, path);
}

boost::asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, int fd, const struct stat& st,
                                          std::string_view name) {
  Representation f;
  f.source.fd = fd;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = st.st_mtim.tv_sec;
  // Owns the text that last_modified points to, so it must outlive the await below.
  std::optional<std::string> date;
  if (f.mtime != 0) date = formatHttpDate(f.mtime);
  if (date) f.last_modified = *date;
  f.name = name;
  co_await serveRepresentation(w, r, f);
}

// The shared pointer in this frame keeps the entry's bytes, descriptor and strings valid during
// the send, whoever else lets go of the entry. The checks follow serveFile's order: redirect, open
// failure, status failure, then file kind.
boost::asio::awaitable<void> serveCachedFile(ResponseWriter& w, const Request& r,
                                             std::shared_ptr<const CachedFile> file) {
  if (redirectsIndex(r)) {
    co_await redirectIndex(w, r);
    co_return;
  }
  if (file->open_error != 0) {
    co_await respondOpenError(w, file->open_error);
    co_return;
  }
  if (file->fstat_failed) {
    co_await respondError(w, 500, "500 Internal Server Error");
    co_return;
  }
  if (!file->regular) {
    co_await respondError(w, 404, "404 page not found");
    co_return;
  }
  if (!file->servable()) {
    // Over the cache's budgets: the file is opened for this request alone.
    co_await serveFile(w, r, file->path);
    co_return;
  }
  Representation f;
  if (file->contents) {
    f.source.bytes = &*file->contents;
  } else {
    f.source.fd = file->fd;
  }
  f.size = file->size;
  f.mtime = file->mtime;
  f.last_modified = file->last_modified;
  if (file->type) f.type = *file->type;
  f.type_failed = file->type_failed;
  f.name = file->path;
  f.content_length = file->content_length;
  co_await serveRepresentation(w, r, f);
}

}  // namespace zk::http
