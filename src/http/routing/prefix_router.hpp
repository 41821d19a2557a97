#pragma once
// Routes requests by the prefix of their decoded path, first match wins, after
// redirecting every non-canonical path (repeated slashes, "." and ".."
// elements) to its cleaned form with 301.

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace zk::http {

// The canonical form of a decoded request path: "/" for the empty path, a
// leading "/" added, cleaned lexically, a trailing "/" kept when the path had one.
std::string canonicalPath(std::string_view path);
// Whether canonicalPath leaves `path` as it is; builds nothing.
bool isCanonicalPath(std::string_view path);

// A path percent-encoded for a URL: letters, digits, "-_.~" and "$&+,/:;=@"
// stay, every other byte becomes %XX.
std::string escapePath(std::string_view path);

// The request URL with its path replaced by `path`: scheme and host when the
// request target carried them, the escaped path, then "?" and the raw query
// when the target had a "?".
std::string urlWithPath(const Request& request, std::string_view path);

class PrefixRouter {
 public:
  void add(std::string prefix, Handler handler);
  // Redirects, or hands the request to the first route whose prefix matches.
  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace zk::http
