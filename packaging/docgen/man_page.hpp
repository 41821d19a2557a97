#pragma once
// The manual page, zentrik-controller-ui-server(8), written in roff from the
// option table, so that it lists exactly what the usage listing lists.

#include <string>
#include <string_view>
#include <vector>

#include "config/args.hpp"

namespace zk::docgen {

// Text made safe for a roff line: backslashes doubled, "-" as the minus sign
// when `literal` (names and values a reader copies), a leading "." or "'"
// kept from being read as a request.
std::string roffEscape(std::string_view text, bool literal);

// The whole page for the given options and release number.
std::string manPage(const std::vector<config::Arg>& options, std::string_view version);

}  // namespace zk::docgen
