#pragma once
// Runs the priv_child helper and reads its "name=value" report.

#include <map>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace zk::pkg::test {

inline const std::string kPrivChild = ZK_PRIV_CHILD_BINARY;

inline std::string privChildDirectory() { return kPrivChild.substr(0, kPrivChild.rfind('/')); }

// The "name=value" lines of a report; the first value of each name wins.
inline std::map<std::string, std::string> reportOf(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

}  // namespace zk::pkg::test
