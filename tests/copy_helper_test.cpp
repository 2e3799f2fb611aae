// The move's copy helper, driven directly: a hint brings a listed file's first chunk into
// memory; no hint opens a file once the walk has reached it and settled, so that a lease taken
// on it then (as the move takes one on each source it removes) is never broken; and every copy
// handed over is closed by the time the helper is gone, at once where descriptors are few.
#include "files/copy_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files/copy.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

using qen::CopyHelper;
using qen_test::Bytes;
using qen_test::TempDir;
using qen_test::WriteFile;

constexpr size_t kFileSize = 64 << 10;

// How many of the first `length` bytes of the file `fd` are in memory, in pages.
size_t PagesInMemory(int fd, size_t length) {
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((length + page - 1) / page);
  size_t count = 0;
  if (mincore(map, length, resident.data()) == 0) {
    for (unsigned char r : resident) count += r & 1;
  }
  munmap(map, length);
  return count;
}

// Leaves nothing of the file `fd` in memory (it is written and flushed first).
bool DropFromMemory(int fd) {
  return fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

// A file of a volume with storage (the build tree's), dropped from memory, is brought in by its
// hint: the whole of its first chunk, nothing the walk does itself.
TEST(CopyHelper, BringsAListedFilesFirstChunkIntoMemory) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  WriteFile(t / "s/f", Bytes(kFileSize, 3));
  const int dir = open((t / "s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = open((t / "s/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(DropFromMemory(fd));
  if (PagesInMemory(fd, kFileSize) != 0) GTEST_SKIP() << "the file system keeps its pages";
  const size_t pages = kFileSize / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  {
    CopyHelper helper;
    helper.Listed(1, dir, "f");
    helper.Wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PagesInMemory(fd, kFileSize) < pages && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(pages, PagesInMemory(fd, kFileSize));
  close(fd);
  close(dir);
}

// Each file is listed, reached and settled at once, the thread perhaps opening it just then;
// then a write lease is taken on it, which succeeds only while no one has the file open, and
// which any later open breaks. Every lease must be had, and none broken by the end.
TEST(CopyHelper, NeverOpensAFileTheWalkReachedAndSettled) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  constexpr int kFiles = 300;
  constexpr int kRounds = 6;
  for (int i = 0; i < kFiles; ++i) WriteFile(t / ("s/f" + std::to_string(i)), "x");
  const int dir = open((t / "s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A broken lease tells its holder with SIGIO, which would end the test program.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGIO, &ignore, &old));
  int refused = 0;
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> leased;
    {
      CopyHelper helper;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        const uint64_t number = static_cast<uint64_t>(i) + 1;
        helper.Listed(number, dir, name.c_str());
        helper.Wake();
        helper.Reach(number);
        helper.Settle();
        const int fd = openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
          ++refused;
          close(fd);
          continue;
        }
        leased.push_back(fd);
      }
    }
    for (int fd : leased) {
      if (fcntl(fd, F_GETLEASE) != F_WRLCK) ++broken;
      (void)fcntl(fd, F_SETLEASE, F_UNLCK);
      close(fd);
    }
  }
  sigaction(SIGIO, &old, nullptr);
  close(dir);
  EXPECT_EQ(0, refused) << "a hint had a settled file open";
  EXPECT_EQ(0, broken) << "a hint opened a file after the walk reached it";
}

// Whether `fd` is an open descriptor.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Copies handed over are closed by the helper's thread, and all of them by the time it is gone;
// with few descriptors left to the process (a child's own limit), each at once.
TEST(CopyHelper, ClosesEveryCopyHandedOver) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  constexpr int kCopies = 40;
  for (int i = 0; i < kCopies; ++i) WriteFile(t / ("d/c" + std::to_string(i)), "copy");
  const auto hand_over = [&](bool closed_at_once) {
    std::vector<int> fds;
    {
      CopyHelper helper;
      for (int i = 0; i < kCopies; ++i) {
        const int fd = open((t / ("d/c" + std::to_string(i))).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        fds.push_back(fd);
        helper.Written(qen::UniqueFd(fd));
        if (closed_at_once && IsOpen(fd)) return false;
      }
    }
    for (int fd : fds) {
      if (IsOpen(fd)) return false;
    }
    return true;
  };
  EXPECT_TRUE(hand_over(false));
  // A child, so that the test program keeps its own limit.
  qen_test::RunForked(qen_test::SpareDescriptors(64), [&] { EXPECT_TRUE(hand_over(true)); });
}

}  // namespace
