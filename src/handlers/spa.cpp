#include "handlers/spa.hpp"

#include <cerrno>
#include <cstring>

#include "http/codec/path_clean.hpp"
#include "http/error_response.hpp"
#include "http/files/file_cache.hpp"
#include "http/files/static_file.hpp"

namespace zk::handlers {

struct SpaHandler::Settings {
  std::string static_path;
  std::string clean_root;  // static_path cleaned
  std::string index_path;
  std::string api_timeout_cookie;  // the Set-Cookie value
  std::string cache_control;
  bool compress = false;
  // What the file system answered, shared by every copy of the handler and
  // every I/O thread.
  std::shared_ptr<http::FileCache> files;
};

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The reason of a failed lookup as users read it ("not a directory",
// "permission denied"). The path stays out: it would show the server's
// directory layout to every client.
std::string lookupErrorText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU form: thread-safe, returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

struct Variant {
  std::string_view suffix;
  std::string_view encoding;
};
constexpr Variant kBrotli{".br", "br"};
constexpr Variant kGzip{".gz", "gzip"};

boost::asio::awaitable<void> serve(std::shared_ptr<const SpaHandler::Settings> s, http::ResponseWriter& w,
                                   http::Request& r) {
  const std::string file = spaFilePath(s->clean_root, r.path);
  http::Headers& h = w.headers();
  h.add("Set-Cookie", s->api_timeout_cookie);

  // The lookup follows symbolic links; a NUL byte in the name is refused as
  // the system refuses invalid names.
  std::shared_ptr<const http::CachedFile> found = s->files->lookup(file);
  const int err = found->lookup_error;
  if (err == ENOENT || found->isDirectory()) {
    h.set("Cache-Control", "no-store");
    co_await http::serveCachedFile(w, r, s->files->lookup(s->index_path));
    co_return;
  }
  if (err != 0) {
    h.set("Cache-Control", "no-store");
    co_await http::respondError(w, 500, lookupErrorText(err));
    co_return;
  }

  h.set("Cache-Control", s->cache_control);

  if (s->compress) {
    const Precompression accepted = acceptedPrecompression(r.headers.get("Accept-Encoding"));
    // At most one encoding is chosen; when its variant is missing, the file
    // itself is sent, never the other variant.
    const Variant* chosen = accepted.brotli ? &kBrotli : accepted.gzip ? &kGzip : nullptr;
    if (chosen != nullptr) {
      std::string name = file;
      name += chosen->suffix;
      std::shared_ptr<const http::CachedFile> variant = s->files->lookup(name);
      // Only a regular file is a variant.
      if (variant->isRegularLookup()) {
        h.set("Content-Encoding", chosen->encoding);
        h.add("Vary", "Accept-Encoding");
        h.set("Content-Type", found->type_by_extension.value_or(""));
        if (!r.headers.has("Range")) h.set("Content-Length", std::to_string(variant->lookup.st_size));
        co_await http::serveCachedFile(w, r, std::move(variant));
        co_return;
      }
    }
  }

  co_await http::serveCachedFile(w, r, std::move(found));
}

}  // namespace

http::Cookie apiTimeoutCookie(const config::Config& config) {
  http::Cookie c;
  c.name = "zk-api-timeout";
  c.value = std::to_string(config.APITimeout.count() / 1'000'000);
  c.path = config.CookiePath;
  c.domain = config.CookieDomain;
  c.max_age = 3600;
  c.secure = config.secureTransport();
  c.http_only = false;
  c.same_site = http::SameSite::Strict;
  return c;
}

std::string assetCacheControl(Duration app_cache) {
  const std::int64_t ns = app_cache.count();
  if (ns <= 0) return "no-store";
  std::int64_t seconds = ns / kNanosPerSecond;
  const std::int64_t rest = ns % kNanosPerSecond;
  if (rest > kNanosPerSecond / 2 || (rest == kNanosPerSecond / 2 && seconds % 2 == 1)) ++seconds;
  return "public, max-age=" + std::to_string(seconds);
}

Precompression acceptedPrecompression(std::optional<std::string_view> accept_encoding) {
  Precompression p;
  if (!accept_encoding) return p;
  std::string_view rest = *accept_encoding;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trimSpace(rest.substr(0, comma));
    if (equalsLower(element, "br")) {
      p = {.brotli = true, .gzip = false};  // Brotli wins over a gzip listed before it
      break;
    }
    if (equalsLower(element, "gzip") && !p.brotli) p.gzip = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

std::string spaFilePath(std::string_view clean_root, std::string_view url_path) {
  // The router leaves every path clean: joined without cleaning it again.
  if (http::isCleanRooted(url_path)) {
    if (url_path.size() == 1) return std::string(clean_root);
    if (clean_root == "/") return std::string(url_path);
    if (clean_root == ".") return std::string(url_path.substr(1));
    std::string joined;
    joined.reserve(clean_root.size() + url_path.size());
    joined.append(clean_root).append(url_path);
    return joined;
  }
  std::string rooted = url_path.starts_with('/') ? std::string(url_path) : "/" + std::string(url_path);
  return http::joinPath(clean_root, http::cleanPath(rooted));
}

SpaHandler::SpaHandler(const config::Config& config) {
  auto s = std::make_shared<Settings>();
  // An empty directory name means the working directory, never the root.
  s->static_path = config.AppStaticPath.empty() ? "." : config.AppStaticPath;
  s->clean_root = http::cleanPath(s->static_path);
  s->index_path = http::joinPath(s->static_path, config.AppIndexFile);
  s->api_timeout_cookie = http::serializeCookie(apiTimeoutCookie(config)).value_or("");
  s->cache_control = assetCacheControl(config.AppCache);
  s->compress = config.AppCompress;
  s->files = std::make_shared<http::FileCache>();
  settings_ = std::move(s);
}

boost::asio::awaitable<void> SpaHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  // The coroutine holds the settings itself, so it never depends on this
  // handler object outliving the request.
  return serve(settings_, w, r);
}

}  // namespace zk::handlers
