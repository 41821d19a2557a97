/*
 * Converts bytes to padded base64 and back with tables computed at compile time. base64Write and
 * base64DecodeTo work on bare pointers and do not check for room, so the buffer must be sized
 * beforehand, as base64Append and base64Decode do. The encoder handles six bytes at a time, then
 * three, then a rest of one or two, all on one running index. The decoder returns null for bad
 * text, by which time it may have written some bytes.
 */
#include "middleware/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace zk::middleware {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}

// 0xff marks a byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> decodeTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xff);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = std::uint8_t(i);
  return table;
}

constexpr auto kStandardTable = decodeTable(kStandard);
constexpr auto kUrlSafeTable = decodeTable(kUrlSafe);

// The two characters of every 12-bit group, so that three bytes take two
// look-ups.
constexpr std::array<char, 2 * 4096> pairTable(std::string_view alphabet) {
  std::array<char, 2 * 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    // The upper six bits pick the first character, the lower six the second: 65 is 1 and 1, giving
    // "BB".
    table[2 * v] = alphabet[v >> 6];
    table[2 * v + 1] = alphabet[v & 63];
  }
  return table;
}

constexpr auto kStandardPairs = pairTable(kStandard);
constexpr auto kUrlSafePairs = pairTable(kUrlSafe);

}  // namespace

char* base64Write(char* o, std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view sym = symbols(alphabet);
  std::size_t i = 0;
  // Without the unsigned char step a byte of 0x80 or more could be sign-extended and spill ones
  // over its neighbours in the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  const char* pairs = alphabet == Base64Alphabet::Standard ? kStandardPairs.data() : kUrlSafePairs.data();
  // Six bytes (two groups) per step from one eight-byte load, while eight
  // bytes are there to load.
  for (; i + 8 <= bytes.size(); i += 6) {
    std::uint64_t word;
    // Only six of the eight bytes are used; the other two are loaded again later. Sixteen bytes
    // take steps at 0 and 6, and the loop stops at 12, where eight bytes would run past the end.
    std::memcpy(&word, bytes.data() + i, 8);
    word = __builtin_bswap64(word);  // the first byte on top
    const auto first = static_cast<std::uint32_t>(word >> 40);
    const auto second = static_cast<std::uint32_t>(word >> 16) & 0xffffff;
    std::memcpy(o, pairs + 2 * (first >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (first & 4095), 2);
    std::memcpy(o + 4, pairs + 2 * (second >> 12), 2);
    std::memcpy(o + 6, pairs + 2 * (second & 4095), 2);
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 4095), 2);
    o += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one digit and two bits of the next, the rest being zero: "M" gives "TQ==".
    std::uint32_t v = at(i) << 16;
    *o++ = sym[v >> 18 & 63];
    *o++ = sym[v >> 12 & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    *o++ = sym[v >> 18 & 63];
    *o++ = sym[v >> 12 & 63];
    *o++ = sym[v >> 6 & 63];
    *o++ = '=';
  }
  return o;
}

void base64Append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
  // Kept as an offset because resize may move the buffer.
  const std::size_t at_start = out.size();
  out.resize(at_start + base64EncodedSize(bytes.size()));
  base64Write(out.data() + at_start, bytes, alphabet);
}

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string out;
  base64Append(out, bytes, alphabet);
  return out;
}

char* base64DecodeTo(char* o, std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 != 0) return nullptr;
  // Must come before the subtraction of 4 below, which would wrap for an empty text.
  if (text.empty()) return o;
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  auto digit = [&](std::size_t k) { return table[static_cast<unsigned char>(text[k])]; };
  // Every group but the last has no padding. A byte outside the alphabet
  // (0xff in the table; "=" included) has the high bit set.
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const std::uint8_t a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
    if ((a | b | c | d) & 0x80) return nullptr;
    const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
    *o++ = static_cast<char>(v >> 16 & 0xff);
    *o++ = static_cast<char>(v >> 8 & 0xff);
    *o++ = static_cast<char>(v & 0xff);
  }
  std::size_t padding = 0;
  // Only the last two places can count as padding: in "ab=c" and "a===" a "=" is left to be looked
  // up and is refused.
  if (text[last + 3] == '=') padding = text[last + 2] == '=' ? 2 : 1;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint8_t d = 0;
    if (k < 4 - padding) {
      d = digit(last + k);
      if (d == 0xff) return nullptr;  // includes "=" anywhere but the end
    }
    // Padded places shift in zeros, so the first byte is on top whatever the padding: "TQ==" gives
    // 0x4d0000 and one byte.
    v = v << 6 | d;
  }
  *o++ = static_cast<char>(v >> 16 & 0xff);
  if (padding < 2) *o++ = static_cast<char>(v >> 8 & 0xff);
  if (padding < 1) *o++ = static_cast<char>(v & 0xff);
  return o;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet) {
  // Seven characters give room for three bytes only, but the decoder refuses that length before
  // writing.
  std::string out(base64DecodedCapacity(text.size()), '\0');
  char* end = base64DecodeTo(out.data(), text, alphabet);
  if (end == nullptr) return std::nullopt;
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace zk::middleware
