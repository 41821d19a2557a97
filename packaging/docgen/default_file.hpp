#pragma once
// /etc/default/zentrik-controller-ui-server, written from the option table:
// every option's environment variable, commented out, set to its default.
// The file is read both by systemd (EnvironmentFile=) and by sh (`.`), so
// values are written in the double-quoted form the two read alike.

#include <string>
#include <string_view>
#include <vector>

#include "config/args.hpp"

namespace zk::docgen {

// The value in double quotes, with ", \, $ and ` escaped by a backslash.
std::string shellQuote(std::string_view value);

std::string defaultFile(const std::vector<config::Arg>& options);

}  // namespace zk::docgen
