#pragma once
// SpaHandler serves the web application's files from AppStaticPath: every
// path that is not a file gets the application's index file (so the
// application's own routes load it), assets get long-lived caching and, when
// the browser takes them, their pre-compressed ".br" or ".gz" variants. Every
// answer hands the application the API time limit in the "zk-api-timeout"
// cookie.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "config/config.hpp"
#include "http/codec/cookie.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

class SpaHandler {
 public:
  // Everything the handler needs is taken from `config` now; the handler is
  // cheap to copy (an http::Handler holds a copy) and shares its settings.
  explicit SpaHandler(const config::Config& config);

  boost::asio::awaitable<void> operator()(http::ResponseWriter& w, http::Request& r) const;

  struct Settings;

 private:
  std::shared_ptr<const Settings> settings_;
};

// The "zk-api-timeout" cookie: APITimeout in whole milliseconds, Path and
// Domain from the cookie settings, Max-Age 3600, Secure by the transport,
// readable by scripts, SameSite Strict.
http::Cookie apiTimeoutCookie(const config::Config& config);

// "public, max-age=N" with N the whole seconds of `app_cache` (halves rounded
// to even); "no-store" when it is zero or negative.
std::string assetCacheControl(Duration app_cache);

// The file a request path names below the directory `clean_root` (a path as
// cleanPath leaves it): the path cleaned as a rooted path (so ".." never
// leaves the directory) and joined to the directory, as
// joinPath(clean_root, cleanPath("/" + path)) makes it.
std::string spaFilePath(std::string_view clean_root, std::string_view url_path);

// The pre-compressed encodings the first Accept-Encoding value asks for:
// elements split at ",", trimmed and lower-cased, read in order; "br" takes
// Brotli and ends the reading, "gzip" takes gzip unless Brotli is taken; at
// most one of the two is ever set; anything else (parameters
// included, such as "gzip;q=1.0") is ignored.
struct Precompression {
  bool brotli = false;
  bool gzip = false;
  friend bool operator==(const Precompression&, const Precompression&) = default;
};
Precompression acceptedPrecompression(std::optional<std::string_view> accept_encoding);

}  // namespace zk::handlers
