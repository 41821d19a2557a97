#pragma once
// The server binary running on a free loopback port for the length of a test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server_binary.hpp"
#include "support/process.hpp"
#include "support/raw_http_client.hpp"

namespace zk::test {

class RunningServer {
 public:
  // Starts the server with `args` (plus the port, a loopback host and, unless
  // given, an API host) and waits for its listening line.
  explicit RunningServer(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    port_ = freePort();
    ProcessOptions options;
    options.env = cleanEnvironment();
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.args = {"-http-host", "127.0.0.1", "-http-port", std::to_string(port_)};
    bool has_api = false;
    for (const auto& a : args) has_api = has_api || a.find("api-hosts") != std::string::npos;
    if (!has_api) {
      options.args.push_back("-api-hosts");
      options.args.push_back("http://127.0.0.1:1");
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    process_ = std::make_unique<RunningProcess>(kServer, options);
    listening_ = process_->waitForOutput("Listening");
    // The line is written before the socket opens: wait until it accepts.
    for (int i = 0; listening_ && i < 200; ++i) {
      try {
        RawHttpClient probe(address(), std::chrono::milliseconds(200));
        return;
      } catch (const std::exception&) {
        ::usleep(10000);
      }
    }
  }

  bool listening() const { return listening_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  RunningProcess& process() { return *process_; }

  // One request on a fresh connection.
  RawResponse get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request("GET", target, std::move(headers));
  }
  RawResponse request(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
    RawHttpClient client(address());
    return client.roundTrip(buildRequest(method, target, headers, body), method == "HEAD");
  }

 private:
  int port_ = 0;
  bool listening_ = false;
  std::unique_ptr<RunningProcess> process_;
};

}  // namespace zk::test
