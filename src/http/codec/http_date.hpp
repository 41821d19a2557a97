#pragma once
// HTTP dates (RFC 9110 section 5.6.7): always written as IMF-fixdate in GMT,
// read in all three forms clients still send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds; absent when the year
// falls outside 0 to 9999.
std::optional<std::string> formatHttpDate(std::int64_t unix_seconds);

// The year of a Unix time (proleptic Gregorian calendar, UTC).
std::int64_t yearOf(std::int64_t unix_seconds);

// Unix seconds of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), an RFC 850
// date ("Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 69 are in the
// 2000s) or an asctime date ("Sun Nov  6 08:49:37 1994"); absent for anything
// else, including impossible dates such as 31 April.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The Date header's value for now, formatted once per second and thread.
const std::string& currentHttpDate();

}  // namespace zk::http
