#pragma once
// The proxy settings of the process environment, read once and then applied
// to each transfer as libcurl would read them itself: "<scheme>_proxy" in
// lower case, its upper-case form for other schemes than http, then
// "all_proxy" and "ALL_PROXY"; "no_proxy", else "NO_PROXY", for the hosts
// that bypass it. An empty variable counts as unset. Outside a CGI
// environment (no REQUEST_METHOD), "HTTP_PROXY" is honoured for http when
// "http_proxy" is not set.

#include <string>
#include <string_view>

namespace zk::http {

struct ProxyEnvironment {
  std::string http_proxy;      // http_proxy, else HTTP_PROXY outside CGI
  std::string https_proxy;     // https_proxy, else HTTPS_PROXY
  std::string all_proxy;       // all_proxy, else ALL_PROXY
  std::string no_proxy;        // no_proxy, else NO_PROXY

  // The variables as they are now.
  static ProxyEnvironment read();

  // The proxy for a URL of `scheme` ("http" or "https"); empty: none.
  const std::string& proxyFor(std::string_view scheme) const;
};

}  // namespace zk::http
