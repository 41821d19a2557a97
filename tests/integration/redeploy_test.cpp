// A new deployment of the web application, made while the server runs, is
// what the server answers with a second later: the server may keep what it
// learnt about the files for at most that long.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "running_server.hpp"

namespace zk::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kIndexTitle = "<title>index</title>";

struct Expected {
  const char* target;
  const char* accept_encoding;  // nullptr: none
  int status;
  std::string body;             // empty: the index file
  const char* content_encoding;  // nullptr: none
};

void expectAnswer(RunningServer& server, const Expected& e, const char* when) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (e.accept_encoding != nullptr) headers.emplace_back("Accept-Encoding", e.accept_encoding);
  auto r = server.get(e.target, headers);
  SCOPED_TRACE(std::string(when) + " " + e.target);
  EXPECT_EQ(r.status, e.status);
  if (e.body.empty()) {
    EXPECT_THAT(r.body, HasSubstr(kIndexTitle));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  } else {
    EXPECT_EQ(r.body, e.body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(e.body.size()));
  }
  if (e.content_encoding != nullptr) {
    EXPECT_EQ(r.header("Content-Encoding"), e.content_encoding);
  } else {
    EXPECT_FALSE(r.header("Content-Encoding").has_value());
  }
}

TEST(Redeploy, ChangedFilesAreServedWithinASecond) {
  StaticDir dir;
  const std::string root = dir.path() + "/";
  dir.write("assets/renamed.js", "old bundle;");
  dir.write("assets/rewritten.css", "body{color:red}");
  dir.write("assets/removed.js", "soon gone");
  dir.write("assets/compressed.js", "plain");
  dir.write("assets/compressed.js.br", "OLD-BR");
  dir.write("assets/big.bin", std::string(200 * 1024, 'a'));  // beyond what is held in memory
  RunningServer server({"-no-tls", "-csrf=false", "-app-static-path", dir.path()});

  // What the old deployment answers, each asked twice so that it is surely
  // held by the server.
  const std::vector<Expected> before = {
      {"/", nullptr, 200, "", nullptr},
      {"/assets/renamed.js", nullptr, 200, "old bundle;", nullptr},
      {"/assets/rewritten.css", nullptr, 200, "body{color:red}", nullptr},
      {"/assets/added.js", nullptr, 200, "", nullptr},  // not there yet: the index file
      {"/assets/removed.js", nullptr, 200, "soon gone", nullptr},
      {"/assets/compressed.js", "br", 200, "OLD-BR", "br"},
      {"/assets/compressed.js", "gzip", 200, "plain", nullptr},
      {"/assets/big.bin", nullptr, 200, std::string(200 * 1024, 'a'), nullptr},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Expected& e : before) expectAnswer(server, e, "before");
  }

  // The new deployment: replaced by rename, rewritten in place with another
  // size, added, removed, a variant replaced and one added.
  dir.write("assets/renamed.js.new", "new bundle;");  // the same size
  ASSERT_EQ(std::rename((root + "assets/renamed.js.new").c_str(), (root + "assets/renamed.js").c_str()), 0);
  dir.write("index.html", "<!doctype html><title>index</title><p>version 2</p>\n");
  dir.write("assets/rewritten.css", "body{color:blue;margin:0}");
  dir.write("assets/added.js", "added later");
  ASSERT_EQ(::unlink((root + "assets/removed.js").c_str()), 0);
  dir.write("assets/compressed.js.br", "NEW-BROTLI");
  dir.write("assets/compressed.js.gz", "NEW-GZIP");
  dir.write("assets/big.bin.new", std::string(150 * 1024, 'b'));
  ASSERT_EQ(std::rename((root + "assets/big.bin.new").c_str(), (root + "assets/big.bin").c_str()), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  auto index = server.get("/");
  EXPECT_THAT(index.body, HasSubstr("version 2"));
  auto route = server.get("/settings/users");
  EXPECT_THAT(route.body, HasSubstr("version 2"));
  const std::vector<Expected> after = {
      {"/assets/renamed.js", nullptr, 200, "new bundle;", nullptr},
      {"/assets/rewritten.css", nullptr, 200, "body{color:blue;margin:0}", nullptr},
      {"/assets/added.js", nullptr, 200, "added later", nullptr},
      {"/assets/removed.js", nullptr, 200, "", nullptr},  // gone: the index file
      {"/assets/compressed.js", "br", 200, "NEW-BROTLI", "br"},
      {"/assets/compressed.js", "gzip", 200, "NEW-GZIP", "gzip"},
      {"/assets/big.bin", nullptr, 200, std::string(150 * 1024, 'b'), nullptr},
  };
  for (const Expected& e : after) expectAnswer(server, e, "after");
  EXPECT_EQ(server.get("/assets/added.js").header("Cache-Control"), "public, max-age=604800");
}

}  // namespace
}  // namespace zk::test
