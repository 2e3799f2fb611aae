// Qen_UtilsCopyFile: results, messages and what the destination holds afterwards, chunking,
// cancellation from another thread, sources that change, full and large volumes, and the
// refusal to copy a file onto itself.
#include "utils/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/exfat.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// The chunk buffer's allocation can be made to fail: a calloc of exactly one chunk returns null
// while this is set. (Not under sanitizers, which bring their own allocator.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QEN_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(QEN_TEST_SANITIZED_ALLOCATOR)
#define QEN_TEST_CALLOC_HOOK 1
extern "C" void* __libc_calloc(size_t count, size_t size);
static std::atomic<bool> g_refuse_chunk{false};
extern "C" void* calloc(size_t count, size_t size) {
  if (g_refuse_chunk.load() && count * size == 131072) return nullptr;
  return __libc_calloc(count, size);
}
#endif

namespace {

using qen_test::Exists;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::TempDir;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

constexpr size_t kChunk = 131072;

std::string Pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return s;
}

std::string Prop(const std::string& path) { return "tring to change prop = " + path; }
std::string Interrupted(unsigned long long act, unsigned long long tot) {
  return "Copy interrupted act = " + std::to_string(act) + ", tot = " + std::to_string(tot);
}
std::string SizeZero(const std::string& path) { return "file size 0, " + path; }
std::string Refused(const std::string& src, const std::string& dst) {
  return "Copy refused : src = " + src + " and dst = " + dst + " are the same file";
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// --- the result table, row by row ---------------------------------------------------------

TEST(CopyTable, FlagSetOnEntryDoesNothing) {
  TempDir t;
  WriteFile(t / "s", "data");
  int cancel = 1;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ(Strings{"Copy Cancelled"}, log.Messages());
  EXPECT_FALSE(Exists(t / "d"));
}

TEST(CopyTable, SourceThatDoesNotOpenLeavesDestinationUncreated) {
  TempDir t;
  int cancel = 0;
  const std::string s = t / "missing";
  const std::string d = t / "d";
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile(s.c_str(), d.c_str(), &cancel));
  EXPECT_EQ((Strings{SizeZero(s), "unable to open src = " + s + ", errno = 2", Prop(d)}),
            log.Messages());
  EXPECT_FALSE(Exists(d));
}

TEST(CopyTable, DestinationThatDoesNotOpenLeavesSourceAlone) {
  TempDir t;
  WriteFile(t / "s", "data");
  int cancel = 0;
  const std::string d = t / "no/such/dir/d";
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "s").c_str(), d.c_str(), &cancel));
  EXPECT_EQ((Strings{"unable to open dst = " + d + ", errno = 2", Prop(d)}), log.Messages());
  EXPECT_EQ("data", ReadFile(t / "s"));
}

TEST(CopyTable, CompleteCopyHoldsTheSourceBytes) {
  TempDir t;
  const std::string data = Pattern(3 * kChunk + 17);
  WriteFile(t / "s", data);
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
  EXPECT_EQ(data, ReadFile(t / "d"));
  EXPECT_EQ(data, ReadFile(t / "s"));
}

TEST(CopyTable, EmptySourceCreatesEmptyDestination) {
  TempDir t;
  WriteFile(t / "s", "");
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ((Strings{SizeZero(t / "s"), Prop(t / "d")}), log.Messages());
  EXPECT_TRUE(Exists(t / "d"));
  EXPECT_EQ(0, SizeOf(t / "d"));
}

