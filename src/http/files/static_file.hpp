#pragma once
// The static-file responder: answers a request with a file the way browsers
// and caches expect. Last-Modified from the modification time and the
// conditional headers (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range), single and multiple byte ranges, Content-Type
// by extension or from the content, HEAD without a body. The bytes go out
// through ResponseWriter::send_file, so the connection can send them without
// copying.

#include <sys/stat.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/files/file_cache.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zk::http {

// Serves the file at `path`:
// - a request whose URL path ends in "/index.html" is redirected (301) to
//   "./" (with the query, when there is one), so the directory URL is the
//   canonical one; the file is not opened;
// - only a regular file is served; it is opened without blocking (a FIFO or
//   device cannot hold a thread) and closed on every way out;
// - a missing file or a file that is not regular gives 404 "404 page not
//   found", a refused one 403 "403 Forbidden", any other failure 500
//   "500 Internal Server Error" (plain text).
boost::asio::awaitable<void> serveFile(ResponseWriter& w, const Request& r, std::string path);

// Serves the open regular file `fd` (status `st`); `name` gives the extension
// for Content-Type. The descriptor stays the caller's.
// Headers the caller set stay, with these rules: a Content-Type already
// present (even empty) is kept, otherwise it is taken from the extension of
// `name` or, when that has no registered type, sniffed from the first 512
// bytes; an ETag already present takes part in the conditional headers;
// Content-Length is always set to what is sent.
// Range and If-Range apply to GET and HEAD. Ranges are ignored (the whole file
// is sent with 200) when they do not parse, are too many or add up to more
// than the file; none inside the file gives 416 with "bytes */size".
boost::asio::awaitable<void> serveContent(ResponseWriter& w, const Request& r, int fd, const struct stat& st,
                                          std::string_view name);

// Serves `file` as serveFile serves its path, from what the cache learnt:
// the same statuses, headers and bodies, without asking the file system
// again. The bytes come from memory when the entry holds them, else from its
// descriptor; an entry that holds neither (over the cache's budgets) is
// served by opening its path.
boost::asio::awaitable<void> serveCachedFile(ResponseWriter& w, const Request& r,
                                             std::shared_ptr<const CachedFile> file);

}  // namespace zk::http
