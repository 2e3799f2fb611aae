// The table of file-system kinds. Types are the kernel's own magic numbers, as statfs reports
// them (<linux/magic.h>, or the driver where that has none).
#include "files/fs_kind.h"

#include <sys/statfs.h>

namespace qen {
namespace {

struct FsKindRow {
  uint32_t type;
  FsKind kind;
};

constexpr FsKind kUnknown{/*identity=*/false, /*volume_flush=*/false, /*storage=*/true};
constexpr FsKind kLocal{/*identity=*/true, /*volume_flush=*/false, /*storage=*/true};
constexpr FsKind kLocalVolumeFlush{/*identity=*/true, /*volume_flush=*/true, /*storage=*/true};
constexpr FsKind kMemory{/*identity=*/true, /*volume_flush=*/false, /*storage=*/false};

// Only local block-backed and memory file systems, which show nothing but their own files. Every
// other type is missing on purpose, known or not: FUSE (and so exfat-fuse, ntfs-3g, virtiofs),
// sdcardfs, overlayfs, ecryptfs, 9p, NFS, CIFS and SMB may each show another file system's files
// under numbers of their own. A volume flush is used only where it is known to put every name and
// every file's data on storage with the device's cache flushed behind them: FUSE passes it to its
// daemon only on newer kernels and only when the daemon asks, a stacked file system flushes only
// its own view, and FAT may leave the device's cache unflushed.
constexpr FsKindRow kRows[] = {
    {0xEF53, kLocalVolumeFlush},      // ext2, ext3, ext4
    {0xF2F52010, kLocalVolumeFlush},  // f2fs
    {0x58465342, kLocalVolumeFlush},  // XFS ("XFSB")
    {0x9123683E, kLocalVolumeFlush},  // Btrfs
    {0x01021994, kMemory},            // tmpfs
    {0x858458F6, kMemory},            // ramfs
    {0x4D44, kLocal},                 // vfat, msdos ("MD")
    {0x2011BAB0, kLocal},             // exFAT, the kernel's driver
    {0x5346544E, kLocal},             // NTFS, the old ntfs driver ("NTFS", fs/ntfs/ntfs.h)
    {0x7366746E, kLocal},             // NTFS, ntfs3 ("ntfs", fs/ntfs3/super.c)
    {0xE0F5E1E2, kLocal},             // EROFS
    {0x73717368, kLocal},             // SquashFS
};

}  // namespace

FsKind FsKindOf(uint64_t type) {
  const uint32_t low = static_cast<uint32_t>(type);
  for (const FsKindRow& row : kRows) {
    if (row.type == low) return row.kind;
  }
  return kUnknown;
}

FsKind FsKindOfFile(BorrowedFd fd) {
  struct statfs fs;
  if (fstatfs(fd.get(), &fs) != 0) return kUnknown;
  return FsKindOf(static_cast<uint64_t>(fs.f_type));
}

}  // namespace qen
