/*
 * Turns option text into integers, booleans and durations, reporting a refusal as a ParseFailure
 * instead of throwing. parseInt takes off the sign and hands the digits to parseUnsigned, which
 * finds the base, accumulates with overflow checks and leaves the placement of underscores to
 * underscoresOK. No state is kept between calls.
 */
#include "config/value_parsers.hpp"

namespace zk::config {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits; a base prefix counts as a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or prefix right before it: "0x_1f" passes, while "_1" and
      // "1__0" do not.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", separates nothing and is refused.
  return saw != '_';
}

Parsed<std::uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return ParseFailure::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 without a complete prefix means octal: "010" is 8 and "08" is refused. A lone "0"
  // leaves no digits, so the loop is skipped and n stays 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s.remove_prefix(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s.remove_prefix(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); }
  }
  const std::uint64_t max = ~std::uint64_t{0};
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = max / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return ParseFailure::Syntax;
    if (d >= base) return ParseFailure::Syntax;
    if (n >= cutoff) return ParseFailure::Range;
    n *= base;
    std::uint64_t next = n + d;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
    if (next < n) return ParseFailure::Range;
    n = next;
  }
  // The loop has dropped the underscores, so their placement is checked on the whole text, base
  // prefix included.
  if (underscores && !underscoresOK(whole)) return ParseFailure::Syntax;
  return n;
}

}  // namespace

std::string_view reasonText(ParseFailure failure) {
  return failure == ParseFailure::Range ? "value out of range" : "parse error";
}

Parsed<std::int64_t> parseInt(std::string_view text) {
  if (text.empty()) return ParseFailure::Syntax;
  bool neg = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    digits.remove_prefix(1);
  }
  auto un = parseUnsigned(digits);
  if (auto* failure = std::get_if<ParseFailure>(&un)) return *failure;
  std::uint64_t n = std::get<std::uint64_t>(un);
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!neg && n >= limit) return ParseFailure::Range;
  // The negative side reaches one further: 9223372036854775808 is refused without a minus but
  // accepted with one.
  if (neg && n > limit) return ParseFailure::Range;
  // Negated while unsigned, because 2^63 has no positive signed counterpart; ~n + 1 maps it to the
  // lowest 64-bit value.
  if (neg) return static_cast<std::int64_t>(~n + 1);
  return static_cast<std::int64_t>(n);
}

Parsed<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return ParseFailure::Syntax;
}

Parsed<Duration> parseDurationValue(std::string_view text) {
  if (auto d = parseDuration(text)) return *d;
  return ParseFailure::Syntax;
}

}  // namespace zk::config
