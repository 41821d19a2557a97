// Media types by extension: mime.types parsing, the built-in table and how
// the two combine.
#include "http/files/mime_types.hpp"

#include <gtest/gtest.h>

namespace zk::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bad input costs only the smallest unit it spoils. A type without exactly one slash, or with
// nothing after it, loses its whole line, while bad/ext loses only itself and leaves .woff2 on the
// same line standing.
TEST(ParseMimeTypes, ReadsTypesWithTheirExtensions) {
  const std::string file =
      "# comment line\n"
      "\n"
      "application/json\t\t\t\tjson\n"
      "application/x-empty\n"
      "text/html\t html htm  # trailing comment\r\n"
      "Image/PNG  PNG\n"
      "not-a-type  foo\n"
      "a/b/c  bar\n"
      "text/  baz\n"
      "font/woff2 .woff2 bad/ext\n"
      "video/mp4 mp4";  // no final line feed
  // Pairs come in file order, one per extension: the html line gives two, without its trailing
  // comment and carriage return. Types and extensions are lowered, a dot is added where it is
  // missing, and application/x-empty adds nothing.
  Pairs want = {{".json", "application/json"},
                {".html", "text/html; charset=utf-8"},
                {".htm", "text/html; charset=utf-8"},
                {".png", "image/png"},
                {".woff2", "font/woff2"},
                {".mp4", "video/mp4"}};
  EXPECT_EQ(parseMimeTypes(file), want);
}

TEST(ParseMimeTypes, SurvivesArbitraryBytes) {
  // The explicit length keeps the leading NUL in the string; without it the input would end there
  // and be empty.
  EXPECT_TRUE(parseMimeTypes(std::string("\0\xff/\x01 \x80", 6)).empty());
  EXPECT_TRUE(parseMimeTypes("").empty());
}

TEST(MediaTypes, BuiltInTableCarriesTheWebTypes) {
  MediaTypes t = MediaTypes::builtIn();
  EXPECT_EQ(t.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.lookup(".svg"), "image/svg+xml");
  EXPECT_EQ(t.lookup(".woff2"), "font/woff2");
  EXPECT_EQ(t.lookup(".wasm"), "application/wasm");
  EXPECT_EQ(t.lookup(".webmanifest"), "application/manifest+json");
  EXPECT_EQ(t.lookup(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup("js"), std::nullopt);  // extensions carry their dot
  EXPECT_EQ(t.lookup(""), std::nullopt);
  EXPECT_EQ(t.lookup(".unknown-ext"), std::nullopt);
}

TEST(MediaTypes, HostFileAddsButNeverOverrides) {
  MediaTypes t = MediaTypes::builtIn();
  // The first type known for an extension stands: .js keeps its built-in type, and of the two
  // lines for .foo the earlier one wins.
  t.extend(parseMimeTypes("application/javascript js\napplication/x-foo foo\napplication/x-bar foo\n"));
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".foo"), "application/x-foo");
}

TEST(MediaTypes, ProcessRegistryIsBuiltInFirst) {
  EXPECT_EQ(typeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension(".ico"), "image/x-icon");
  // Equal addresses show that both calls return the same table, not one built for each call.
  EXPECT_EQ(&mediaTypes(), &mediaTypes());
}

TEST(ExtensionOf, TakesTheLastDotOfTheLastElement) {
  EXPECT_EQ(extensionOf("/srv/app/assets/app.js"), ".js");
  EXPECT_EQ(extensionOf("/srv/app/app.min.js.br"), ".br");
  // The dot in app.d belongs to a directory, so the search must not go back past the last slash.
  EXPECT_EQ(extensionOf("/srv/app.d/README"), "");
  EXPECT_EQ(extensionOf("/srv/app/.hidden"), ".hidden");
  EXPECT_EQ(extensionOf("/srv/app/name."), ".");
  EXPECT_EQ(extensionOf(""), "");
}

}  // namespace
}  // namespace zk::http
