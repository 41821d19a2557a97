#include "http/upstream/proxy_environment.hpp"

#include <cstdlib>

namespace zk::http {
namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string firstSet(const char* name, const char* fallback) {
  std::string value = variable(name);
  return value.empty() ? variable(fallback) : value;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read() {
  ProxyEnvironment env;
  // The upper-case form for http can be set by a client through a CGI
  // environment: honoured only outside one.
  env.http_proxy = variable("http_proxy");
  if (env.http_proxy.empty() && variable("REQUEST_METHOD").empty()) env.http_proxy = variable("HTTP_PROXY");
  env.https_proxy = firstSet("https_proxy", "HTTPS_PROXY");
  env.all_proxy = firstSet("all_proxy", "ALL_PROXY");
  env.no_proxy = firstSet("no_proxy", "NO_PROXY");
  return env;
}

const std::string& ProxyEnvironment::proxyFor(std::string_view scheme) const {
  const std::string& own = scheme == "https" ? https_proxy : http_proxy;
  return own.empty() ? all_proxy : own;
}

}  // namespace zk::http
