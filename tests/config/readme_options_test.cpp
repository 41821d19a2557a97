// The README's option table stays in step with the option table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/args.hpp"

namespace zk::config {
namespace {

std::string readme() {
  // ZK_SOURCE_DIR must be a string supplied by the build. If the file cannot be opened the result
  // is an empty string, which the test's first assertion reports.
  std::ifstream in(std::string(ZK_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string kindWord(const OptionValue& v) {
  switch (kindOf(v)) {
    case Kind::Int: return "int";
    case Kind::Bool: return "bool";
    case Kind::Duration: return "duration";
    case Kind::String: return "string";
  }
  return "";
}

TEST(Readme, ListsEveryOptionWithItsVariableKindAndDefault) {
  const std::string text = readme();
  ASSERT_FALSE(text.empty());
  for (const auto& option : Options()) {
    std::string text_default = textForm(option.Default);
    std::string cell = text_default.empty() ? "(empty)" : "`" + text_default + "`";
    std::string row = "| `" + option.Name + "` | `" + GetEnvName(option.Name) + "` | " + kindWord(option.Default) +
                      " | " + cell + " | ";
    // The leading newline ties the row to the start of a line. The row stops after the default
    // cell, so the description that follows in the table is not compared.
    EXPECT_NE(text.find("\n" + row), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace zk::config
