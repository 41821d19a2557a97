#pragma once
// The CORS middleware. It answers preflight requests (OPTIONS with
// Access-Control-Request-Method) itself with 204, and on every other request
// adds the Access-Control headers that apply and passes it on. It never
// refuses: when the origin, the method or the requested headers are not
// allowed it only withholds the Access-Control headers (Vary is still set),
// and the browser does the refusing. No Access-Control-Max-Age is sent and
// private-network requests are not granted.
//
// The middleware knows nothing of the application: everything comes in
// through Options. It is cheap to build, so it can be built per request.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "middleware/cors_headers.hpp"
#include "middleware/cors_origins.hpp"
#include "middleware/line_writer.hpp"

namespace zk::middleware::cors {

inline constexpr std::string_view kPreflightVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
inline constexpr int kPreflightStatus = 204;

struct Options {
  // The lists must outlive the middleware; they are only read.
  std::span<const std::string> allowed_origins;  // see OriginRule
  std::span<const std::string> allowed_methods;  // byte for byte; OPTIONS always passes
  std::span<const std::string> allowed_headers;  // see HeaderListRule
  std::span<const std::string> exposed_headers;
  bool allow_credentials = false;
  // Receives a line for each decision; empty: no debug output.
  LineSink debug;
};

class Middleware {
 public:
  explicit Middleware(const Options& options);

  boost::asio::awaitable<void> serve(const http::Handler& next, http::ResponseWriter& w, http::Request& r) const;
  http::Handler wrap(http::Handler next) const;

  static bool isPreflight(const http::Request& r);
  bool methodAllowed(std::string_view method) const;
  const std::string& exposedValue() const { return exposed_value_; }

 private:
  boost::asio::awaitable<void> preflight(http::ResponseWriter& w, http::Request& r) const;
  void actual(http::ResponseWriter& w, const http::Request& r) const;
  void setAllowOrigin(http::Headers& response, const http::Request& r) const;
  void debug(std::string_view line) const;

  OriginRule origins_;
  HeaderListRule headers_;
  std::span<const std::string> methods_;
  std::string exposed_value_;  // canonical names joined with ", "
  bool allow_credentials_;
  LineSink debug_;
};

// The debug notation of a header set: "map[Name:[v1 v2] ...]" in ascending
// order of the canonical names; Set-Cookie shows its name only.
std::string formatHeaderSet(const http::Headers& headers);
// The debug notation of a list of header lines: "[l1 l2]".
std::string formatLines(std::span<const std::string_view> lines);

}  // namespace zk::middleware::cors
