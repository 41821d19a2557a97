/*
 * Checks the option table as a whole and the two texts derived from an entry: the name of its
 * environment variable and its wrapped help text. Expectations about real options look the entry
 * up by name, while the edge cases fill in an Arg by hand.
 */
#include "config/args.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zk::config {
namespace {

// Throws on an unknown name, so a renamed or removed option fails the test that asks for it.
const Arg& option(std::string_view name) {
  for (const auto& a : Options()) {
    if (a.Name == name) return a;
  }
  throw std::runtime_error("no option " + std::string(name));
}

TEST(OptionTable, HasEveryOptionOnceInTableOrder) {
  const auto& table = Options();
  // Adding or removing an option means changing this count.
  ASSERT_EQ(table.size(), 37u);
  EXPECT_EQ(table.front().Name, "http-host");
  EXPECT_EQ(table.back().Name, "version");
  std::vector<std::string> names;
  for (const auto& a : table) names.push_back(a.Name);
  // Sorting a copy of the names brings duplicates side by side, so adjacent_find reaches the end
  // only if all names differ.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(GetEnvName, UpperCasesAndReplacesDashes) {
  EXPECT_EQ(GetEnvName("http-write-timeout"), "ZENTRIK_UI_SERVER_HTTP_WRITE_TIMEOUT");
  EXPECT_EQ(GetEnvName("x-frame-options"), "ZENTRIK_UI_SERVER_X_FRAME_OPTIONS");
  EXPECT_EQ(GetEnvName("tls"), "ZENTRIK_UI_SERVER_TLS");
}

TEST(GetDescription, WrapsAt73BytesAndNamesTheVariable) {
  EXPECT_EQ(option("http-port").GetDescription(), " HTTP Server port\n [ENV: ZENTRIK_UI_SERVER_HTTP_PORT]");
  // Exactly 73 bytes after the blank: still one line.
  EXPECT_EQ(option("api-hosts").GetDescription(),
            " Set single or multiple API hostnames without trailing slash, split by a ,\n"
            " [ENV: ZENTRIK_UI_SERVER_API_HOSTS]");
  // The limit counts the bytes after the leading blank. The second line holds 70 bytes up to
  // "and"; a blank and "CSS" would make 74, so "CSS" starts the next line.
  EXPECT_EQ(option("csp-rules").GetDescription(),
            " When CSP is enabled it'll set the rules for the content security policy.\n"
            " By default this policy allows images, scripts, AJAX, form actions, and\n"
            " CSS from the same origin, and does not allow any other resources to load\n"
            " (eg object, frame, media, etc).\n"
            " [ENV: ZENTRIK_UI_SERVER_CSP_RULES]");
  EXPECT_EQ(option("hsts-max-age").GetDescription(),
            " When using Strict-Transport-Security for the server we need to set a\n"
            " maximum age, by default 24 hours in case of mis configuration you can try\n"
            " again after that.\n"
            " [ENV: ZENTRIK_UI_SERVER_HSTS_MAX_AGE]");
}

// Each case uses the option name "t", hence the variable ending in _T. An empty description still
// gets its line break, so that result starts with a line feed and no blank stands before it.
TEST(GetDescription, EdgeCases) {
  struct Case { std::string description; std::string expected; };
  const std::string long_word(80, 'x');
  const Case cases[] = {
      // White space runs fold, ends disappear.
      {"  a \t b\n c  ", " a b c\n [ENV: ZENTRIK_UI_SERVER_T]"},
      // A first word longer than 73 bytes is preceded by a line break.
      {long_word, "\n " + long_word + "\n [ENV: ZENTRIK_UI_SERVER_T]"},
      // A text that names its variable itself gets no variable line.
      {"see [ENV: X]", " see [ENV: X]"},
      {"", "\n [ENV: ZENTRIK_UI_SERVER_T]"},
  };
  for (const auto& c : cases) {
    Arg a;
    a.Name = "t";
    a.Default = false;
    a.Description = c.description;
    EXPECT_EQ(a.GetDescription(), c.expected) << c.description;
  }
}

}  // namespace
}  // namespace zk::config
