#pragma once
// Durations as signed 64-bit nanosecond counts, with the text forms operators
// write and read: "300ms", "1h30m", "-1.5h", "168h0m0s".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

using Duration = std::chrono::nanoseconds;

// Largest unit first, zero minutes and seconds kept once a larger unit is
// present (60s is "1m0s"); under a second "ms", "µs" or "ns"; zero is "0s".
std::string formatDuration(Duration d);

// An optional sign, then numbers with optional fractions each followed by a
// unit (ns, us, µs, ms, s, m, h), or a lone "0". Absent when the text does not
// parse or the value does not fit in 64 bits.
std::optional<Duration> parseDuration(std::string_view text);

}  // namespace zk
