/*
 * Sends lines through a pipe to check what LineWriter puts on a descriptor, directly, from many
 * threads, and behind a QueuedWriter. The queue that can hold messages back is then tested alone.
 * In the pipe tests all writing ends before written() closes the write end and collects the
 * output.
 */
#include "pkg/log/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/bounded_queue.hpp"
#include "pkg/log/queued_writer.hpp"

namespace zk::pkg::log {
namespace {

// A pipe the writers write into, read back whole once writing is done.
class Sink : public ::testing::Test {
 protected:
  // Nothing reads while the tests write, so the pipe has to hold all of it. The threaded test
  // writes 1600 lines of at most 314 bytes, about 500 kB: more than the 64 kB a Linux pipe usually
  // holds, but within the 1 MiB asked for here.
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  void TearDown() override {
    // -1 marks an end that was not opened or is already closed, so no descriptor is closed twice.
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  std::string written() {
    ::close(fds_[1]);
    // Closing the write end lets the loop below reach end of file, and the -1 keeps TearDown from
    // closing it again. Nothing can be written after this call.
    fds_[1] = -1;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // getline adds no empty entry for the final newline, so the count equals the number of lines.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(Sink, PrefixMessageAndOneNewline) {
  LineWriter writer("ERROR ", fds_[1]);
  writer.write("first");
  writer.write("ends in newline\n");
  writer.write("");
  // A newline in the message does not replace the writer's own, hence the blank line. An empty
  // message still gives a prefix and a newline.
  EXPECT_EQ(written(), "ERROR first\nERROR ends in newline\n\nERROR \n");
}

TEST_F(Sink, LinesOfManyThreadsStayWhole) {
  LineWriter writer("DEBUG ", fds_[1]);
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) writer.write("t" + std::to_string(t) + " " + filler + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto all = lines(written());
  ASSERT_EQ(all.size(), 8u * 200u);
  // Lines may come in any order. One torn by another thread would lose its prefix or have its
  // filler broken up.
  for (const auto& line : all) {
    ASSERT_EQ(line.rfind("DEBUG t", 0), 0u) << line;
    ASSERT_NE(line.find(" " + filler + " "), std::string::npos) << line;
  }
}

TEST_F(Sink, QueuedWriterWritesEverythingInOrderByTheTimeItStops) {
  LineWriter writer("DEBUG ", fds_[1]);
  {
    // The inner block destroys the queued writer before written() closes the descriptor it writes
    // to.
    QueuedWriter queued(writer, 4);  // smaller than the message count: put waits for room
    for (int i = 0; i < 100; ++i) queued.put("m" + std::to_string(i));
    queued.stop();
    queued.put("after stop");  // written at once, not lost
  }
  auto all = lines(written());
  ASSERT_EQ(all.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], "DEBUG m" + std::to_string(i));
  // Being last shows that stop waits until the 100 queued messages are out before it returns.
  EXPECT_EQ(all.back(), "DEBUG after stop");
}

TEST(BoundedQueue, FifoAndClose) {
  BoundedQueue<std::string> queue(3);
  EXPECT_EQ(queue.capacity(), 3u);
  for (std::string item : {"a", "b", "c"}) ASSERT_TRUE(queue.push(item));
  EXPECT_EQ(queue.size(), 3u);
  std::string late = "d";
  // The pop below makes room whether this thread is already waiting or has yet to push, so the
  // order of the two does not matter.
  std::thread pusher([&] { EXPECT_TRUE(queue.push(late)); });  // waits for room
  EXPECT_EQ(queue.pop(), "a");
  // Joined before close, since a push that came after it would be refused and "d" would not be
  // queued.
  pusher.join();
  queue.close();
  std::string refused = "e";
  EXPECT_FALSE(queue.push(refused));
  // A refused item stays with the caller, who can still use it.
  EXPECT_EQ(refused, "e");
  // Closing stops new items only. Those already queued come out in order, and then pop gives
  // nullopt where it would otherwise wait.
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(), "c");
  EXPECT_EQ(queue.pop(), "d");
  EXPECT_EQ(queue.pop(), std::nullopt);
}

}  // namespace
}  // namespace zk::pkg::log
