/*
 * Answers a non-canonical path with a redirect and passes any other to the routes in the order
 * they were added. A prefix that covers a longer one must therefore be added after it. The
 * redirect cleans the decoded path, escapes it again and puts back the scheme, authority and raw
 * query.
 */
#include "http/routing/prefix_router.hpp"

#include "http/codec/path_clean.hpp"

namespace zk::http {

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') rooted = "/";
  rooted += path;
  std::string cleaned = cleanPath(rooted);
  // Cleaning drops the trailing slash, so it is put back: "a//b/" is rooted to "/a//b/", cleaned
  // to "/a/b" and ends as "/a/b/".
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool isCanonicalPath(std::string_view path) {
  if (isCleanRooted(path)) return true;
  // A trailing "/" after a clean path other than the root is kept.
  return path.size() > 2 && path.back() == '/' && isCleanRooted(path.substr(0, path.size() - 1));
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte above 0x7F gives indexes inside kHex: 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string urlWithPath(const Request& request, std::string_view path) {
  std::string url;
  if (!request.scheme.empty()) {
    url += request.scheme;
    url += "://";
    url += request.authority;
  }
  url += escapePath(path);
  if (request.has_query) {
    url += '?';
    url += request.raw_query;
  }
  return url;
}

void PrefixRouter::add(std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(prefix), std::move(handler)});
}

boost::asio::awaitable<void> PrefixRouter::serve(ResponseWriter& w, Request& r) const {
  if (!isCanonicalPath(r.path)) {
    w.headers().set("Location", urlWithPath(r, canonicalPath(r.path)));
    co_await respond(w, 301, "");
    co_return;
  }
  for (const auto& route : routes_) {
    if (r.path.starts_with(route.prefix)) {
      co_await route.handler(w, r);
      co_return;
    }
  }
  // Only reachable without a "/" route: nothing matches.
  co_await respond(w, 404, "404 page not found\n");
}

}  // namespace zk::http
