// The cache of what the file system answered: freshness, revalidation and
// bounds, on real files with a clock the test moves.
#include "http/files/file_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/process.hpp"

namespace zk::http {
namespace {

using namespace std::chrono_literals;

// The count includes the dot entries and the descriptor that reads the directory itself. Those
// extras are the same on each call, so results are meant to be compared with each other, not taken
// as absolute numbers.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class FileCacheTest : public testing::Test {
 protected:
  // Each call destroys the cache before it and builds an empty one, so a reference from an earlier
  // call must no longer be used. Entries already handed out stay valid through their shared
  // pointers.
  FileCache& cache(FileCacheLimits limits = {}) {
    // The clock reads now_ whenever it is called, so a test moves time just by adding to that
    // member.
    cache_.emplace(limits, [this] { return now_; });
    return *cache_;
  }
  std::string file(const std::string& name, const std::string& content) {
    dir_.write(name, content);
    return dir_.path() + "/" + name;
  }
  std::string contentsOf(const std::shared_ptr<const CachedFile>& e) {
    if (e->contents) return *e->contents;
    std::string buf(e->size, '\0');
    // pread takes its offset from the call and leaves the file position alone, so a shared
    // descriptor can be read from the start again and again.
    EXPECT_EQ(::pread(e->fd, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    return buf;
  }

  // Members are destroyed in reverse order: the cache goes first, then the clock value it reads,
  // and last the directory holding its files.
  test::TempDir dir_;
  std::chrono::steady_clock::time_point now_{1000s};
  std::optional<FileCache> cache_;
};

TEST_F(FileCacheTest, AnEntryIsUsedAsItIsForASecond) {
  auto& c = cache();
  const std::string p = file("app.js", "version 1");
  auto first = c.lookup(p);
  ASSERT_TRUE(first->regular);
  EXPECT_EQ(first->contents, "version 1");
  EXPECT_EQ(first->content_length, "9");
  EXPECT_EQ(first->type, "text/javascript; charset=utf-8");

  // The new text also has another length, 17 bytes instead of 9, so the change shows even if both
  // writes get the same timestamp.
  file("app.js", "version 2, longer");
  now_ += 999ms;
  EXPECT_EQ(c.lookup(p), first);  // not asked again within the second
  // The age is now exactly 1000 ms, which already counts as too old.
  now_ += 1ms;
  auto second = c.lookup(p);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->contents, "version 2, longer");
  EXPECT_EQ(second->content_length, "17");
}

TEST_F(FileCacheTest, RevalidationNoticesEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    int lookup_error;  // after the change
    // Left empty for cases that end without a regular file; the loop then checks that instead of
    // the bytes.
    std::string contents;
  };
  FileCacheLimits limits;
  // With a longer settling time the files written moments ago would be read again at each check,
  // and the unchanged lookup in the loop would fail.
  limits.settle_after = 0s;  // only a real change may make a new entry
  const std::vector<Case> cases = {
      {"renamed over, same size",
       [&](const std::string& p) {
         // Both texts have nine bytes, so the size cannot give the replacement away.
         file("tmp", "NEW-BYTES");
         ASSERT_EQ(std::rename((dir_.path() + "/tmp").c_str(), p.c_str()), 0);
       },
       0, "NEW-BYTES"},
      {"rewritten in place, other size", [&](const std::string& p) { file(p.substr(dir_.path().size() + 1), "longer new bytes"); },
       0, "longer new bytes"},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, ENOENT, ""},
      {"only its time changed",
       [](const std::string& p) {
         struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       0, "OLD-BYTES"},
      {"replaced by a directory", [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       },
       0, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    auto& c = cache(limits);
    // Each case has its own file, so what one does to its path cannot affect the next.
    const std::string p = file("f" + std::to_string(i) + ".txt", "OLD-BYTES");
    auto before = c.lookup(p);
    ASSERT_EQ(before->contents, "OLD-BYTES");
    // Without this step the lookup would return the entry as still fresh and prove nothing about
    // checking it against the file.
    now_ += 1s;
    EXPECT_EQ(c.lookup(p), before);  // unchanged: confirmed, not rebuilt
    k.change(p);
    // The confirmation just above made the entry fresh again, so another full second is needed
    // before the change can be seen.
    now_ += 1s;
    auto after = c.lookup(p);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->lookup_error, k.lookup_error);
    if (!k.contents.empty()) {
      EXPECT_EQ(after->contents, k.contents);
    } else {
      EXPECT_FALSE(after->regular);
    }
  }
  // The name f3 comes from the position of the case that only changes the time, so reordering the
  // table breaks this line.
  EXPECT_EQ(cache(limits).lookup(dir_.path() + "/f3.txt")->last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(FileCacheTest, AMissingFileThatAppearsIsFoundAfterASecond) {
  auto& c = cache();
  const std::string p = dir_.path() + "/later.js";
  auto missing = c.lookup(p);
  EXPECT_EQ(missing->lookup_error, ENOENT);
  EXPECT_EQ(missing->open_error, ENOENT);
  file("later.js", "here now");
  now_ += 500ms;
  EXPECT_EQ(c.lookup(p)->lookup_error, ENOENT);  // the negative answer is kept too, for a second at most
  now_ += 500ms;
  auto found = c.lookup(p);
  EXPECT_EQ(found->lookup_error, 0);
  EXPECT_EQ(found->contents, "here now");
}

TEST_F(FileCacheTest, AJustChangedFileIsReadAgainUntilItSettles) {
  FileCacheLimits limits;
  // Two writes within one timestamp tick can leave size and times equal, so for a recent change
  // those values cannot confirm an entry.
  limits.settle_after = 1h;  // every file of the test counts as just changed
  auto& c = cache(limits);
  const std::string p = file("busy.js", "same");
  auto first = c.lookup(p);
  EXPECT_FALSE(first->settled);
  now_ += 1s;
  auto second = c.lookup(p);
  EXPECT_NE(second, first);  // read again although size and times are as they were
  EXPECT_EQ(second->contents, "same");
}

TEST_F(FileCacheTest, WhatTheResponderNeedsIsReady) {
  auto& c = cache();
  // The extension is unknown, so the type has to come from the first bytes of the content.
  const std::string dated = file("page.zzunknown", "<!doctype html><p>x");
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dated.c_str(), times, 0), 0);
  auto e = c.lookup(dated);
  EXPECT_EQ(e->type, "text/html; charset=utf-8");  // sniffed
  EXPECT_FALSE(e->type_by_extension.has_value());
  EXPECT_EQ(e->last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(e->mtime, 784111777);

  // A modification time of 0 yields no date text, although the date formatter can write the epoch.
  const std::string epoch = file("epoch.css", "b{}");
  struct timespec zero[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, epoch.c_str(), zero, 0), 0);
  EXPECT_EQ(c.lookup(epoch)->last_modified, "");

