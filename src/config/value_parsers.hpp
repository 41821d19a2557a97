#pragma once
// The parsers of option values. Pure functions over text, shared by the
// command line and the environment.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/duration.hpp"

namespace zk::config {

// Why a value was refused; the texts are part of the messages users see.
enum class ParseFailure { Syntax, Range };
std::string_view reasonText(ParseFailure failure);  // "parse error" / "value out of range"

template <typename T>
using Parsed = std::variant<T, ParseFailure>;

// Decimal, 0x / 0o / 0b prefixes, a leading 0 for octal, an optional sign and
// underscores between digits, within the signed 64-bit range.
Parsed<std::int64_t> parseInt(std::string_view text);
// 1 t T TRUE true True / 0 f F FALSE false False.
Parsed<bool> parseBool(std::string_view text);
// See parseDuration; every refusal is a syntax failure.
Parsed<Duration> parseDurationValue(std::string_view text);

}  // namespace zk::config
