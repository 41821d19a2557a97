// The manual page is written from the option table: every option with its
// environment variable and default, in roff that a reader can copy from.
#include <gtest/gtest.h>

#include "config/args.hpp"
#include "man_page.hpp"

namespace zk::docgen {
namespace {

TEST(RoffEscape, KeepsTextLiteral) {
  struct Case {
    std::string text;
    // True for text to be typed or copied, such as option names: there "-" becomes "\-", which
    // keeps it a plain minus. In prose it is left as it is.
    bool literal;
    // A backslash becomes "\e". A leading "." or "'" would make roff read the line as a request,
    // so the zero-width "\&" goes before it. Text after a newline gets it too, even "lines", which
    // starts with a letter.
    std::string roff;
  } cases[] = {
      {"http-port", true, "http\\-port"},
      {"a-b", false, "a-b"},
      {"C:\\dir", false, "C:\\edir"},
      {".hidden", false, "\\&.hidden"},
      {"'quoted'", true, "\\&'quoted'"},
      {"two\nlines", false, "two\n\\&lines"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(roffEscape(c.text, c.literal), c.roff) << c.text;
}

TEST(ManPage, ListsEveryOptionWithItsVariableAndDefault) {
  // The loop runs over the live option table, so a new option is checked without a change here.
  const auto& options = config::Options();
  const std::string page = manPage(options, "1.2.3");
  EXPECT_NE(page.find("\n.TH ZENTRIK\\-CONTROLLER\\-UI\\-SERVER 8 "), std::string::npos);
  EXPECT_NE(page.find("zentrik\\-controller\\-ui\\-server 1.2.3"), std::string::npos);
  for (const auto& option : options) {
    SCOPED_TRACE(option.Name);
    std::string entry = ".TP\n.B \\-" + roffEscape(option.Name, true);
    auto at = page.find(entry);
    ASSERT_NE(at, std::string::npos);
    // An entry ends where the next .TP begins. For the last one find gives npos, and substr then
    // cuts the oversized length down to the end of the page.
    auto next = page.find(".TP\n", at + entry.size());
    std::string body = page.substr(at, next - at);
    EXPECT_NE(body.find(roffEscape(option.Description, false)), std::string::npos);
    EXPECT_NE(body.find("Environment: \\fB" + roffEscape(config::GetEnvName(option.Name), true) + "\\fR"),
              std::string::npos);
    std::string text = config::textForm(option.Default);
    // An empty default would match anywhere in the body, so the page has to say "default: empty."
    // in words.
    std::string shown = text.empty() ? "default: empty." : roffEscape(text, true);
    EXPECT_NE(body.find(shown), std::string::npos) << body;
  }
}

TEST(ManPage, HasTheSectionsOfAServicePage) {
  const std::string page = manPage(config::Options(), "0.1.0");
  // Each name includes its newline, so a longer heading that begins with the same words does not
  // count.
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
                              ".SH TRANSPORT MODES\n", ".SH EXIT STATUS\n", ".SH FILES\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  for (const char* status : {".B 0\n", ".B 1\n", ".B 2\n"}) EXPECT_NE(page.find(status), std::string::npos);
}

}  // namespace
}  // namespace zk::docgen
