// Content sniffing of files whose extension tells nothing.
#include "http/codec/content_sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zk::http {
namespace {

// The data is a std::string so that it can hold NUL bytes, but only a literal with the s suffix
// brings them in: "nul\x00"s is four bytes long, while the plain literal would end after "nul".
struct SniffCase {
  std::string data;
  std::string_view type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SniffCase. PrintToString escapes unprintable bytes, and a failure shows at most the first 24
// bytes of the data.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << testing::PrintToString(c.data.substr(0, 24)); }

class SniffContentType : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffContentType, Recognises) { EXPECT_EQ(sniffContentType(GetParam().data), GetParam().type); }

using namespace std::string_literals;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// A hex escape takes in every hex digit that follows it, so some rows split a literal or spell a
// letter as an escape: \x18 stands apart from "ftyp" because f is a digit, and \x61 is the "a" of
// "asm". The size of an MP4 box counts the whole box: 0x18 is 24, for 4 size bytes, 8 of
// "ftypmp42", 4 of version and 8 of brands. White space is passed over before a tag, but not
// before %PDF-.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffContentType,
    testing::Values(
        SniffCase{"<!DOCTYPE html><html>", kHtml}, SniffCase{" \n\t<HtMl>", kHtml},
        SniffCase{"<p>hello", kHtml}, SniffCase{"<!-- c -->", kHtml}, SniffCase{"<body onload=x>", kHtml},
        SniffCase{"<html", kText},         // a tag needs its terminating byte
        SniffCase{"<pre>code</pre>", kText},  // "<p" followed by "r" is no tag
        SniffCase{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"%PDF-1.7\n", "application/pdf"}, SniffCase{"  %PDF-1.7", kText},
        SniffCase{"%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"\xEF\xBB\xBFtext", kText}, SniffCase{"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
        SniffCase{"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
        SniffCase{"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        SniffCase{"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"}, SniffCase{"GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"GIF87a", "image/gif"}, SniffCase{"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"}, SniffCase{"BM\x36\x00"s, "image/bmp"},
        SniffCase{"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
        SniffCase{"PK\x03\x04\x14\x00"s, "application/zip"}, SniffCase{"wOF2\x00\x01"s, "font/woff2"},
        SniffCase{"wOFF\x00\x01"s, "font/woff"}, SniffCase{"\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
        SniffCase{"\x1A\x45\xDF\xA3\x01"s, "video/webm"}, SniffCase{"OggS\x00\x02"s, "application/ogg"},
        SniffCase{"ID3\x03\x00"s, "audio/mpeg"},
        SniffCase{"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41"s, "video/mp4"},
        SniffCase{"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00" "mp41"s, "video/mp4"},
        SniffCase{"\x00\x00\x00\x13" "ftypmp42\x00\x00\x00\x00" "isom"s, kBinary},  // box size not a multiple of 4
        SniffCase{"plain words\r\nand lines\f", kText}, SniffCase{"", kText},
        SniffCase{"text with a \x01 control"s, kBinary}, SniffCase{"nul\x00"s, kBinary},
        SniffCase{"caf\xC3\xA9 \x1B[0m", kText}));

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string data(kSniffLength, 'a');
  // The NUL sits at index kSniffLength, the first byte past the window, so the answer stays text.
  // In the next check it takes the last index inside, kSniffLength - 1, and makes the data binary.
  EXPECT_EQ(sniffContentType(data + '\x00'), kText);
  EXPECT_EQ(sniffContentType(std::string(kSniffLength - 1, 'a') + '\x00'), kBinary);
}

}  // namespace
}  // namespace zk::http