TEST(CopyTable, NewDestinationGetsMode0777LessUmask) {
  TempDir t;
  WriteFile(t / "s", "x");
  int cancel = 0;
  const mode_t old = umask(027);
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat((t / "d").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
}

TEST(CopyTable, LongerDestinationIsShortenedToTheSource) {
  TempDir t;
  WriteFile(t / "s", "short");
  WriteFile(t / "d", Pattern(2 * kChunk));
  int cancel = 0;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ("short", ReadFile(t / "d"));
}

TEST(CopyTable, EmptySourceEmptiesALongerDestination) {
  TempDir t;
  WriteFile(t / "s", "");
  WriteFile(t / "d", "old content");
  int cancel = 0;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ("", ReadFile(t / "d"));
}

// A FIFO cannot be measured (the seek fails: all bits set) and is read without blocking.
TEST(CopyTable, FifoSourceFailsWithoutHanging) {
  TempDir t;
  ASSERT_EQ(0, mkfifo((t / "p").c_str(), 0644));
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "p").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ((Strings{Prop(t / "d"), Interrupted(0, 18446744073709551615ull)}), log.Messages());
}

TEST(CopyTable, FifoSourceWithAWriterThatSendsNothingFailsWithoutHanging) {
  TempDir t;
  ASSERT_EQ(0, mkfifo((t / "p").c_str(), 0644));
  const int writer = open((t / "p").c_str(), O_RDWR | O_CLOEXEC);  // keeps the FIFO open
  ASSERT_GE(writer, 0);
  int cancel = 0;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "p").c_str(), (t / "d").c_str(), &cancel));
  close(writer);
}

#ifdef QEN_TEST_CALLOC_HOOK
TEST(CopyTable, NoChunkBufferForEmptySourceStillSucceeds) {
  TempDir t;
  WriteFile(t / "s", "");
  WriteFile(t / "d", "stale");
  int cancel = 0;
  LogCapture log;
  g_refuse_chunk = true;
  const int result = Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel);
  g_refuse_chunk = false;
  EXPECT_EQ(0, result);
  EXPECT_EQ((Strings{SizeZero(t / "s"), Prop(t / "d")}), log.Messages());
  EXPECT_EQ("", ReadFile(t / "d"));
}

TEST(CopyTable, NoChunkBufferForNonEmptySourceIsInterrupted) {
  TempDir t;
  WriteFile(t / "s", "12345");
  int cancel = 0;
  LogCapture log;
  g_refuse_chunk = true;
  const int result = Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel);
  g_refuse_chunk = false;
  EXPECT_EQ(-1, result);
  EXPECT_EQ((Strings{Prop(t / "d"), Interrupted(0, 5)}), log.Messages());
  EXPECT_TRUE(Exists(t / "d")) << "created, nothing written";
  EXPECT_EQ("", ReadFile(t / "d"));
}
#endif

// A second thread sets the flag once the first chunk has landed: the copy stops within a chunk,
// removes its destination and fails.
TEST(CopyTable, FlagSetByAnotherThreadRemovesTheDestination) {
  TempDir t;
  const std::string s = t / "s";
  const std::string d = t / "d";
  const off_t size = 256 << 20;
  {
    const int fd = open(s.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
  }
  int cancel = 0;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      struct stat st;
      if (stat(d.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(kChunk)) {
        __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
        return;
      }
    }
  });
  LogCapture log;
  const int result = Qen_UtilsCopyFile(s.c_str(), d.c_str(), &cancel);
  done = true;
  canceller.join();
  EXPECT_EQ(-1, result);
  EXPECT_EQ((Strings{"Copy cancel : rm " + d, "DeleteFile : szFilePath = " + d + " ret = 0",
                     "Copy cancel : Deleting dst file success", Prop(d)}),
            log.Messages());
  EXPECT_FALSE(Exists(d));
  EXPECT_EQ(size, SizeOf(s));
}

// The destination is a FIFO that a reader thread drains: every write of the copy waits for the
// reader, which acts after exactly one chunk. That makes the point at which the copy meets a
// changed flag or a changed source exact.
struct FifoCopy {
  int result = 0;
  std::string received;
};

FifoCopy CopyIntoFifo(const std::string& src, const std::string& fifo, int* cancel,
                      const std::function<void()>& after_first_chunk) {
  FifoCopy out;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the copy's open
    if (fd < 0) return;
    std::string buffer(kChunk, '\0');
    bool acted = false;
    for (;;) {
      const size_t want = acted ? kChunk : kChunk - out.received.size();
      const ssize_t n = read(fd, &buffer[0], want);
      if (n <= 0) break;
      out.received.append(buffer, 0, static_cast<size_t>(n));
      if (!acted && out.received.size() == kChunk) {
        acted = true;
        after_first_chunk();
      }
    }
    close(fd);
  });
  out.result = Qen_UtilsCopyFile(src.c_str(), fifo.c_str(), cancel);
  reader.join();
  return out;
}

