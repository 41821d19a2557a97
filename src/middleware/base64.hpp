#pragma once
// Base64 in the standard alphabet (A-Z a-z 0-9 + /) and the URL-safe one
// (A-Z a-z 0-9 - _), both padded with "=". Decoding is strict about the
// alphabet, the padding and the length, so that one text has one meaning.

#include <optional>
#include <string>
#include <string_view>

namespace zk::middleware {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Absent when `text` is not padded base64 of the alphabet (wrong length,
// a foreign character, misplaced padding).
std::optional<std::string> base64Decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace zk::middleware
