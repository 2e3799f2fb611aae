// Volumes for tests: tmpfs mounts, ext4 and exFAT images on loop devices, and a removable volume
// laid out as on a device (its raw mount at /mnt/media_rw/<id>, its view at /storage/<id>).
// Mounting is for a child in a mount namespace only (RunInMountNamespace or RunInScratchRoot,
// support/child.h). A FUSE mount (exfat-fuse, bindfs) must be unmounted before the child's body
// ends: its daemon lives in the namespace and would otherwise keep it, and the mount, alive; so
// the objects below must go away before the body ends.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "support/child.h"

namespace qen_test {

// Mounts `image` (a file system image) on `dir` through a loop device; `type` is passed to
// mount(8) ("ext4", "exfat-fuse" via mount.exfat-fuse, ...). (losetup -d right after mounting
// marks the loop device to detach itself once unmounted.)
bool MountImage(const std::string& image, const std::string& dir, const std::string& type,
                const std::string& options = "");

// Unmounts `dir` (lazily, when it is busy).
bool Unmount(const std::string& dir);

// Mounts a tmpfs on `dir` with the given options ("size=64k,nr_inodes=16", ...).
bool MountTmpfs(const std::string& dir, const std::string& options = "");

// Creates an ext4 image file of `megabytes` at `image` with mkfs.ext4, passing `options`
// (e.g. "-O ^filetype" or "-m 5"). False when mkfs.ext4 is missing or fails.
bool MakeExt4Image(const std::string& image, int megabytes, const std::string& options = "");

// True when mkfs.exfat (exfatprogs) and mount.exfat-fuse are installed.
bool HaveExfat();
// True when bindfs is installed.
bool HaveBindfs();

// An exFAT volume: an image made with mkfs.exfat, attached to a loop device and mounted with
// exfat-fuse; unmounted when the object goes.
class ExfatVolume {
 public:
  // Makes `image` (`size_mib` MiB, created or overwritten, labelled `label` when one is given)
  // and mounts it on the existing directory `dir`; ok() tells whether that worked.
  ExfatVolume(const std::string& image, const std::string& dir, int size_mib = 16,
              const std::string& label = "");
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The file system below a removable volume's raw mount.
enum class Raw { kTmpfs, kExt4, kExfat };
const char* RawName(Raw raw);  // "Tmpfs", "Ext4", "Exfat"
void PrintTo(Raw raw, std::ostream* os);

// A removable volume laid out as on a device, in a RunInScratchRoot body (whose /, /mnt and
// /storage are the scratch root's own): the raw mount at /mnt/media_rw/<id>, and at
// /storage/<id> either that mount bound again (the same device and inode numbers) or bindfs's
// FUSE view of it (numbers of its own). The image, if any, is /tmp/<id>.img.
class MediaVolume {
 public:
  enum class View { kBind, kBindfs };

  // `id` is the volume's name as Android forms it from the serial number ("1A2B-3C4D");
  // `megabytes` sizes the image or the tmpfs.
  explicit MediaVolume(const std::string& id = "1A2B-3C4D", int megabytes = 64,
                       Raw raw = Raw::kExfat, View view = View::kBind);
  // Unmounts /storage/<id>, then the raw mount, and removes the image.
  ~MediaVolume();
  MediaVolume(const MediaVolume&) = delete;
  MediaVolume& operator=(const MediaVolume&) = delete;

  bool ok() const { return raw_mounted_ && view_mounted_; }
  const std::string& raw() const { return raw_; }          // /mnt/media_rw/<id>
  const std::string& storage() const { return storage_; }  // /storage/<id>

 private:
  bool MountRaw(Raw raw, int megabytes);

  std::string image_;
  std::string raw_;
  std::string storage_;
  std::unique_ptr<ExfatVolume> exfat_;
  bool raw_mounted_ = false;
  bool view_mounted_ = false;
};

}  // namespace qen_test

// Skips the test, saying why, where an exFAT volume cannot be had.
#define QEN_REQUIRE_EXFAT()                                                          \
  do {                                                                               \
    QEN_REQUIRE_ROOT();                                                              \
    if (!::qen_test::HaveExfat()) GTEST_SKIP() << "needs exfatprogs and exfat-fuse"; \
  } while (0)