  dir_.mkdir("sub");
  auto sub = c.lookup(dir_.path() + "/sub");
  EXPECT_TRUE(sub->isDirectory());
  EXPECT_FALSE(sub->regular);
  EXPECT_EQ(sub->fd, -1);

  // A path below a regular file fails with its own error, not the one for a missing name.
  auto under_file = c.lookup(epoch + "/x");
  EXPECT_EQ(under_file->lookup_error, ENOTDIR);

  // A blocking open of a pipe for reading waits for a writer, and there is none here, so a lookup
  // that did so would hang the test.
  const std::string fifo = dir_.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = c.lookup(fifo);
  EXPECT_EQ(pipe->lookup_error, 0);
  EXPECT_FALSE(pipe->regular);
  EXPECT_EQ(pipe->fd, -1);

  const std::size_t held = c.usage().entries;
  // The explicit length keeps the byte after the NUL; a system call would stop at the NUL and look
  // at "/x" instead.
  auto nul = c.lookup(std::string("/x\0y", 4));
  EXPECT_EQ(nul->lookup_error, EINVAL);
  EXPECT_EQ(nul->open_error, ENOENT);
  EXPECT_EQ(c.usage().entries, held);  // never cached
}

TEST_F(FileCacheTest, ManyMissingPathsStayWithinTheEntryLimitAndSpareTheHotOnes) {
  FileCacheLimits limits;
  limits.max_entries = 16;
  auto& c = cache(limits);
  const std::string hot = file("index.html", "<!doctype html>");
  auto index = c.lookup(hot);
  for (int i = 0; i < 10000; ++i) {
    c.lookup(dir_.path() + "/missing-" + std::to_string(i));
    // The clock stands still, so the hot entry stays fresh and a different pointer can only mean
    // that it was dropped and built again. Looking it up after each miss is what keeps it in use.
    EXPECT_EQ(c.lookup(hot), index) << i;
    ASSERT_LE(c.usage().entries, 16u);
  }
}

TEST_F(FileCacheTest, HeldBytesStayWithinTheirBudget) {
  FileCacheLimits limits;
  limits.max_content_bytes = 100;
  limits.max_file_bytes = 60;
  auto& c = cache(limits);
  std::vector<std::shared_ptr<const CachedFile>> kept;
  // Two files of 50 bytes fill the budget of 100. From the third on something has to give way, yet
  // each new entry must still be servable, and the older ones stay alive in kept.
  for (int i = 0; i < 10; ++i) {
    auto e = c.lookup(file("f" + std::to_string(i), std::string(50, static_cast<char>('a' + i))));
    kept.push_back(e);
    c.lookup(e->path);  // in use: not dropped by the next sweep
    EXPECT_LE(c.usage().content_bytes, 100u);
    EXPECT_TRUE(e->servable());
    EXPECT_EQ(contentsOf(e), std::string(50, static_cast<char>('a' + i)));
  }
  // Beyond the size for memory: sent from its descriptor.
  auto big = c.lookup(file("big", std::string(61, 'z')));
  // One byte over the limit of 60 for a single file is enough to keep the content out of memory.
  EXPECT_FALSE(big->contents.has_value());
  EXPECT_GE(big->fd, 0);
  EXPECT_EQ(contentsOf(big), std::string(61, 'z'));
}

TEST_F(FileCacheTest, HeldDescriptorsStayWithinTheirBudgetAndCloseWithTheEntry) {
  const int before = openDescriptors();
  {
    FileCacheLimits limits;
    limits.max_descriptors = 3;
    limits.max_file_bytes = 0;  // nothing in memory
    auto& c = cache(limits);
    std::vector<std::shared_ptr<const CachedFile>> kept;
    for (int i = 0; i < 10; ++i) {
      auto e = c.lookup(file("f" + std::to_string(i), "bytes " + std::to_string(i)));
      c.lookup(e->path);
      kept.push_back(e);
      EXPECT_LE(c.usage().descriptors, 3u);
      EXPECT_TRUE(e->servable());
      EXPECT_EQ(contentsOf(e), "bytes " + std::to_string(i));
    }
    // Three files in use hold every descriptor the cache may keep: one more
    // is cached without one, to be opened by each request itself.
    auto& fresh = cache(limits);
    // The inner lookup creates the entry and the outer one marks it as in use, so that it is not
    // given up for the next file.
    for (int i = 0; i < 3; ++i) fresh.lookup(fresh.lookup(file("hot" + std::to_string(i), "hot"))->path);
    // Missing paths take up entries but no descriptors, so the three hot files should keep theirs.
    for (int i = 0; i < 10; ++i) fresh.lookup(dir_.path() + "/missing" + std::to_string(i));
    auto over = fresh.lookup(file("over", "over budget"));
    EXPECT_TRUE(over->regular);
    EXPECT_FALSE(over->servable());
    EXPECT_EQ(over->fd, -1);
    EXPECT_EQ(fresh.usage().descriptors, 3u);

    // Shows that descriptors really were open, without which the equal counts at the end would
    // mean little.
    EXPECT_GT(openDescriptors(), before);
    cache_.reset();
    // Entries outlive the cache while requests hold them.
    EXPECT_EQ(contentsOf(kept.front()), "bytes 0");
  }
  EXPECT_EQ(openDescriptors(), before);
}

// Threads looking up while files change and entries are replaced and swept:
// every entry handed out is whole (its bytes match its size), and its bytes
// stay readable while held.
TEST(FileCacheThreads, LookupsWhileFilesChange) {
  test::TempDir dir;
  // Atomic because lookups read the clock on the reader threads while the main thread moves it.
  std::atomic<std::int64_t> clock_ns{0};
  FileCacheLimits limits;
  limits.max_entries = 8;
  FileCache cache(limits, [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_ns.load())); });
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    dir.write("f" + std::to_string(i), "x");
    paths.push_back(dir.path() + "/f" + std::to_string(i));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  auto reader = [&](int seed) {
    for (int n = 0; !stop.load(); ++n) {
      // Every fifth lookup asks for a missing path whose number is not used before, such as
      // missing100004 for seed 1 at n = 4. This keeps pushing entries out of a cache limited to 8.
      const std::string& p = n % 5 == 4 ? dir.path() + "/missing" + std::to_string(seed * 100000 + n) : paths[n % 4];
      auto e = cache.lookup(p);
      // A file caught in the middle of a rewrite may be short, but the entry's size must still
      // describe the bytes it holds.
      if (e->regular && e->contents && e->contents->size() != e->size) broken++;
      if (e->regular && e->content_length != std::to_string(e->size)) broken++;
    }
  };
  std::thread a(reader, 1), b(reader, 2);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 1 to 50, so successive versions of a file differ in size.
    dir.write("f" + std::to_string(round % 4), std::string(1 + round % 50, 'a'));
    // A full second per round makes the entries due for a new check while the files are being
    // rewritten.
    clock_ns += 1'000'000'000;
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LE(cache.usage().entries, 8u);
}

}  // namespace
}  // namespace zk::http
