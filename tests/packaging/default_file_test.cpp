// /etc/default/zentrik-controller-ui-server lists every option's variable
// with its default, in a form sh (and systemd) read back unchanged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config/args.hpp"
#include "default_file.hpp"

namespace zk::docgen {
namespace {

// What `sh` sees in each variable after sourcing `text`.
std::vector<std::string> sourcedValues(const std::string& text, const std::vector<std::string>& names) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/zk-default-file-XXXXXX";
  // No values on failure; the callers check the count before they index.
  if (::mkdtemp(dir) == nullptr) return {};
  std::string file = std::string(dir) + "/default";
  std::ofstream(file) << text;
  // popen starts one shell and this command a second. The single quotes keep $0 and the variables
  // from the first, so that the second expands them after sourcing the file, whose path it gets as
  // $0. printf repeats its format for each argument and ends each value with a NUL, so values may
  // hold spaces or newlines.
  std::string command = "sh -c '. \"$0\" && printf \"%s\\0\"";
  for (const auto& name : names) command += " \"$" + name + "\"";
  command += "' " + file;
  std::vector<std::string> values;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::string value;
    // An int, because EOF must stay distinct from the byte 0xff.
    for (int c; (c = std::fgetc(out)) != EOF;) {
      // The NUL closes a value, so an empty variable still yields an entry and positions keep
      // matching names.
      if (c == '\0') {
        values.push_back(value);
        value.clear();
      } else {
        value += static_cast<char>(c);
      }
    }
    ::pclose(out);
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  ::rmdir(dir);
  return values;
}

TEST(ShellQuote, EscapesWhatDoubleQuotesWouldExpand) {
  struct Case {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"default-src 'self'; img-src data:", "\"default-src 'self'; img-src data:\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`id`", "\"\\`id\\`\""},
  };
  std::string text;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(shellQuote(cases[i].value), cases[i].quoted) << cases[i].value;
    names.push_back("V" + std::to_string(i));
    // Each case also becomes a variable, V0, V1 and so on, so that a real shell confirms what the
    // expected strings claim.
    text += names.back() + "=" + shellQuote(cases[i].value) + "\n";
  }
  auto values = sourcedValues(text, names);
  ASSERT_EQ(values.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(values[i], cases[i].value);
}

TEST(DefaultFile, ListsEveryVariableCommentedOutWithItsDefault) {
  const auto& options = config::Options();
  const std::string file = defaultFile(options);
  std::string uncommented;
  std::vector<std::string> names;
  for (const auto& option : options) {
    // The leading newline ties the "#" to the start of a line, so the text cannot match in the
    // middle of another one.
    std::string line = "\n#" + config::GetEnvName(option.Name) + "=" + shellQuote(config::textForm(option.Default)) + "\n";
    EXPECT_NE(file.find(line), std::string::npos) << line;
    names.push_back(config::GetEnvName(option.Name));
  }
  // Every line is a comment: installed as it is, the file changes nothing.
  EXPECT_FALSE(std::regex_search(file, std::regex("(^|\n)[^#\n]")));
  // With the "#" of the settings removed, sh reads each default back exactly.
  uncommented = std::regex_replace(file, std::regex("(^|\n)#(ZENTRIK_UI_SERVER_)"), "$1$2");
  auto values = sourcedValues(uncommented, names);
  // If the shell fails to source the file, "&&" stops printf and no values come back. A variable
  // that is merely unset prints as empty, and only the comparison below can catch it.
  ASSERT_EQ(values.size(), options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    // names and values both follow the order of options, so index i means the same option in all
    // three.
    EXPECT_EQ(values[i], config::textForm(options[i].Default)) << names[i];
  }
}

}  // namespace
}  // namespace zk::docgen
