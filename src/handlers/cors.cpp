/*
 * Puts a CORS layer in front of the next handler. CORSWrapper copies the Config once and builds
 * one CORSLayer from it; at each request apply either calls the next handler directly or lets the
 * middleware decide. The returned handler shares ownership of the layer, so config copy, sink and
 * middleware live as long as any copy of it.
 */
#include "handlers/cors.hpp"

#include <unistd.h>

#include <memory>

#include "middleware/cors.hpp"
#include "middleware/line_writer.hpp"

namespace zk::handlers {
namespace {

using ConfigPtr = std::shared_ptr<const config::Config>;
using SinkPtr = std::shared_ptr<const middleware::LineSink>;

// The CORS layer, with its middleware built once from the Config.
struct CORSLayer {
  CORSLayer(ConfigPtr config, SinkPtr debug_sink, http::Handler next_handler)
      : cfg(std::move(config)),
        sink(std::move(debug_sink)),
        next(std::move(next_handler)),
        middleware(middlewareOptions(*cfg, sink.get())) {}
  CORSLayer(const CORSLayer&) = delete;
  CORSLayer& operator=(const CORSLayer&) = delete;

  static middleware::cors::Options middlewareOptions(const config::Config& cfg, const middleware::LineSink* writer) {
    middleware::cors::Options o;
    o.allowed_origins = cfg.CORSAllowedOrigins;
    o.allowed_methods = cfg.CORSAllowedMethods;
    o.allowed_headers = cfg.CORSAllowedHeaders;
    o.exposed_headers = cfg.CORSExposedHeaders;
    o.allow_credentials = cfg.CORSAllowCredentials;
    // Captures a bare pointer: the layer's sink member keeps the writer alive.
    if (writer != nullptr) o.debug = [writer](std::string_view line) { (*writer)(line); };
    return o;
  }

  boost::asio::awaitable<void> apply(http::ResponseWriter& w, http::Request& r) const {
    if (cfg->isBrowserSecExcluded(r.path)) return next(w, r);
    return middleware.serve(next, w, r);
  }

  // Members are initialized in this order and destroyed in reverse. The middleware is built from
  // *cfg and sink, so it must stay declared after both.
  const ConfigPtr cfg;  // the middleware's lists are views into it
  const SinkPtr sink;
  const http::Handler next;
  const middleware::cors::Middleware middleware;
};

}  // namespace

http::Handler CORSWrapper(const config::Config& config, http::Handler next) {
  auto cfg = std::make_shared<const config::Config>(config);
  SinkPtr sink;
  // At other levels sink stays null and middlewareOptions sets no debug callback.
  if (cfg->AppLogLevel == log::kDebug) {
    sink = std::make_shared<const middleware::LineSink>(middleware::timestampedLineWriter(STDOUT_FILENO, "[cors] "));
  }
  auto layer = std::make_shared<const CORSLayer>(std::move(cfg), std::move(sink), std::move(next));
  return [layer](http::ResponseWriter& w, http::Request& r) { return layer->apply(w, r); };
}

}  // namespace zk::handlers