TEST(CopyTable, ChunkInProgressIsFinishedBeforeTheCopyStops) {
  TempDir t;
  const std::string data = Pattern(8 * kChunk);
  WriteFile(t / "s", data);
  const std::string d = t / "p";
  ASSERT_EQ(0, mkfifo(d.c_str(), 0644));
  int cancel = 0;
  LogCapture log;
  const FifoCopy copy =
      CopyIntoFifo(t / "s", d, &cancel, [&] { __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE); });
  EXPECT_EQ(-1, copy.result);
  // Whole chunks only, at most the one that was being written when the flag was set.
  ASSERT_GE(copy.received.size(), kChunk);
  EXPECT_LE(copy.received.size(), 2 * kChunk);
  EXPECT_EQ(0u, copy.received.size() % kChunk);
  EXPECT_EQ(data.substr(0, copy.received.size()), copy.received);
  // The FIFO is not emptied (not a regular file) but removed.
  EXPECT_EQ((Strings{"Copy cancel : rm " + d, "DeleteFile : szFilePath = " + d + " ret = -1",
                     "Copy cancel : Deleting dst file success", Prop(d)}),
            log.Messages());
  EXPECT_FALSE(Exists(d));
  EXPECT_EQ(data, ReadFile(t / "s"));
}

TEST(CopyTable, SourceThatGrowsIsCopiedToTheEndTheReadsMeet) {
  TempDir t;
  const std::string data = Pattern(2 * kChunk);
  const std::string more = Pattern(1000, 9);
  WriteFile(t / "s", data);
  ASSERT_EQ(0, mkfifo((t / "p").c_str(), 0644));
  int cancel = 0;
  LogCapture log;
  const FifoCopy copy = CopyIntoFifo(t / "s", t / "p", &cancel, [&] {
    const int fd = open((t / "s").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
    close(fd);
  });
  EXPECT_EQ(0, copy.result);
  EXPECT_EQ(data + more, copy.received);
  EXPECT_EQ(Strings{Prop(t / "p")}, log.Messages());
}

TEST(CopyTable, SourceThatShrinksIsInterrupted) {
  TempDir t;
  const std::string data = Pattern(4 * kChunk);
  WriteFile(t / "s", data);
  ASSERT_EQ(0, mkfifo((t / "p").c_str(), 0644));
  const size_t kept = 300000;  // inside the third chunk, which is read after the cut
  int cancel = 0;
  LogCapture log;
  const FifoCopy copy = CopyIntoFifo(t / "s", t / "p", &cancel, [&] {
    ASSERT_EQ(0, truncate((t / "s").c_str(), static_cast<off_t>(kept)));
  });
  EXPECT_EQ(-1, copy.result);
  EXPECT_EQ(data.substr(0, kept), copy.received);
  EXPECT_EQ((Strings{Prop(t / "p"), Interrupted(kept, 4 * kChunk)}), log.Messages());
}

// --- the same file, by every route --------------------------------------------------------

struct SameFileCase {
  const char* name;
  const char* tree;  // below the scratch folder; the source is always "dir/s"
  const char* dst;   // relative to the scratch folder
};

class CopySameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(CopySameFile, IsRefusedBeforeAnyByteIsWritten) {
  const SameFileCase& c = GetParam();
  TempDir t;
  const std::string data = Pattern(3 * kChunk + 5);
  MakeTree(t.path(), c.tree);
  WriteFile(t / "dir/s", data);
  if (std::string(c.name) == "HardLink") {
    ASSERT_EQ(0, link((t / "dir/s").c_str(), (t / "dir/h").c_str()));
  }
  const std::string s = t / "dir/s";
  const std::string d = t / c.dst;
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile(s.c_str(), d.c_str(), &cancel));
  EXPECT_EQ((Strings{Refused(s, d), Prop(d)}), log.Messages());
  EXPECT_EQ(data, ReadFile(s));
  // The descriptor-relative form refuses alike, also when asked to flush.
  const int dir = open((t / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(-1, qen::CopyFileAt(dir, "s", s.c_str(), d.c_str(), &cancel,
                                qen::CopyOptions{/*sync_destination=*/true}));
  close(dir);
  EXPECT_EQ(data, ReadFile(s));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CopySameFile,
    ::testing::Values(SameFileCase{"SamePath", "dir/\n", "dir/s"},
                      SameFileCase{"DotDot", "dir/\nother/\n", "dir/../other/../dir/s"},
                      SameFileCase{"DoubledSlash", "dir/\n", "dir//s"},
                      SameFileCase{"LinkToSource", "dir/\nl->dir/s\n", "l"},
                      SameFileCase{"LinkedFolder", "dir/\nalias->dir\n", "alias/s"},
                      SameFileCase{"HardLink", "dir/\n", "dir/h"}),
    [](const ::testing::TestParamInfo<SameFileCase>& param) {
      return std::string(param.param.name);
    });

TEST(CopySameFileRefusal, EmptySourceOntoItselfIsRefusedToo) {
  TempDir t;
  WriteFile(t / "s", "");
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "s").c_str(), (t / "s").c_str(), &cancel));
  EXPECT_EQ((Strings{SizeZero(t / "s"), Refused(t / "s", t / "s"), Prop(t / "s")}), log.Messages());
  EXPECT_TRUE(Exists(t / "s"));
}

