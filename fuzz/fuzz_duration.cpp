// Durations and the other option value parsers (integers, booleans), as the
// command line and the environment hand them over.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/duration.hpp"
#include "config/value_parsers.hpp"
#include "fuzz_input.hpp"

using namespace zk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  // What parses is written in a form that parses back to the same value.
  if (auto d = parseDuration(text)) {
    const std::string written = formatDuration(*d);
    auto back = parseDuration(written);
    ZK_FUZZ_CHECK(back && *back == *d);
  }
  auto value = config::parseDurationValue(text);
  ZK_FUZZ_CHECK(std::holds_alternative<Duration>(value) == parseDuration(text).has_value());

  auto number = config::parseInt(text);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text.front() != '0') {
    // Plain decimal: the standard reader's value, or a range failure.
    std::int64_t expected = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (ec == std::errc()) {
      ZK_FUZZ_CHECK(std::holds_alternative<std::int64_t>(number) && std::get<std::int64_t>(number) == expected);
    } else {
      ZK_FUZZ_CHECK(std::holds_alternative<config::ParseFailure>(number) &&
                    std::get<config::ParseFailure>(number) == config::ParseFailure::Range);
    }
  }
  (void)config::parseBool(text);
  return 0;
}
