// recursiveMove puts each copy on storage before its source goes: a copy whose flush fails keeps
// its source, and a copy into a file of another volume is flushed on its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/power_cut_fs.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::Exists;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::TempDir;
using qen_test::Unflushed;
using qen_test::WithPrefix;
using qen_test::WriteFile;

// --- each copy flushed before its source goes -------------------------------------------------

// An ext4 volume whose storage runs out below it (its image is sparse, on a tmpfs too small for
// it): writes land in the page cache and succeed, and only the flush finds that the data never
// reached storage. A move removing the source right after the copy returned would leave the
// file nowhere once the cache is dropped; here the flush fails the copy and the source stays.
TEST(MoveFlush, CopyThatCannotReachStorageKeepsTheSource) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "backing").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  const std::string big = Bytes(24 << 20, 7);
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  WriteFile(t / "s/big.bin", big);
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "backing", "size=6m"));
    ASSERT_EQ(0, qen_test::Shell("truncate -s 64M '" + t / "backing/img" + "'"));
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "backing/img", 64));
    ASSERT_TRUE(qen_test::MountImage(t / "backing/img", t / "vol", "ext4"));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "vol/d").c_str());
    EXPECT_EQ(big, ReadFile(t / "s/big.bin"));
    EXPECT_TRUE(qen_test::LacksLineStartingWith(log.Messages(), qen_test::kDeleteFilePrefix));
    // The copy's own flush finds the storage full; that line names the copy whose source stays.
    const std::vector<std::string> lines = log.Messages();
    EXPECT_TRUE(qen_test::HasLineOnce(lines, Unflushed(t / "vol/d/big.bin", ENOSPC)));
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
    EXPECT_TRUE(qen_test::Unmount(t / "backing"));
  });
}

// On ext4 a batch flushes its volume once instead of each copy. A file of another volume mounted
// over a destination name is no file of that volume: its copy is flushed on its own. The other
// volume here is the recording file system, which records every flush that reaches it.
TEST(MoveFlush, CopyIntoAFileMountedFromAnotherVolumeIsFlushedOnItsOwn) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::RecordingFsBuilt()) GTEST_SKIP() << "built without libfuse3";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  TempDir t;
  for (const char* dir : {"img", "vol", "backing", "mnt"}) {
    ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
  }
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "img"));
    ASSERT_TRUE(qen_test::MountTmpfs(t / "backing"));
    ASSERT_EQ(0, qen_test::Shell("truncate -s 16M '" + t / "img/ext4" + "'"));
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "img/ext4", 16));
    ASSERT_TRUE(qen_test::MountImage(t / "img/ext4", t / "vol", "ext4"));
    MakeTree(t / "vol/s", "mounted=payload\nplain=stays on ext4\n");
    MakeTree(t / "vol/d", "mounted=\n");
    WriteFile(t / "backing/target", "");
    {
      qen_test::RecordingFs fs(t / "backing", t / "mnt");
      ASSERT_TRUE(fs.mounted()) << fs.error();
      ASSERT_EQ(0, mount((t / "mnt/target").c_str(), (t / "vol/d/mounted").c_str(), nullptr,
                         MS_BIND, nullptr))
          << strerror(errno);
      fs.Restart();
      {
        LogCapture quiet;
        recursiveMove((t / "vol/s").c_str(), (t / "vol/d").c_str());
      }
      bool flushed = false;
      for (const qen_test::RecordedOp& op : fs.Ops()) {
        flushed = flushed || (op.kind == qen_test::RecordedOp::Kind::kFlush && op.content &&
                              *op.content == "payload");
      }
      EXPECT_TRUE(flushed) << "the copy into the mounted file was not flushed";
      EXPECT_EQ("payload", ReadFile(t / "backing/target"));
      EXPECT_FALSE(Exists(t / "vol/s/mounted"));
      EXPECT_EQ("stays on ext4", ReadFile(t / "vol/d/plain"));
      EXPECT_TRUE(qen_test::Unmount(t / "vol/d/mounted"));
      EXPECT_TRUE(fs.Unmount());
    }
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
    EXPECT_TRUE(qen_test::Unmount(t / "img"));
    EXPECT_TRUE(qen_test::Unmount(t / "backing"));
  });
}

}  // namespace
