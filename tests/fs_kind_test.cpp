// The table of file-system kinds: for each type, whether device and inode are an identity there
// and how a batch of copies is flushed; and the types that the running kernel reports for the
// file systems a test can mount, which must be the table's.
#include "files/fs_kind.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/child.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen::FsKind;
using qen::FsKindOf;

struct KindCase {
  const char* name;
  uint64_t type;
  bool identity;
  bool volume_flush;
  bool storage = true;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FsKindTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(FsKindTable, DecidesAsItsRowSays) {
  const KindCase& c = GetParam();
  const FsKind kind = FsKindOf(c.type);
  EXPECT_EQ(c.identity, kind.identity) << std::hex << c.type;
  EXPECT_EQ(c.volume_flush, kind.volume_flush) << std::hex << c.type;
  EXPECT_EQ(c.storage, kind.storage) << std::hex << c.type;
  // A 32-bit f_type holds the types above 0x7FFFFFFF as negative numbers, which a wider type
  // then holds sign-extended: they read the same.
  const uint64_t sign_extended =
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c.type)));
  EXPECT_EQ(c.identity, FsKindOf(sign_extended).identity) << std::hex << sign_extended;
  EXPECT_EQ(c.volume_flush, FsKindOf(sign_extended).volume_flush) << std::hex << sign_extended;
  EXPECT_EQ(c.storage, FsKindOf(sign_extended).storage) << std::hex << sign_extended;
}

INSTANTIATE_TEST_SUITE_P(
    Types, FsKindTable,
    ::testing::Values(
        // Device and inode are an identity; the volume's own flush puts everything on storage.
        KindCase{"Ext4", 0xEF53, true, true},  // ext2 and ext3 have the same type
        KindCase{"F2fs", 0xF2F52010, true, true}, KindCase{"Xfs", 0x58465342, true, true},
        KindCase{"Btrfs", 0x9123683E, true, true},
        // Device and inode are an identity; no storage behind them: nothing is flushed.
        KindCase{"Tmpfs", 0x01021994, true, false, false},
        KindCase{"Ramfs", 0x858458F6, true, false, false},
        // Device and inode are an identity; each copy is flushed.
        KindCase{"VfatAndMsdos", 0x4D44, true, false},
        KindCase{"ExfatKernelDriver", 0x2011BAB0, true, false},
        KindCase{"NtfsOldDriver", 0x5346544E, true, false},
        KindCase{"Ntfs3", 0x7366746E, true, false}, KindCase{"Erofs", 0xE0F5E1E2, true, false},
        KindCase{"Squashfs", 0x73717368, true, false},
        // Views of other file systems, or may be: the probe, and each copy flushed.
        KindCase{"Fuse", 0x65735546, false, false}, KindCase{"Sdcardfs", 0x5DCA2DF5, false, false},
        KindCase{"Overlayfs", 0x794C7630, false, false}, KindCase{"Ecryptfs", 0xF15F, false, false},
        KindCase{"NineP", 0x01021997, false, false}, KindCase{"Nfs", 0x6969, false, false},
        KindCase{"Cifs", 0xFF534D42, false, false}, KindCase{"Smb2", 0xFE534D42, false, false},
        KindCase{"Smb", 0x517B, false, false},
        // Not in the table: taken as a possible view.
        KindCase{"Unknown", 0x12345678, false, false}, KindCase{"Zero", 0, false, false},
        KindCase{"Ext4InTheHighBits", uint64_t{0xEF53} << 32, false, false}),
    qen_test::RowName());

// --- the types as this kernel reports them -------------------------------------------------

struct MountCase {
  const char* name;
  uint64_t type;  // as in the table above
  // Mounts a file system on the empty directory `dir`, with `scratch` for images and layers; false
  // when it cannot.
  std::function<bool(const std::string& dir, const std::string& scratch)> mount;
  // Undoes `mount`.
  std::function<void(const std::string& dir)> unmount;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

void Unmount(const std::string& dir) { qen_test::Unmount(dir); }

const MountCase kMounts[] = {
    {"Tmpfs", 0x01021994,
     [](const std::string& dir, const std::string&) { return qen_test::MountTmpfs(dir); }, Unmount},
    {"Ramfs", 0x858458F6,
     [](const std::string& dir, const std::string&) {
       return mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) == 0;
     },
     Unmount},
    {"Ext4", 0xEF53,
     [](const std::string& dir, const std::string& scratch) {
       return qen_test::MakeExt4Image(scratch + "/ext4.img", 8) &&
              qen_test::MountImage(scratch + "/ext4.img", dir, "ext4");
     },
     Unmount},
    {"Overlayfs", 0x794C7630,
     [](const std::string& dir, const std::string& scratch) {
       qen_test::MakeTree(scratch, "lower/\nupper/\nwork/\n");
       const std::string options = "lowerdir=" + scratch + "/lower,upperdir=" + scratch +
                                   "/upper,workdir=" + scratch + "/work";
       return mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0;
     },
     Unmount},
    {"Fuse", 0x65735546,
     [](const std::string& dir, const std::string& scratch) {
       if (!qen_test::HaveBindfs()) return false;
       qen_test::MakeTree(scratch, "shown/\n");
       return qen_test::Shell("bindfs '" + scratch + "/shown' '" + dir + "'") == 0;
     },
     Unmount},
};

class FsKindOnThisKernel : public ::testing::TestWithParam<MountCase> {};

TEST_P(FsKindOnThisKernel, TypeIsTheTables) {
  QEN_REQUIRE_ROOT();
  const MountCase& c = GetParam();
  qen_test::TempDir t;
  ASSERT_EQ(0, mkdir((t / "mnt").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "scratch").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    if (!c.mount(t / "mnt", t / "scratch"))
      qen_test::SkipChild("cannot mount " + std::string(c.name));
    struct statfs fs;
    const int result = statfs((t / "mnt").c_str(), &fs);
    c.unmount(t / "mnt");  // a FUSE daemon goes before the body ends
    ASSERT_EQ(0, result);
    EXPECT_EQ(c.type, static_cast<uint32_t>(fs.f_type)) << std::hex << fs.f_type;
  });
}

INSTANTIATE_TEST_SUITE_P(Mounted, FsKindOnThisKernel, ::testing::ValuesIn(kMounts),
                         qen_test::RowName());

}  // namespace
