#pragma once
// Base64 in the standard alphabet (A-Z a-z 0-9 + /) and the URL-safe one
// (A-Z a-z 0-9 - _), both padded with "=". Decoding is strict about the
// alphabet, the padding and the length, so that one text has one meaning.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zk::middleware {

enum class Base64Alphabet { Standard, UrlSafe };

constexpr std::size_t base64EncodedSize(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Writes the base64 form of `bytes` (base64EncodedSize characters) at `out`;
// returns the end of what it wrote.
char* base64Write(char* out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Appends the base64 form of `bytes` (which must not lie inside `out`) to
// `out`, growing it once.
void base64Append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Absent when `text` is not padded base64 of the alphabet (wrong length,
// a foreign character, misplaced padding).
std::optional<std::string> base64Decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard);

// Room enough for the bytes of a base64 text of `text_size` characters.
constexpr std::size_t base64DecodedCapacity(std::size_t text_size) { return text_size / 4 * 3; }
// Decodes `text` as base64Decode does, into `out` (base64DecodedCapacity
// bytes of room); the end of the bytes written, or null when `text` is not
// base64 of the alphabet.
char* base64DecodeTo(char* out, std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace zk::middleware