// On a volume that tells case apart, "a" and "A" are two files and the copy goes ahead.
TEST(CopySameFileRefusal, NamesThatDifferInCaseAreTwoFilesOnACaseSensitiveVolume) {
  TempDir t;
  WriteFile(t / "a", "lower");
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "a").c_str(), (t / "A").c_str(), &cancel));
  EXPECT_EQ("lower", ReadFile(t / "A"));
  WriteFile(t / "A", "upper, and longer");
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "a").c_str(), (t / "A").c_str(), &cancel));
  EXPECT_EQ("lower", ReadFile(t / "A"));
}

TEST(CopySameFileRefusal, CaseVariantOnExfatIsTheSameFile) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::HaveExfat()) GTEST_SKIP() << "needs exfatprogs and exfat-fuse";
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&t] {
    qen_test::ExfatVolume volume(t / "exfat.img", t / "vol");
    ASSERT_TRUE(volume.ok());
    const std::string data = Pattern(2 * kChunk + 3);
    WriteFile(t / "vol/a", data);
    WriteFile(t / "vol/other", "x");
    int cancel = 0;
    {
      LogCapture log;
      EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "vol/a").c_str(), (t / "vol/A").c_str(), &cancel));
      EXPECT_EQ((Strings{Refused(t / "vol/a", t / "vol/A"), Prop(t / "vol/A")}), log.Messages());
      const int dir = open((t / "vol").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(-1, qen::CopyFileAt(dir, "a", (t / "vol/a").c_str(), (t / "vol/A").c_str(), &cancel,
                                    qen::CopyOptions{true}));
      close(dir);
      // A different file under another case is overwritten as on any volume.
      EXPECT_EQ(0, Qen_UtilsCopyFile((t / "vol/a").c_str(), (t / "vol/OTHER").c_str(), &cancel));
    }
    EXPECT_EQ(data, ReadFile(t / "vol/a"));
    EXPECT_EQ(data, ReadFile(t / "vol/other"));
  });
}

// --- volumes that are full or large -------------------------------------------------------

