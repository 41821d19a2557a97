#include "handlers/cors.hpp"

#include <unistd.h>

#include <memory>

#include "middleware/cors.hpp"
#include "middleware/line_writer.hpp"

namespace zk::handlers {
namespace {

using ConfigPtr = std::shared_ptr<const config::Config>;
using SinkPtr = std::shared_ptr<const middleware::LineSink>;

boost::asio::awaitable<void> applyCors(const ConfigPtr& cfg, const SinkPtr& sink, const http::Handler& next,
                                       http::ResponseWriter& w, http::Request& r) {
  if (cfg->isBrowserSecExcluded(r.path)) {
    co_await next(w, r);
    co_return;
  }
  middleware::cors::Options o;
  o.allowed_origins = cfg->CORSAllowedOrigins;
  o.allowed_methods = cfg->CORSAllowedMethods;
  o.allowed_headers = cfg->CORSAllowedHeaders;
  o.exposed_headers = cfg->CORSExposedHeaders;
  o.allow_credentials = cfg->CORSAllowCredentials;
  if (sink) {
    const middleware::LineSink* writer = sink.get();
    o.debug = [writer](std::string_view line) { (*writer)(line); };
  }
  const middleware::cors::Middleware middleware(o);
  co_await middleware.serve(next, w, r);
}

}  // namespace

http::Handler CORSWrapper(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  SinkPtr sink;
  if (cfg->AppLogLevel == log::kDebug) {
    sink = std::make_shared<const middleware::LineSink>(middleware::timestampedLineWriter(STDOUT_FILENO, "[cors] "));
  }
  return [cfg, sink, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return applyCors(cfg, sink, next, w, r);
  };
}

}  // namespace zk::handlers
