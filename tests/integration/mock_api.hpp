#pragma once
// The mock API server (tools/mock-api) running on a free loopback port for
// the length of a test, with its one-line-per-request log kept for checks.
// Only available when the build has the mock-api target.

#ifdef ZK_MOCK_API_BINARY

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zk::test {

inline const std::string kMockApi = ZK_MOCK_API_BINARY;

class MockApi {
 public:
  // Starts the mock with `args` besides its address and request log, and
  // waits for its "listening on HOST:PORT" line.
  explicit MockApi(std::vector<std::string> args = {}) {
    ProcessOptions options;
    options.env = cleanEnvironment();
    options.args = {"--listen", "127.0.0.1:0", "--log"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    process_ = std::make_unique<RunningProcess>(kMockApi, options);
    if (process_->waitForOutput("listening on ")) {
      std::string out = process_->output();
      std::size_t at = out.find("listening on ") + 13;
      address_ = out.substr(at, out.find('\n', at) - at);
    }
  }

  bool ready() const { return !address_.empty(); }
  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  // The base URL to give the gateway as -api-hosts.
  std::string url() const { return "http://" + address_; }
  // One line per request received so far: "METHOD TARGET STATUS". A line is
  // written before its answer goes out, so it is there once the answer is.
  std::string requests() { return process_->errors(); }
  RunningProcess& process() { return *process_; }

 private:
  std::unique_ptr<RunningProcess> process_;
  std::string address_;
};

}  // namespace zk::test

#endif  // ZK_MOCK_API_BINARY