TEST(CopyVolumes, FullVolumeInterruptsTheCopy) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "full").c_str(), 0755));
  const std::string data = Pattern(4 * kChunk);
  WriteFile(t / "s", data);
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "full", "size=64k"));
    const std::string d = t / "full/d";
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "s").c_str(), d.c_str(), &cancel));
    const off_t written = SizeOf(d);
    ASSERT_GT(written, 0);
    ASSERT_LT(written, static_cast<off_t>(data.size()));
    EXPECT_EQ(
        (Strings{Prop(d), Interrupted(static_cast<unsigned long long>(written), data.size())}),
        log.Messages());
    EXPECT_EQ(data.substr(0, static_cast<size_t>(written)), ReadFile(d));
    EXPECT_TRUE(qen_test::Unmount(t / "full"));
  });
}

TEST(CopyVolumes, FileOverFourGibibytesIsCopiedWhole) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "big").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "big", "size=4300m"));
    const std::string s = t / "big/s";
    const std::string d = t / "big/d";
    const off_t size = (off_t{4} << 30) + 4099;
    const int fd = open(s.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, pwrite(fd, "first", 5, 0));
    ASSERT_EQ(4, pwrite(fd, "last", 4, size - 4));
    close(fd);
    // The source is sparse; the copy is not, so the source is measured and read past 32 bits.
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(0, Qen_UtilsCopyFile(s.c_str(), d.c_str(), &cancel));
    EXPECT_EQ(Strings{Prop(d)}, log.Messages());
    EXPECT_EQ(size, SizeOf(d));
    const int in = open(d.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    char head[6] = {};
    char tail[5] = {};
    EXPECT_EQ(5, pread(in, head, 5, 0));
    EXPECT_EQ(4, pread(in, tail, 4, size - 4));
    close(in);
    EXPECT_STREQ("first", head);
    EXPECT_STREQ("last", tail);
    unlink(d.c_str());
    EXPECT_TRUE(qen_test::Unmount(t / "big"));
  });
}

// --- flushing (the move's form) -----------------------------------------------------------

TEST(CopyFlush, FlushedCopyHoldsTheSourceBytes) {
  TempDir t;
  const std::string data = Pattern(kChunk + 9);
  WriteFile(t / "s", data);
  WriteFile(t / "d", Pattern(3 * kChunk));
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, qen::CopyFileAt(AT_FDCWD, (t / "s").c_str(), (t / "s").c_str(), (t / "d").c_str(),
                               &cancel, qen::CopyOptions{true}));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
  EXPECT_EQ(data, ReadFile(t / "d"));
}

// /dev/null cannot be flushed (EINVAL): that counts as done.
TEST(CopyFlush, DestinationThatCannotBeFlushedCountsAsDone) {
  TempDir t;
  WriteFile(t / "s", "abc");
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, qen::CopyFileAt(AT_FDCWD, (t / "s").c_str(), (t / "s").c_str(), "/dev/null", &cancel,
                               qen::CopyOptions{true}));
  EXPECT_EQ(Strings{Prop("/dev/null")}, log.Messages());
}

// The source is taken relative to the directory descriptor, as the move hands it over.
TEST(CopyFlush, SourceIsResolvedRelativeToItsDirectory) {
  TempDir t;
  MakeTree(t.path(), "a/f=from a\nb/f=from b\n");
  const int dir = open((t / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(0, rename((t / "a").c_str(), (t / "moved").c_str()));
  ASSERT_EQ(0, rename((t / "b").c_str(), (t / "a").c_str()));
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, qen::CopyFileAt(dir, "f", (t / "a/f").c_str(), (t / "d").c_str(), &cancel,
                               qen::CopyOptions{}));
  close(dir);
  EXPECT_EQ("from a", ReadFile(t / "d"));
}

// --- chunking ----------------------------------------------------------------------------

class CopySizes : public ::testing::TestWithParam<size_t> {};

TEST_P(CopySizes, CopiesEveryByte) {
  TempDir t;
  const std::string data = Pattern(GetParam(), 3);
  WriteFile(t / "s", data);
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ(data, ReadFile(t / "d"));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
}

INSTANTIATE_TEST_SUITE_P(AroundOneChunk, CopySizes,
                         ::testing::Values(1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                                           5 * kChunk + 4095));

}  // namespace
