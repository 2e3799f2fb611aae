// Qen_UtilsCopyFile: results, messages and what the destination holds afterwards, chunking,
// cancellation from another thread, sources that change, full and large volumes, and the
// refusal to copy a file onto itself.
#include "files/copy.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/kernel_copy_hook.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/sanitizers.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

// The chunk buffer's allocation can be made to fail: the heap refuses a block of exactly its size
// while this is set. (Not under sanitizers, which bring their own allocator.)
#ifndef QEN_TEST_SANITIZED_ALLOCATOR
#define QEN_TEST_ALLOC_HOOK 1
extern "C" void* __libc_malloc(size_t size);
static std::atomic<bool> g_refuse_chunk{false};
// The copy takes its chunk (131,072 bytes) one page larger, to align it.
extern "C" void* malloc(size_t size) {
  if (g_refuse_chunk.load() && size == 131072 + static_cast<size_t>(getpagesize())) return nullptr;
  return __libc_malloc(size);
}
#endif

namespace {

using qen_test::CancelRm;
using qen_test::Emptied;
using qen_test::Exists;
using qen_test::Interrupted;
using qen_test::kCancelDeleted;
using qen_test::kCopyCancelled;
using qen_test::kRemoveFail;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::NotRegular;
using qen_test::Pattern;
using qen_test::Prop;
using qen_test::ReadFile;
using qen_test::Refused;
using qen_test::SizeZero;
using qen_test::TempDir;
using qen_test::UnableToOpen;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

constexpr size_t kChunk = 131072;

// What a row has refused to the copy: its chunk buffer, the copy in the kernel.
[[maybe_unused]] constexpr int kBufferRefused = 1;  // only where the heap can be made to refuse
constexpr int kKernelCopyRefused = 2;

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// --- the result table, one row a case ------------------------------------------------------

// One row, its fields set by name; what a row does not set keeps the default here:
//   CopyRow("Name").Source("data").CancelFlag(1).Returns(-1).Logs(...)
struct CopyRow {
  const char* name;
  std::optional<std::string> src;         // the source's bytes; none: no source
  const char* dst = "d";                  // the destination, relative to the scratch directory
  std::optional<std::string> dst_before;  // what stands at the destination before; none: nothing
  int cancel = 0;                         // the flag as the call finds it
  int refuse = 0;                         // kBufferRefused, kKernelCopyRefused, both or 0
  int result = 0;
  std::function<Strings(const std::string& s, const std::string& d)> log;
  std::optional<std::string> dst_after;  // none: no destination; the source stays as it was

