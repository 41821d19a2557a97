/*
 * Checks the parsers that turn option text into integers and booleans, which return a variant
 * holding either the value or a ParseFailure. Tables and word lists drive the cases. The held
 * alternative is asserted before std::get reads it, because std::get throws on the wrong one and
 * would lose the message naming the text.
 */
#include "config/value_parsers.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zk::config {
namespace {

// A leading zero alone selects octal, so 017 is 15 just as 0o17 is. An underscore may separate
// digits or follow a base prefix, so 0x_1F is 31. Both ends of the signed 64-bit range are
// accepted.
TEST(ParseInt, AcceptedForms) {
  struct Case { const char* text; std::int64_t value; };
  const Case cases[] = {
      {"0", 0},       {"8080", 8080},    {"+12", 12},     {"-12", -12},
      {"0x1F", 31},   {"0X1f", 31},      {"0o17", 15},    {"0O17", 15},
      {"017", 15},    {"0b101", 5},      {"0B101", 5},    {"1_000", 1000},
      {"0x_1F", 31},  {"0_17", 15},      {"-0b1_0", -2},  {"00", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto parsed = parseInt(c.text);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(parsed)) << c.text;
    EXPECT_EQ(std::get<std::int64_t>(parsed), c.value) << c.text;
  }
}

TEST(ParseInt, RefusedForms) {
  struct Case { const char* text; ParseFailure failure; };
  // Syntax covers malformed text, such as 08, where 8 is not an octal digit. Range covers
  // well-formed numbers that do not fit: 9223372036854775808 is one above the maximum, although
  // the same digits with a minus sign are accepted.
  const Case cases[] = {
      {"", ParseFailure::Syntax},     {"abc", ParseFailure::Syntax},   {"12a", ParseFailure::Syntax},
      {"08", ParseFailure::Syntax},   {"0x", ParseFailure::Syntax},    {"0b2", ParseFailure::Syntax},
      {"_1", ParseFailure::Syntax},   {"1_", ParseFailure::Syntax},    {"1__0", ParseFailure::Syntax},
      {" 1", ParseFailure::Syntax},   {"1.5", ParseFailure::Syntax},   {"--1", ParseFailure::Syntax},
      {"+", ParseFailure::Syntax},    {"-", ParseFailure::Syntax},
      {"9223372036854775808", ParseFailure::Range},
      {"-9223372036854775809", ParseFailure::Range},
      {"99999999999999999999999", ParseFailure::Range},
      {"0xffffffffffffffffff", ParseFailure::Range},
  };
  for (const auto& c : cases) {
    auto parsed = parseInt(c.text);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(parsed)) << c.text;
    EXPECT_EQ(std::get<ParseFailure>(parsed), c.failure) << c.text;
  }
  EXPECT_EQ(reasonText(ParseFailure::Syntax), "parse error");
  EXPECT_EQ(reasonText(ParseFailure::Range), "value out of range");
}

TEST(ParseBool, Words) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    ASSERT_TRUE(std::holds_alternative<bool>(parseBool(t))) << t;
    EXPECT_TRUE(std::get<bool>(parseBool(t))) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    ASSERT_TRUE(std::holds_alternative<bool>(parseBool(t))) << t;
    EXPECT_FALSE(std::get<bool>(parseBool(t))) << t;
  }
  // Case matters beyond the listed spellings, so tRUE is refused, and a leading space is not
  // trimmed.
  for (const char* t : {"", "yes", "no", "tRUE", "on", "2", " true"}) {
    EXPECT_TRUE(std::holds_alternative<ParseFailure>(parseBool(t))) << t;
  }
}

}  // namespace
}  // namespace zk::config
