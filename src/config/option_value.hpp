#pragma once
// One option's value, tagged with its kind: int, bool, duration or string.

#include <cstdint>
#include <string>
#include <variant>

#include "common/duration.hpp"

namespace zk::config {

using OptionValue = std::variant<std::int64_t, bool, Duration, std::string>;

enum class Kind { Int, Bool, Duration, String };

inline Kind kindOf(const OptionValue& v) { return static_cast<Kind>(v.index()); }

// The text form: decimal, true/false, "1m0s"-style durations, the text itself.
std::string textForm(const OptionValue& v);
// True for false, 0, 0s and the empty text.
bool isZeroValue(const OptionValue& v);

}  // namespace zk::config