  explicit CopyRow(const char* row_name) : name(row_name) {}
  CopyRow& Source(std::string bytes) {
    src = std::move(bytes);
    return *this;
  }
  CopyRow& Destination(const char* path) {
    dst = path;
    return *this;
  }
  CopyRow& DestinationBefore(std::string bytes) {
    dst_before = std::move(bytes);
    return *this;
  }
  CopyRow& CancelFlag(int flag) {
    cancel = flag;
    return *this;
  }
  CopyRow& Refusing(int what) {
    refuse = what;
    return *this;
  }
  CopyRow& Returns(int value) {
    result = value;
    return *this;
  }
  CopyRow& Logs(std::function<Strings(const std::string& s, const std::string& d)> lines) {
    log = std::move(lines);
    return *this;
  }
  CopyRow& DestinationAfter(std::string bytes) {
    dst_after = std::move(bytes);
    return *this;
  }
};

void PrintTo(const CopyRow& row, std::ostream* os) { *os << row.name; }

class CopyResult : public ::testing::TestWithParam<CopyRow> {};

TEST_P(CopyResult, Is) {
  const CopyRow& row = GetParam();
  TempDir t;
  const std::string s = t / "s";
  const std::string d = t / row.dst;
  if (row.src) WriteFile(s, *row.src);
  if (row.dst_before) WriteFile(d, *row.dst_before);
  int cancel = row.cancel;
  LogCapture log;
#ifdef QEN_TEST_ALLOC_HOOK
  g_refuse_chunk = (row.refuse & kBufferRefused) != 0;
#endif
  if ((row.refuse & kKernelCopyRefused) != 0) qen_test::RefuseKernelCopy(0, EINVAL);
  const int result = Qen_UtilsCopyFile(s.c_str(), d.c_str(), &cancel);
  qen_test::RefuseKernelCopy(-1, 0);
#ifdef QEN_TEST_ALLOC_HOOK
  g_refuse_chunk = false;
#endif
  EXPECT_EQ(row.result, result);
  EXPECT_EQ(row.log(s, d), log.Messages());
  if (row.dst_after) {
    EXPECT_EQ(*row.dst_after, ReadFile(d));
    EXPECT_EQ(static_cast<off_t>(row.dst_after->size()), SizeOf(d));
  } else {
    EXPECT_FALSE(Exists(d));
  }
  if (row.src) {
    EXPECT_EQ(*row.src, ReadFile(s));
  } else {
    EXPECT_FALSE(Exists(s));
  }
}

// A path as the rows' log functions take it.
using Path = const std::string&;

INSTANTIATE_TEST_SUITE_P(
    Rows, CopyResult,
    ::testing::Values(CopyRow("FlagSetOnEntryDoesNothing")
                          .Source("data")
                          .CancelFlag(1)
                          .Returns(-1)
                          .Logs([](Path, Path) { return Strings{kCopyCancelled}; }),
                      CopyRow("SourceThatDoesNotOpenLeavesDestinationUncreated")
                          .Returns(-1)
                          .Logs([](Path s, Path d) {
                            return Strings{SizeZero(s), UnableToOpen("src", s, 2), Prop(d)};
                          }),
                      CopyRow("DestinationThatDoesNotOpenLeavesSourceAlone")
                          .Source("data")
                          .Destination("no/such/dir/d")
                          .Returns(-1)
                          .Logs([](Path, Path d) {
                            return Strings{UnableToOpen("dst", d, 2), Prop(d)};
                          }),
                      CopyRow("CompleteCopyHoldsTheSourceBytes")
                          .Source(Pattern(3 * kChunk + 17))
                          .Logs([](Path, Path d) { return Strings{Prop(d)}; })
                          .DestinationAfter(Pattern(3 * kChunk + 17)),
                      CopyRow("EmptySourceCreatesEmptyDestination")
                          .Source("")
                          .Logs([](Path s, Path d) {
                            return Strings{SizeZero(s), Prop(d)};
                          })
                          .DestinationAfter(""),
                      CopyRow("LongerDestinationIsShortenedToTheSource")
                          .Source("short")
                          .DestinationBefore(Pattern(2 * kChunk))
                          .Logs([](Path, Path d) { return Strings{Prop(d)}; })
                          .DestinationAfter("short"),
                      CopyRow("EmptySourceEmptiesALongerDestination")
                          .Source("")
                          .DestinationBefore("old content")
                          .Logs([](Path s, Path d) {
                            return Strings{SizeZero(s), Prop(d)};
                          })
                          .DestinationAfter("")),
    qen_test::RowName());

#ifdef QEN_TEST_ALLOC_HOOK
// Rows where the chunk buffer's allocation fails: only a copy with bytes to move through the
// process needs it, which the kernel's copy does not.
INSTANTIATE_TEST_SUITE_P(
    NoChunkBuffer, CopyResult,
    ::testing::Values(CopyRow("NoChunkBufferForEmptySourceStillSucceeds")
                          .Source("")
                          .DestinationBefore("stale")
                          .Refusing(kBufferRefused | kKernelCopyRefused)
                          .Logs([](Path s, Path d) {
                            return Strings{SizeZero(s), Prop(d)};
                          })
                          .DestinationAfter(""),
                      CopyRow("NoChunkBufferIsNeededByTheKernelCopy")
                          .Source(Pattern(2 * kChunk + 5))
                          .Refusing(kBufferRefused)
                          .Logs([](Path, Path d) { return Strings{Prop(d)}; })
                          .DestinationAfter(Pattern(2 * kChunk + 5)),
                      // Created, nothing written.
                      CopyRow("NoChunkBufferWhereTheKernelRefusesIsInterrupted")
                          .Source("12345")
                          .Refusing(kBufferRefused | kKernelCopyRefused)
                          .Returns(-1)
                          .Logs([](Path, Path d) {
                            return Strings{Prop(d), Interrupted(0, 5)};
                          })
                          .DestinationAfter("")),
    qen_test::RowName());
#endif

// Where the kernel refuses to copy (a file system that cannot splice; any failure at all), from
// the first chunk or after some, the buffer carries on from there: the destination still holds
// exactly the source's bytes, with the same messages.
struct KernelRefusal {
  int allowed;  // chunks the kernel copies first
  int error;
};

class CopyKernelRefusal : public ::testing::TestWithParam<KernelRefusal> {};

TEST_P(CopyKernelRefusal, BufferCarriesOnWhereTheKernelStopped) {
  TempDir t;
  const std::string bytes = Pattern(4 * kChunk + 77);
  WriteFile(t / "s", bytes);
  int cancel = 0;
  LogCapture log;
  qen_test::RefuseKernelCopy(GetParam().allowed, GetParam().error);
  const int result = Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel);
  qen_test::RefuseKernelCopy(-1, 0);
  EXPECT_EQ(0, result);
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
  EXPECT_EQ(bytes, ReadFile(t / "d"));
}

