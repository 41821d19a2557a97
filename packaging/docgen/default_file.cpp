/*
 * Builds the text of a shell-style settings file in memory: a fixed header, then one block per
 * option in table order. Each block is a blank line, the option's name and description wrapped as
 * comment lines, and a commented-out assignment whose value passes through shellQuote. The result
 * is returned as one string, and nothing here touches the disk.
 */
#include "default_file.hpp"

#include <sstream>

namespace zk::docgen {
namespace {

// The description as comment lines of at most 78 columns.
void comment(std::ostringstream& out, std::string_view text) {
  std::string line = "#";
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    // The 1 counts the joining blank: a 70-byte line still takes a 7-byte word (78) but not an
    // 8-byte one. The first test lets a word too long for any line stand alone instead of leaving
    // a bare "#" above it.
    if (line.size() > 1 && line.size() + 1 + word.size() > 78) {
      out << line << '\n';
      line = "#";
    }
    line += ' ';
    line += word;
  }
  out << line << '\n';
}

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string defaultFile(const std::vector<config::Arg>& options) {
  std::ostringstream out;
  out << "# Settings of zentrik-controller-ui-server, read by its systemd units\n"
         "# (EnvironmentFile=) and by any shell that sources this file.\n"
         "#\n"
         "# Every option of the server is listed with its environment variable, set to\n"
         "# its built-in default and commented out: remove the \"#\" of a line to change\n"
         "# that option. A value equal to the default, or empty, changes nothing. An\n"
         "# option given on the command line with another value than its default wins\n"
         "# over its variable. Lists are split at every comma, nothing trimmed.\n"
         "# The server does not start before ZENTRIK_UI_SERVER_API_HOSTS is set.\n"
         "# See zentrik-controller-ui-server(8).\n";
  for (const auto& option : options) {
    out << "\n";
    comment(out, "-" + option.Name + ": " + option.Description);
    out << '#' << config::GetEnvName(option.Name) << '=' << shellQuote(config::textForm(option.Default)) << '\n';
  }
  return out.str();
}

}  // namespace zk::docgen
