/*
 * Guesses a media type from the leading bytes of some data by trying tests in a fixed order, the
 * first match deciding. Markup comes first and may follow white space, then document prefixes and
 * byte-order marks, then the signature table, then the MP4 box check. Data that matches none of
 * these is scanned for bytes that text never holds, which settles between binary and plain text.
 * The functions share no state, and the types returned are views of string literals, so they
 * outlive the data.
 */
#include "http/codec/content_sniff.hpp"

#include <array>
#include <cstdint>

namespace zk::http {
namespace {

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A byte that never appears in text ("binary data byte").
bool isBinaryByte(unsigned char c) {
  // The gaps are deliberate: tab, line feed, form feed, carriage return and escape (0x1b) occur in
  // text, and so may any byte from 0x20 up.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

std::string_view skipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// `pattern` at the start of `d`, where mask bytes of 0xFF must match exactly
// and 0x00 match anything.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto m = static_cast<unsigned char>(mask[i]);
    // Only the data is masked, so a pattern must hold 0x00 wherever its mask does. The four length
    // bytes after "RIFF" become 0 here and equal the pattern's zeros whatever the file's size.
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool startsWith(std::string_view d, std::string_view prefix) { return d.substr(0, prefix.size()) == prefix; }

// An HTML tag name (upper case in `tag`) at the start, ignoring letter case,
// followed by a space or ">".
bool htmlTag(std::string_view d, std::string_view tag) {
  // One byte more than the tag is needed for the terminator: "<B" alone does not match, and
  // "<BODY>" is not taken for "<B".
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(static_cast<unsigned char>(d[i])) != static_cast<unsigned char>(tag[i])) return false;
  }
  const char end = d[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",   "<!--"};

// The MP4 signature: an "ftyp" box whose major or a compatible brand is "mp4".
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  // The box size is big-endian: bytes 00 00 00 18 give 24.
  const std::uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the bytes looked at, which keeps the brand loop's reads in
  // range.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the major brand (8 to 11) and four bytes that are not a
  // brand. A box of 24 has two, at 16 and 20.
  for (std::size_t i = 16; i + 3 <= box; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

struct Signature {
  // May contain zero bytes, so the table uses sv literals, which keep the full length; a
  // conversion from a plain literal would stop at the first zero. A mask that is not empty must be
  // as long as its pattern.
  std::string_view pattern;
  std::string_view mask;  // empty: exact match
  std::string_view type;
};

using namespace std::string_view_literals;

// Images, audio/video, fonts and archives, in the order the rules try them.
constexpr std::array<Signature, 27> kSignatures = {{
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"\x00\x00\x00\x00" "ftypavif"sv, "\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/avif"sv},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, ""sv, "application/wasm"sv},
    {"\xFD" "7zXZ\x00"sv, ""sv, "application/x-xz"sv},
}};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  const std::string_view d = data.substr(0, kSniffLength);

  // Markup may follow white space; everything else must start at byte 0.
  const std::string_view text = skipWhitespace(d);
  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";

  // Byte-order marks are tested before the binary scan, since UTF-16 text is full of zero bytes
  // that the scan would report as binary.
  if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const Signature& s : kSignatures) {
    if (s.mask.empty() ? startsWith(d, s.pattern) : masked(d, s.pattern, s.mask)) return s.type;
  }
  // Tried after the table, so a file whose major brand is "avif" stays image/avif even if it lists
  // "mp4" as a compatible brand.
  if (isMp4(d)) return "video/mp4";

  // Empty data has no binary byte and so ends as plain text.
  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zk::http