INSTANTIATE_TEST_SUITE_P(Points, CopyKernelRefusal,
                         ::testing::Values(KernelRefusal{0, EINVAL}, KernelRefusal{0, ENOSYS},
                                           KernelRefusal{1, EINVAL}, KernelRefusal{3, EIO},
                                           KernelRefusal{4, EINVAL}),
                         [](const ::testing::TestParamInfo<KernelRefusal>& row) {
                           return "After" + std::to_string(row.param.allowed) + "Chunks" +
                                  (row.param.error == EINVAL   ? "Einval"
                                   : row.param.error == ENOSYS ? "Enosys"
                                                               : "Eio");
                         });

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

// Only a regular file is read: a FIFO (which never measures) or a device node is refused before
// the destination is made, without blocking on the FIFO.
class CopyNonRegularSource : public ::testing::TestWithParam<const char*> {};

TEST_P(CopyNonRegularSource, IsRefusedBeforeTheDestinationIsMade) {
  TempDir t;
  const std::string kind = GetParam();
  std::string s = t / "p";
  int writer = -1;
  if (kind == "device") {
    s = "/dev/zero";
  } else {
    ASSERT_EQ(0, mkfifo(s.c_str(), 0644));
    if (kind == "fifo with a writer") writer = open(s.c_str(), O_RDWR | O_CLOEXEC);
  }
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile(s.c_str(), (t / "d").c_str(), &cancel));
  if (writer >= 0) close(writer);
  // /dev/zero seeks to 0: it measures as empty.
  Strings expected{NotRegular("src", s), Prop(t / "d")};
  if (kind == "device") expected.insert(expected.begin(), SizeZero(s));
  EXPECT_EQ(expected, log.Messages());
  EXPECT_FALSE(Exists(t / "d"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyNonRegularSource,
                         ::testing::Values("fifo", "fifo with a writer", "device"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           for (char& c : name)
                             c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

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
  EXPECT_EQ((Strings{CancelRm(d), Emptied(d, 0), kCancelDeleted, Prop(d)}), log.Messages());
  EXPECT_FALSE(Exists(d));
  EXPECT_EQ(size, SizeOf(s));
}

// The copy yields after every chunk it wrote whole: the hook acts at the first yield, which makes
// the point at which the copy meets a changed flag or a changed source exact.
int CopyWithActionAfterFirstChunk(const std::string& src, const std::string& dst, int* cancel,
                                  std::function<void()> action) {
  qen_test::RunAtNextYield(&action);
  const int result = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), cancel);
  qen_test::RunAtNextYield(nullptr);
  return result;
}

