/*
 * Checks how a program learns its own arguments and how a bare program name is resolved to a path.
 * LookPath builds a small directory tree and passes its directories as the search list, so PATH of
 * the test run plays no part in the results.
 */
#include "pkg/priv/executable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

TEST(ProcessArguments, NameFirstThenTheArguments) {
  auto args = processArguments();
  ASSERT_FALSE(args.error) << args.error->message();
  ASSERT_FALSE(args.value.empty());
  EXPECT_NE(args.value.front().find("pkg_tests"), std::string::npos) << args.value.front();
}

class LookPath : public ::testing::Test {
 protected:
  // tool exists in two directories, so the result shows which one was searched first. plain lacks
  // the execute bit, and dir has it but is a directory; neither may be found.
  void SetUp() override {
    dir_.write("bin/tool", "#!/bin/sh\n");
    dir_.write("bin/plain", "not executable");
    dir_.write("other/tool", "#!/bin/sh\n");
    dir_.mkdir("bin/dir");
    ASSERT_EQ(::chmod((dir_.path() + "/bin/tool").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_.path() + "/other/tool").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_.path() + "/bin/dir").c_str(), 0755), 0);
  }
  std::string at(const char* relative) const { return dir_.path() + "/" + relative; }
  zk::test::TempDir dir_;
};

TEST_F(LookPath, SearchesTheDirectoriesInOrder) {
  auto found = lookPath("tool", at("bin") + ":" + at("other"));
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.value, at("bin/tool"));
  // A missing directory is passed over, and a trailing slash must not end up doubled in the
  // result.
  auto second = lookPath("tool", at("nothing") + ":" + at("other") + "/");
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.value, at("other/tool"));
}

TEST_F(LookPath, NamesWithASlashAreTakenAsTheyAre) {
  for (const char* name : {"./prog", "bin/prog", "/usr/sbin/prog"}) {
    // The empty search list and the missing files show that such a name is returned without a
    // search or an existence check.
    auto found = lookPath(name, "");
    ASSERT_FALSE(found.error);
    EXPECT_EQ(found.value, name);
  }
}

TEST_F(LookPath, NotFound) {
  for (const char* name : {"plain", "dir", "absent"}) {
    auto found = lookPath(name, at("bin"));
    ASSERT_TRUE(found.error) << name;
    EXPECT_EQ(found.error->message(), std::string("start ") + name + ": executable file not found in PATH");
  }
}

TEST_F(LookPath, RelativeDirectoriesAreNeverSearched) {
  // "", "." and "bin" would all lead to the tool from the current directory.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto found = lookPath("tool", ":.:bin");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);
  EXPECT_TRUE(found.error);
}

}  // namespace
}  // namespace zk::pkg::priv
