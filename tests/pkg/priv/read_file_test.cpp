/*
 * Checks that ReadFile takes its content either from a path or from a descriptor that is already
 * open, depending on an environment marker. The fixture gives the two sources different content,
 * so the result tells which one was read. It also clears the marker, and a test that wants
 * descriptor mode sets it for its own scope. The failure tests fix the message texts, which name
 * the path in both modes, and the error codes behind them.
 */
#include "pkg/priv/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/priv/marker.hpp"
#include "pkg/test_support.hpp"
#include "support/process.hpp"

namespace zk::pkg::priv {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("by-path.pem", "content by path");
    dir_.write("by-fd.pem", "content by descriptor");
    dir_.write("empty", "");
    fd_ = ::open((dir_.path() + "/by-fd.pem").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  std::string path(const char* name) const { return dir_.path() + "/" + name; }

  zk::test::TempDir dir_;
  // Unset for the length of a test, so that a marker in the environment of the test run can't
  // switch the mode.
  test::ScopedEnv no_marker_{kFdReadMarker, std::nullopt};  // tests set it where they need it
  int fd_ = -1;
};

TEST_F(ReadFileTest, MarkerValuesOtherThanTrueReadByPath) {
  // The value is compared exactly: another case, "1" or a trailing blank all mean reading by path.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                           std::optional<std::string>{"True"}, std::optional<std::string>{"TRUE"},
                                           std::optional<std::string>{"1"}, std::optional<std::string>{"true "}}) {
    test::ScopedEnv marker(kFdReadMarker, value);
    auto content = ReadFile(path("by-path.pem"), fd_);
    ASSERT_FALSE(content.error) << value.value_or("(unset)");
    EXPECT_EQ(content.value, "content by path") << value.value_or("(unset)");
  }
  EXPECT_TRUE(test::isOpen(fd_));  // untouched in path mode
}

TEST_F(ReadFileTest, MarkerTrueReadsTheDescriptorWhateverThePath) {
  test::ScopedEnv marker(kFdReadMarker, "true");
  for (const std::string& p : {path("by-path.pem"), std::string("/nonexistent/cert.pem"), std::string()}) {
    // Reading moves the offset to the end of the file. Without going back to the start, the second
    // round would get empty content.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    auto content = ReadFile(p, fd_);
    ASSERT_FALSE(content.error) << p;
    EXPECT_EQ(content.value, "content by descriptor") << p;
  }
}

TEST_F(ReadFileTest, DescriptorIsReadFromItsCurrentPosition) {
  test::ScopedEnv marker(kFdReadMarker, "true");
  // "content " is 8 bytes long, so what remains from there is "by descriptor".
  ASSERT_EQ(::lseek(fd_, 8, SEEK_SET), 8);
  auto content = ReadFile("cert", fd_);
  ASSERT_FALSE(content.error);
  EXPECT_EQ(content.value, "by descriptor");
}

TEST_F(ReadFileTest, EmptyFileInBothModes) {
  // The marker is unset here, so the 3 is not read from.
  auto by_path = ReadFile(path("empty"), 3);
  ASSERT_FALSE(by_path.error);
  EXPECT_EQ(by_path.value, "");

  int fd = ::open(path("empty").c_str(), O_RDONLY | O_CLOEXEC);
  // Set only after the read by path above, which it would have turned into a read of descriptor 3.
  test::ScopedEnv marker(kFdReadMarker, "true");
  auto by_fd = ReadFile("/nonexistent", fd);
  ::close(fd);
  ASSERT_FALSE(by_fd.error);
  EXPECT_EQ(by_fd.value, "");
}

TEST_F(ReadFileTest, DescriptorThatIsNotOpen) {
  test::ScopedEnv marker(kFdReadMarker, "true");
  // Duplicating and closing at once gives a number that is known not to be open at this point.
  int closed = ::dup(fd_);
  ::close(closed);
  auto content = ReadFile("/etc/ui/server.key", closed);
  ASSERT_TRUE(content.error);
  // The path is just a label here, as nothing is opened by it. The outer message adds the path and
  // descriptor to the read error, which stays available as the cause.
  EXPECT_EQ(content.error->message(), "read error: file name=/etc/ui/server.key, file descriptor=" +
                                          std::to_string(closed) +
                                          ", error=read /etc/ui/server.key: Bad file descriptor");
  EXPECT_TRUE(content.error->is(std::errc::bad_file_descriptor));
  ASSERT_NE(content.error->cause(), nullptr);
  EXPECT_EQ(content.error->cause()->message(), "read /etc/ui/server.key: Bad file descriptor");
}

TEST_F(ReadFileTest, PathThatCannotBeOpened) {
  const std::string missing = path("missing.pem");
  auto content = ReadFile(missing, 3);
  ASSERT_TRUE(content.error);
  EXPECT_EQ(content.error->message(),
            "could not open file " + missing + ": open " + missing + ": No such file or directory");
  // The system error code can still be tested through the added text, so callers need not compare
  // messages.
  EXPECT_TRUE(content.error->is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(content.value, "");
}

TEST_F(ReadFileTest, PathThatIsNotReadableByThisProcess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Mode 0 shuts out the owner too, but not root, hence the skip above.
  ASSERT_EQ(::chmod(path("by-path.pem").c_str(), 0), 0);
  auto content = ReadFile(path("by-path.pem"), 3);
  ASSERT_TRUE(content.error);
  EXPECT_EQ(content.error->message(), "could not open file " + path("by-path.pem") + ": open " +
                                          path("by-path.pem") + ": Permission denied");
  EXPECT_TRUE(content.error->is(std::errc::permission_denied));
}

TEST_F(ReadFileTest, ReadFailureNamesPathAndTheGivenDescriptorNumber) {
  // A directory opens but cannot be read; the number shows up although the path was used.
  auto content = ReadFile(dir_.path(), 4);
  ASSERT_TRUE(content.error);
  EXPECT_EQ(content.error->message(), "read error: file name=" + dir_.path() +
                                          ", file descriptor=4, error=read " + dir_.path() + ": Is a directory");
  EXPECT_TRUE(content.error->is(std::errc::is_a_directory));
}

}  // namespace
}  // namespace zk::pkg::priv