TEST(CopyTable, ChunkInProgressIsFinishedBeforeTheCopyStops) {
  TempDir t;
  const std::string data = Pattern(8 * kChunk);
  WriteFile(t / "s", data);
  const std::string d = t / "d";
  // A second name keeps what the copy wrote after the clean-up removed `d` (a file with another
  // link is unlinked, not emptied).
  WriteFile(d, "");
  ASSERT_EQ(0, link(d.c_str(), (t / "kept").c_str()));
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, CopyWithActionAfterFirstChunk(
                    t / "s", d, &cancel, [&] { __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE); }));
  EXPECT_EQ(data.substr(0, kChunk), ReadFile(t / "kept"));
  EXPECT_EQ((Strings{CancelRm(d), Emptied(d, -1), kCancelDeleted, Prop(d)}), log.Messages());
  EXPECT_FALSE(Exists(d));
  EXPECT_EQ(data, ReadFile(t / "s"));
}

// The clean-up of a cancelled copy removes the file that the copy opened, in the directory it
// opened it in, and nothing that has since taken that directory's path.
TEST(CopyTable, CancelCleanUpRemovesOnlyItsOwnFileWhenTheFolderWasSwapped) {
  TempDir t;
  const std::string data = Pattern(4 * kChunk);
  WriteFile(t / "s", data);
  ASSERT_EQ(0, mkdir((t / "dir").c_str(), 0755));
  const std::string d = t / "dir/d";
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, CopyWithActionAfterFirstChunk(t / "s", d, &cancel, [&] {
    ASSERT_EQ(0, rename((t / "dir").c_str(), (t / "moved").c_str()));
    ASSERT_EQ(0, mkdir((t / "dir").c_str(), 0755));
    WriteFile(d, "someone else's");
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  }));
  EXPECT_EQ("someone else's", ReadFile(d));
  EXPECT_FALSE(Exists(t / "moved/d"));
  EXPECT_EQ((Strings{CancelRm(d), Emptied(d, 0), kCancelDeleted, Prop(d)}), log.Messages());
  EXPECT_EQ(data, ReadFile(t / "s"));
}

// A file put in place of the copy's output is not the copy's to remove.
TEST(CopyTable, CancelCleanUpLeavesAFileThatReplacedItsOutput) {
  TempDir t;
  WriteFile(t / "s", Pattern(4 * kChunk));
  const std::string d = t / "d";
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, CopyWithActionAfterFirstChunk(t / "s", d, &cancel, [&] {
    WriteFile(t / "other", "someone else's");
    ASSERT_EQ(0, rename((t / "other").c_str(), d.c_str()));
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  }));
  EXPECT_EQ("someone else's", ReadFile(d));
  EXPECT_EQ((Strings{CancelRm(d), Emptied(d, -1), kRemoveFail, kCancelDeleted, Prop(d)}),
            log.Messages());
}

TEST(CopyTable, SourceThatGrowsIsCopiedToTheEndTheReadsMeet) {
  TempDir t;
  const std::string data = Pattern(2 * kChunk);
  const std::string more = Pattern(1000, 9);
  WriteFile(t / "s", data);
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, CopyWithActionAfterFirstChunk(t / "s", t / "d", &cancel, [&] {
              const int fd = open((t / "s").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
              close(fd);
            }));
  EXPECT_EQ(data + more, ReadFile(t / "d"));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
}

TEST(CopyTable, SourceThatShrinksIsInterrupted) {
  TempDir t;
  const std::string data = Pattern(4 * kChunk);
  WriteFile(t / "s", data);
  const size_t kept = 300000;  // inside the third chunk, which is read after the cut
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, CopyWithActionAfterFirstChunk(t / "s", t / "d", &cancel, [&] {
    ASSERT_EQ(0, truncate((t / "s").c_str(), static_cast<off_t>(kept)));
  }));
  EXPECT_EQ(data.substr(0, kept), ReadFile(t / "d"));
  EXPECT_EQ((Strings{Prop(t / "d"), Interrupted(kept, 4 * kChunk)}), log.Messages());
}

