// mock-api: a small stand-in for the controller's API server. See README.md.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "http/h1/plain_server.hpp"
#include "mock_api.hpp"

namespace {

constexpr const char* kUsage = R"(usage: mock-api [options]
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8081; port 0 picks a free port)
  --user NAME            user name accepted by the login (default admin)
  --password SECRET      password accepted by the login (default admin)
  --access-ttl DURATION  lifetime of access tokens, e.g. 15m (default 15m)
  --refresh-ttl DURATION lifetime of refresh tokens, e.g. 24h (default 24h)
  --behaviour ITEMS       test behaviour for every request, e.g. "delay=200,gzip" (see README.md)
  --log                  one line per request on standard error
Prints "listening on HOST:PORT" once the socket is bound.
)";

int usageError(const std::string& message) {
  std::cerr << "mock-api: " << message << "\n" << kUsage;
  return 2;
}

// Zero and negative lifetimes are refused along with text that does not parse; a fraction of a
// second is cut off.
std::optional<std::chrono::seconds> seconds(std::string_view text) {
  auto d = zk::parseDuration(text);
  if (!d || *d <= zk::Duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8081";
  mockapi::MockApiOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    // Splits at the first '=', so "--behaviour=delay=200" gives the name "--behaviour" and the
    // value "delay=200". The value is copied before resize() cuts it off.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // An inline value wins; otherwise the following argument is consumed, and ++i keeps the loop
    // from reading it as an option. "--user=" passes an empty value, which differs from a missing
    // one.
    auto next = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--listen" || arg == "--user" || arg == "--password" || arg == "--access-ttl" ||
               arg == "--refresh-ttl" || arg == "--behaviour") {
      auto v = next();
      if (!v) return usageError(arg + " needs a value");
      if (arg == "--listen") {
        listen = *v;
      } else if (arg == "--user") {
        options.user = *v;
      } else if (arg == "--password") {
        options.password = *v;
      } else if (arg == "--behaviour") {
        // Applied to the same Behaviour as it is read, so a repeated --behaviour adds to the
        // earlier ones, and a bad item ends the program before it listens.
        if (auto bad = options.behaviour.apply(*v)) return usageError(bad->message());
      } else {
        auto ttl = seconds(*v);
        if (!ttl) return usageError("invalid duration for " + arg + ": " + *v);
        (arg == "--access-ttl" ? options.access_ttl : options.refresh_ttl) = *ttl;
      }
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  // handler() captures a pointer to api, so api has to stay alive until listenAndServe() returns.
  mockapi::MockApi api(options);
  zk::http::ServerOptions server_options;
  server_options.address = listen;
  server_options.handler = api.handler();
  // bound holds the real port when port 0 was asked for. endl flushes, so a process reading this
  // line through a pipe gets it at once.
  server_options.on_listening = [](const std::string& bound) {
    std::cout << "listening on " << bound << std::endl;
  };
  // A set Status is an error, an empty one success.
  zk::Status result = zk::http::listenAndServe(server_options);
  if (result) {
    std::cerr << "mock-api: " << result->message() << std::endl;
    return 1;
  }
  return 0;
}
