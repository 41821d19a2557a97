#pragma once
// Runs the server binary the build produced.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace zk::test {

inline const std::string kServer = ZK_SERVER_BINARY;

// A directory with an index file, usable as app-static-path.
class StaticDir : public TempDir {
 public:
  StaticDir() { write("index.html", "<!doctype html><title>index</title>\n"); }
};

inline ProcessResult runServer(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = cleanEnvironment();
  for (auto& [k, v] : extra_env) options.env[k] = v;
  options.argv0 = "zentrik-controller-ui-server";
  return run(kServer, options);
}

}  // namespace zk::test