// --- the same file, by every route --------------------------------------------------------

struct SameFileCase {
  const char* name;
  const char* tree;  // below the scratch directory; the source is always "dir/s"
  const char* dst;   // relative to the scratch directory
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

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
  EXPECT_EQ(-1, qen::CopyFileAt({dir, "s", s.c_str()}, {AT_FDCWD, d.c_str(), d.c_str()}, &cancel,
                                qen::CopyOptions{qen::CopyFlush::kNow}));
  close(dir);
  EXPECT_EQ(data, ReadFile(s));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CopySameFile,
    ::testing::Values(SameFileCase{"SamePath", "dir/\n", "dir/s"},
                      SameFileCase{"DotDot", "dir/\nother/\n", "dir/../other/../dir/s"},
                      SameFileCase{"DoubledSlash", "dir/\n", "dir//s"},
                      SameFileCase{"LinkedFolder", "dir/\nalias->dir\n", "alias/s"},
                      SameFileCase{"HardLink", "dir/\n", "dir/h"}),
    qen_test::RowName());

// --- what the destination may be -------------------------------------------------------

// A link at the destination is never written through, whatever it points to, and anything but
// a regular file there is refused before a byte is written: a FIFO would hang the copy once its
// pipe filled, /dev/null would swallow the data and count as a complete copy.
struct DestinationCase {
  const char* name;
  const char* tree;  // below the scratch directory, beside the source "s"
  const char* dst;   // relative to the scratch directory
  bool refused_as_link;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class CopyDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(CopyDestination, IsNeverWrittenUnlessARegularFile) {
  const DestinationCase& c = GetParam();
  TempDir t;
  const std::string data = Pattern(2 * kChunk + 1);
  WriteFile(t / "s", data);
  MakeTree(t.path(), c.tree);
  WriteFile(t / "outside", "outside");
  const std::string d = c.dst[0] == '/' ? std::string(c.dst) : t / c.dst;
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "s").c_str(), d.c_str(), &cancel));
  const std::string why = c.refused_as_link ? UnableToOpen("dst", d, 40) : NotRegular("dst", d);
  EXPECT_EQ((Strings{why, Prop(d)}), log.Messages());
  EXPECT_EQ(data, ReadFile(t / "s"));
  EXPECT_EQ("outside", ReadFile(t / "outside"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CopyDestination,
    ::testing::Values(DestinationCase{"LinkToSource", "l->s\n", "l", true},
                      DestinationCase{"LinkToOutsideFile", "l->outside\n", "l", true},
                      DestinationCase{"DanglingLink", "l->missing\n", "l", true},
                      DestinationCase{"LinkToDevNull", "l->/dev/null\n", "l", true},
                      DestinationCase{"LinkInSubfolder", "sub/\nsub/l->../outside\n", "sub/l",
                                      true},
                      DestinationCase{"Fifo", "p|\n", "p", false},
                      DestinationCase{"DevNull", "", "/dev/null", false}),
    qen_test::RowName());

// The directories above the last component are the caller's path: a link there is followed.
TEST(CopyDestinationFolder, LinkedFolderAboveTheLastComponentIsFollowed) {
  TempDir t;
  MakeTree(t.path(), "real/\nalias->real\ns=data\n");
  int cancel = 0;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "alias/d").c_str(), &cancel));
  EXPECT_EQ("data", ReadFile(t / "real/d"));
}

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
  QEN_REQUIRE_EXFAT();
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
      EXPECT_EQ(
          -1, qen::CopyFileAt({dir, "a", (t / "vol/a").c_str()}, {dir, "A", (t / "vol/A").c_str()},
                              &cancel, qen::CopyOptions{qen::CopyFlush::kNow}));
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
  EXPECT_EQ(0, qen::CopyFileAt({AT_FDCWD, (t / "s").c_str(), (t / "s").c_str()},
                               {AT_FDCWD, (t / "d").c_str(), (t / "d").c_str()}, &cancel,
                               qen::CopyOptions{qen::CopyFlush::kNow}));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
  EXPECT_EQ(data, ReadFile(t / "d"));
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
  EXPECT_EQ(0, qen::CopyFileAt({dir, "f", (t / "a/f").c_str()},
                               {AT_FDCWD, (t / "d").c_str(), (t / "d").c_str()}, &cancel,
                               qen::CopyOptions{}));
  close(dir);
  EXPECT_EQ("from a", ReadFile(t / "d"));
}

