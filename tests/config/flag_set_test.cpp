/*
 * Exercises a command-line option parser through its define, parse and usage calls. The fixture
 * registers five options once, and the tests feed argument lists to parse and then read the
 * results through the CommandLineFlag references that define returned. Parsed values stay in the
 * set, so within one test a later parse starts from what an earlier one left behind. Failures are
 * pinned by their exact message and the help text by its exact layout.
 */
#include "config/flag_set.hpp"

#include <gtest/gtest.h>

namespace zk::config {
namespace {

using namespace std::chrono_literals;
using K = FlagSet::Outcome::Kind;

class FlagSetTest : public ::testing::Test {
 protected:
  // The options are registered out of alphabetical order, which lets UsageListing show that the
  // listing is sorted by name and not by registration.
  FlagSetTest()
      : port(set.define("http-port", OptionValue{std::int64_t{8080}}, " port")),
        tls(set.define("tls", OptionValue{false}, " tls")),
        csp(set.define("csp", OptionValue{true}, " csp")),
        timeout(set.define("api-timeout", OptionValue{Duration{60s}}, " timeout")),
        host(set.define("http-host", OptionValue{std::string("0.0.0.0")}, " host")) {}

  FlagSet::Outcome parse(std::vector<std::string> args) { return set.parse(args); }

  // Declared ahead of the references because members are initialised in declaration order and each
  // define call needs a constructed set. The references are kept across later define calls, so
  // adding an option must not move those already added.
  FlagSet set;
  CommandLineFlag& port;
  CommandLineFlag& tls;
  CommandLineFlag& csp;
  CommandLineFlag& timeout;
  CommandLineFlag& host;
};

TEST_F(FlagSetTest, ValueForms) {
  EXPECT_EQ(parse({"-http-port", "9000"}).kind, K::Parsed);
  EXPECT_EQ(std::get<std::int64_t>(port.value), 9000);
  // The base prefix is honoured, so 0x10 becomes 16, and two dashes name the same option as one.
  EXPECT_EQ(parse({"--http-port=0x10"}).kind, K::Parsed);
  EXPECT_EQ(std::get<std::int64_t>(port.value), 16);
  EXPECT_EQ(parse({"-http-host="}).kind, K::Parsed);
  EXPECT_EQ(std::get<std::string>(host.value), "");
  EXPECT_EQ(parse({"-http-host", "a=b"}).kind, K::Parsed);
  EXPECT_EQ(std::get<std::string>(host.value), "a=b");
  EXPECT_EQ(parse({"-api-timeout", "1h30m"}).kind, K::Parsed);
  EXPECT_EQ(std::get<Duration>(timeout.value), 90min);
  // The later of two values wins.
  EXPECT_EQ(parse({"-http-port=1", "--http-port", "2"}).kind, K::Parsed);
  EXPECT_EQ(std::get<std::int64_t>(port.value), 2);
}

TEST_F(FlagSetTest, BooleanTakesOnlyJoinedValues) {
  EXPECT_EQ(parse({"-tls"}).kind, K::Parsed);
  EXPECT_TRUE(std::get<bool>(tls.value));
  EXPECT_EQ(parse({"-csp=false"}).kind, K::Parsed);
  EXPECT_FALSE(std::get<bool>(csp.value));
  // A separate word is not the value: it ends the options, and what follows is ignored.
  csp.value = true;
  EXPECT_EQ(parse({"-csp", "false", "-http-port", "1"}).kind, K::Parsed);
  EXPECT_TRUE(std::get<bool>(csp.value));
  EXPECT_EQ(std::get<std::int64_t>(port.value), 8080);
}

TEST_F(FlagSetTest, StopsAtNonOptionsAndDoubleDash) {
  // A plain word, a lone dash, a double dash and an empty string end the options without an error.
  // The rounds share one set, so a port changed by one of them would also show in the next.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"word", "-http-port", "1"}, {"-", "-http-port", "1"}, {"--", "-http-port", "1"}, {"", "-http-port", "1"}}) {
    EXPECT_EQ(parse(args).kind, K::Parsed);
    EXPECT_EQ(std::get<std::int64_t>(port.value), 8080) << args[0];
  }
}

TEST_F(FlagSetTest, HelpRequests) {
  // The fixture registers neither name, yet they give Help and not the "not defined" error.
  for (const char* arg : {"-h", "--h", "-help", "--help"}) EXPECT_EQ(parse({arg}).kind, K::Help) << arg;
}

TEST_F(FlagSetTest, ErrorMessages) {
  struct Case { std::vector<std::string> args; const char* message; };
  // Messages name the option with one dash however it was typed, so --nope=1 reports -nope, while
  // a syntax error repeats the argument unchanged. Refused values are quoted with escapes, as the
  // case with a quote and a newline shows.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---tls"}, "bad flag syntax: ---tls"},
      {{"-=tls"}, "bad flag syntax: -=tls"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-http-port"}, "flag needs an argument: -http-port"},
      {{"-http-port", "abc"}, "invalid value \"abc\" for flag -http-port: parse error"},
      {{"-http-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -http-port: value out of range"},
      {{"-api-timeout", "10"}, "invalid value \"10\" for flag -api-timeout: parse error"},
      {{"-tls=yes"}, "invalid boolean value \"yes\" for -tls: parse error"},
      {{"-tls="}, "invalid boolean value \"\" for -tls: parse error"},
      {{"-http-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -http-port: parse error"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    EXPECT_EQ(outcome.kind, K::Error) << c.args[0];
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST_F(FlagSetTest, UsageListing) {
  // A default of false or of an empty string gets no default note, which is why -tls has none.
  // Strings are shown in quotes, and 60 seconds prints as 1m0s.
  EXPECT_EQ(set.usage("prog"),
            "Usage of prog:\n"
            "  -api-timeout duration\n    \t timeout (default 1m0s)\n"
            "  -csp\n    \t csp (default true)\n"
            "  -http-host string\n    \t host (default \"0.0.0.0\")\n"
            "  -http-port int\n    \t port (default 8080)\n"
            "  -tls\n    \t tls\n");
  // A one-letter boolean keeps its help on the same line after a tab. A line break inside the help
  // text continues at the same indentation as the first line.
  FlagSet other;
  other.define("s", OptionValue{std::string("")}, " two\n lines");
  other.define("b", OptionValue{false}, " one-letter boolean");
  EXPECT_EQ(other.usage("x"), "Usage of x:\n  -b\t one-letter boolean\n  -s string\n    \t two\n    \t lines\n");
}

}  // namespace
}  // namespace zk::config
