/*
 * Exercises three parsers of request data: URL-encoded forms, media types with their parameters,
 * and multipart forms. They differ in how they treat bad input. The URL-encoded parser drops a bad
 * pair and keeps the rest, the media type parser keeps the type but gives up the parameters, and
 * the multipart parser refuses the whole body when its structure is broken. Both form parsers
 * yield the same ordered list of pairs, in which a name may occur more than once.
 */
#include "http/codec/form.hpp"

#include <gtest/gtest.h>

#include "http/codec/media_type.hpp"
#include "http/codec/multipart.hpp"

namespace zk::http {
namespace {

using Pairs = FormValues;

// Pairs are split before they are decoded, so an escaped "=" or "&" stays data: k%3D=v%26w gives
// the name "k=" and the value "v&w". A name without "=" gets an empty value and an empty name is
// kept, but the empty piece between two "&" yields no pair.
TEST(ParseUrlEncodedForm, Cases) {
  struct Case { const char* text; Pairs pairs; };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"a=%zz&b=2", {{"b", "2"}}},          // a malformed pair is skipped, the rest read
      {"a=1;b=2&c=3", {{"c", "3"}}},        // ";" makes a pair ambiguous
      {"k%3D=v%26w", {{"k=", "v&w"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUrlEncodedForm(c.text), c.pairs) << c.text;
  Pairs pairs = parseUrlEncodedForm("a=1&a=2");
  EXPECT_EQ(firstFormValue(pairs, "a"), "1");
  EXPECT_FALSE(firstFormValue(pairs, "b"));
}

TEST(ParseMediaType, Cases) {
  // Inside the quotes the semicolon does not end the parameter, and the escaped quote loses its
  // backslash.
  auto mt = parseMediaType("Multipart/Form-Data; Boundary=\"a b;c\\\"d\" ; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->param("boundary"), "a b;c\"d");
  EXPECT_EQ(mt->param("charset"), "utf-8");
  EXPECT_TRUE(mt->params_valid);

  // The same parser reads Content-Disposition values, whose type has no slash.
  auto disposition = parseMediaType("form-data; name=\"csrf_token\"; filename=\"\"");
  ASSERT_TRUE(disposition);
  EXPECT_EQ(disposition->type, "form-data");
  EXPECT_EQ(disposition->param("filename"), "");

  // Bad parameters leave the type usable.
  for (const char* bad_params : {"text/plain; charset", "text/plain; a=1; a=2", "text/plain; a=\"open", "text/plain x"}) {
    auto t = parseMediaType(bad_params);
    if (!t) continue;  // "text/plain x" is not a media type at all
    EXPECT_EQ(t->type, "text/plain") << bad_params;
    EXPECT_FALSE(t->params_valid) << bad_params;
    // One bad parameter discards the good ones too: in "a=1; a=2" the repeated name also removes
    // the first a.
    EXPECT_TRUE(t->params.empty()) << bad_params;
  }
  EXPECT_FALSE(parseMediaType("text/plain x"));
  for (const char* bad : {"", "/plain", "text/", "te xt/plain", "\"q\""}) EXPECT_FALSE(parseMediaType(bad)) << bad;
}

// Only form-data parts with a name and no filename become values; the file, the attachment and the
// nameless part are skipped without failing the form. The line break before a delimiter belongs to
// the delimiter, so the first value keeps its inner break but not its last one. Spaces after a
// delimiter are allowed, and text before the first and after the last is ignored.
TEST(ParseMultipartForm, TextFieldsInOrder) {
  const std::string body =
      "preamble line\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "first\r\nvalue\r\n"
      "--B  \r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n"
      "file bytes --B-not-a-delimiter\r\n"
      "--B\r\n"
      "Content-Disposition: attachment; name=\"c\"\r\n\r\n"
      "ignored\r\n"
      "--B\r\n"
      "Content-Disposition: form-data\r\n\r\n"
      "no name\r\n"
      "--B\r\n"
      "content-disposition: form-data; name=\"a\"\r\n\r\n"
      "\r\n"
      "--B--\r\nepilogue";
  auto values = parseMultipartForm(body, "B");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (Pairs{{"a", "first\r\nvalue"}, {"a", ""}}));
}

TEST(ParseMultipartForm, LineFeedsAlone) {
  auto values = parseMultipartForm("--B\nContent-Disposition: form-data; name=\"a\"\n\n1\n--B--\n", "B");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (Pairs{{"a", "1"}}));
  // A closing delimiter alone is a valid form without fields, not a failure.
  EXPECT_EQ(parseMultipartForm("--B--\r\n", "B"), Pairs{});
}

TEST(ParseMultipartForm, RefusesMalformedBodies) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\n1";
  for (const std::string& body : {
           std::string("no delimiter at all"),
           "--B\r\n" + part,                                         // no closing delimiter
           "--B\r\n" + part + "\r\n--Bx",                            // the only delimiter is not one
           std::string("--B\r\nContent-Disposition: form-data"),     // header block never ends
           std::string("--B\r\nno colon here\r\n\r\n1\r\n--B--"),
       }) {
    EXPECT_FALSE(parseMultipartForm(body, "B")) << body;
  }
  EXPECT_FALSE(parseMultipartForm("--\r\n--", ""));
  // These bodies have the shape of the empty form accepted above, so only the length of the
  // boundary decides: 70 bytes pass, 71 do not.
  const std::string long_boundary(71, 'b');
  EXPECT_FALSE(parseMultipartForm("--" + long_boundary + "--\r\n", long_boundary));
  const std::string max_boundary(70, 'b');
  EXPECT_TRUE(parseMultipartForm("--" + max_boundary + "--\r\n", max_boundary));
}

}  // namespace
}  // namespace zk::http