// --- chunking ----------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  size_t size;  // of the source
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

class CopySizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CopySizes, CopiesEveryByte) {
  TempDir t;
  const std::string data = Pattern(GetParam().size, 3);
  WriteFile(t / "s", data);
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  EXPECT_EQ(data, ReadFile(t / "d"));
  EXPECT_EQ(Strings{Prop(t / "d")}, log.Messages());
}

INSTANTIATE_TEST_SUITE_P(
    AroundOneChunk, CopySizes,
    ::testing::Values(SizeCase{"OneByte", 1}, SizeCase{"AChunkLessOneByte", kChunk - 1},
                      SizeCase{"OneChunk", kChunk}, SizeCase{"AChunkAndOneByte", kChunk + 1},
                      SizeCase{"TwoChunks", 2 * kChunk},
                      SizeCase{"FiveChunksAndAPageLessOneByte", 5 * kChunk + 4095}),
    qen_test::RowName());

}  // namespace

namespace {

// A directory whose path has `length` characters, made below `root` in components of up to 200.
std::string FolderOfLength(const std::string& root, size_t length) {
  std::string path = root;
  while (path.size() < length) {
    const size_t rest = length - path.size() - 1;
    // Never leave a remainder too short for a component of its own.
    const size_t component = rest > 200 ? (rest - 200 < 2 ? 150 : 200) : rest;
    path += "/" + std::string(component, 'p');
    EXPECT_EQ(0, mkdir(path.c_str(), 0755)) << path.size();
  }
  return path;
}

// A path of 4,096 characters is one the platform refuses (ENAMETOOLONG), however its directory is
// reached: the copy fails on it at either end, as every other call does.
struct LimitCase {
  const char* name;
  bool long_destination;  // else the source is the long path
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class CopyPathLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CopyPathLimit, PathOf4096CharactersIsRefused) {
  TempDir t;
  const std::string folder = FolderOfLength(t.path(), QEN_PATH_MAX - 2);
  const std::string long_path = folder + "/f";
  ASSERT_EQ(static_cast<size_t>(QEN_PATH_MAX), long_path.size());
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string short_path = t / "short";
  if (GetParam().long_destination) {
    WriteFile(short_path, "data");
  } else {
    const int fd = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, write(fd, "data", 4));
    close(fd);
  }
  const std::string& src = GetParam().long_destination ? short_path : long_path;
  const std::string& dst = GetParam().long_destination ? long_path : short_path;
  int cancel = 0;
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel));
  const Strings lines = log.Messages();
  const std::string expected = GetParam().long_destination ? UnableToOpen("dst", dst, ENAMETOOLONG)
                                                           : UnableToOpen("src", src, ENAMETOOLONG);
  // The log cuts a line this long at its buffer's end: the line logged is a start of it.
  EXPECT_TRUE(qen_test::HasLineOrItsStart(lines, expected, 100));
  struct stat st;
  if (GetParam().long_destination) {
    EXPECT_NE(0, fstatat(dir, "f", &st, AT_SYMLINK_NOFOLLOW)) << "the copy made the long path";
  } else {
    EXPECT_FALSE(Exists(short_path));
  }
  close(dir);
}

INSTANTIATE_TEST_SUITE_P(Ends, CopyPathLimit,
                         ::testing::Values(LimitCase{"Destination", true},
                                           LimitCase{"Source", false}),
                         qen_test::RowName());

}  // namespace
