/*
 * Draws random bytes in many patterns and looks for repeats, which would show that bytes kept in a
 * block were handed out twice. The patterns are those where a per-thread block could go wrong:
 * draws that cross a refill, several threads at once, sizes next to the block size, and a fork
 * that copies the parent's memory.
 */
#include "middleware/random_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "middleware/crypto.hpp"

namespace zk::middleware {
namespace {

using Token = std::array<unsigned char, 32>;

// fillSecureRandom gives a value that tests false on success. EXPECT is used because the ASSERT
// macros cannot stand in a function that returns a value.
Token draw() {
  Token t{};
  EXPECT_FALSE(fillSecureRandom(t));
  return t;
}

TEST(SecureRandom, DrawsNeverRepeatAcrossRefills) {
  // Four blocks' worth of 32-byte draws, with draws of other sizes in
  // between so that draws straddle the refills.
  std::set<Token> seen;
  std::vector<unsigned char> odd(kRandomBlockSize);
  for (std::size_t i = 0; i < 4 * kRandomBlockSize / 32; ++i) {
    EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i << " repeated";
    if (i % 37 == 0) {
      // Sizes run from 1 up to at most kRandomBlockSize, so first() stays inside the buffer. At i
      // = 37 it takes 38 bytes, which moves later draws off the multiples of 32.
      ASSERT_FALSE(fillSecureRandom(std::span(odd).first(1 + i % kRandomBlockSize)));
    }
  }
}

TEST(SecureRandom, TokensDifferAcrossThreads) {
  std::mutex mutex;
  std::set<Token> seen;
  std::size_t drawn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Token> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(draw());
      // The lock is taken once, after the 500 draws, so that the threads really draw at the same
      // time.
      std::lock_guard lock(mutex);
      drawn += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  // The set keeps one of each token, so a token seen twice leaves it smaller than the 2000 drawn.
  EXPECT_EQ(seen.size(), drawn);
}

TEST(SecureRandom, SizesAroundTheBlock) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kRandomBlockSize - 1, kRandomBlockSize,
                           kRandomBlockSize + 1, 3 * kRandomBlockSize}) {
    auto a = secureRandomBytes(size);
    auto b = secureRandomBytes(size);
    ASSERT_TRUE(a && b) << size;
    EXPECT_EQ(a->size(), size);
    // Short draws can agree by chance: two single bytes do so once in 256 times, and two empty
    // ones always.
    if (size >= 16) {
      EXPECT_NE(*a, *b) << size;
    }
  }
}

TEST(SecureRandom, AForkedChildDoesNotReuseTheParentsBlock) {
  draw();  // this thread now holds a block, nearly full
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Token t{};
    const bool ok = !fillSecureRandom(t);
    const bool written = ok && write(pipe_fds[1], t.data(), t.size()) == static_cast<ssize_t>(t.size());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The result goes back
    // as the exit status, not through a gtest check in the child.
    _exit(written ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 if the child ends without writing, and does
  // not hang.
  close(pipe_fds[1]);
  Token from_child{};
  const ssize_t got = read(pipe_fds[0], from_child.data(), from_child.size());
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(from_child.size()));
  // The parent draws only now, so both processes took their next bytes from the same starting
  // state.
  EXPECT_NE(draw(), from_child) << "parent and child drew the same bytes";
}

}  // namespace
}  // namespace zk::middleware
