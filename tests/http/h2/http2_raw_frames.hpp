#pragma once
// HTTP/2 frames written byte by byte, for tests that send what no well-behaved
// client library would (floods, endless header blocks, HPACK bombs), and a
// reader of what the server sends back until it closes the connection.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "http/tls/tls_test_credentials.hpp"

namespace zk::http::test {

inline const std::string kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HTTP/2 frame as sent on the wire.
inline std::string h2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}

inline std::string h2Word(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

// An HPACK integer with an N-bit prefix after the `first` bits.
inline void hpackInteger(std::string& out, int prefix_bits, std::uint8_t first, std::size_t value) {
  const std::size_t max = (1u << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  for (value -= max; value >= 128; value >>= 7) out += static_cast<char>((value & 127) | 128);
  out += static_cast<char>(value);
}

// The header block of "GET / HTTP/2" for localhost, from the static table.
inline std::string hpackGet() {
  std::string block = "\x82\x87\x84";  // :method GET, :scheme https, :path /
  block += '\x01';                     // :authority, not indexed
  hpackInteger(block, 7, 0, 9);
  return block + "localhost";
}

// A field literal that is not indexed.
inline std::string hpackLiteral(const std::string& name, const std::string& value) {
  std::string out(1, '\0');
  hpackInteger(out, 7, 0, name.size());
  out += name;
  hpackInteger(out, 7, 0, value.size());
  return out + value;
}

// What the server sent until it closed the connection.
struct ServerFrames {
  std::map<int, int> count;                     // by frame type
  std::map<std::int32_t, std::uint32_t> resets;  // RST_STREAM error code by stream
  std::optional<std::uint32_t> goaway;          // the GOAWAY error code
};

// Reads the server's frames until the connection ends (or 10 s of silence).
inline ServerFrames readUntilClosed(TlsClient& tls) {
  ServerFrames seen;
  std::string in;
  auto word = [&in](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
    return v;
  };
  for (std::string part = tls.readSome(); !part.empty(); part = tls.readSome()) {
    in += part;
    while (in.size() >= 9) {
      std::size_t length = (static_cast<std::uint8_t>(in[0]) << 16) | (static_cast<std::uint8_t>(in[1]) << 8) |
                           static_cast<std::uint8_t>(in[2]);
      if (in.size() < 9 + length) break;
      int type = static_cast<std::uint8_t>(in[3]);
      ++seen.count[type];
      if (type == NGHTTP2_GOAWAY && length >= 8) seen.goaway = word(13);
      if (type == NGHTTP2_RST_STREAM && length == 4) seen.resets[static_cast<std::int32_t>(word(5) & 0x7fffffff)] = word(9);
      in.erase(0, 9 + length);
    }
  }
  return seen;
}

}  // namespace zk::http::test
