#include "support/volumes.h"

#include <sys/mount.h>
#include <unistd.h>

#include <ostream>

#include "support/child.h"

namespace qen_test {

bool MountImage(const std::string& image, const std::string& dir, const std::string& type,
                const std::string& options) {
  std::string command;
  if (type == "exfat-fuse") {
    // The kernel has no exFAT driver; the FUSE one runs as a daemon on a loop device.
    command = "dev=$(losetup --find --show '" + image + "') && mount.exfat-fuse " +
              (options.empty() ? "" : "-o " + options + " ") + "\"$dev\" '" + dir +
              "'; rc=$?; losetup -d \"$dev\"; exit $rc";
  } else {
    command = "mount -t " + type + " -o loop" + (options.empty() ? "" : "," + options) + " '" +
              image + "' '" + dir + "'";
  }
  return Shell(command + " >/dev/null") == 0;
}

bool Unmount(const std::string& dir) {
  if (umount2(dir.c_str(), 0) == 0) return true;
  return umount2(dir.c_str(), MNT_DETACH) == 0;
}

bool MountTmpfs(const std::string& dir, const std::string& options) {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) == 0;
}

bool MakeExt4Image(const std::string& image, int megabytes, const std::string& options) {
  // No journal and no lazy initialisation: small, quick to make, nothing left running.
  const std::string command = "mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=0 " + options +
                              " '" + image + "' " + std::to_string(megabytes) + "M >/dev/null";
  return Shell(command) == 0;
}

bool HaveExfat() {
  return Shell("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") == 0;
}

bool HaveBindfs() { return Shell("command -v bindfs >/dev/null") == 0; }

ExfatVolume::ExfatVolume(const std::string& image, const std::string& dir, int size_mib,
                         const std::string& label)
    : dir_(dir) {
  const std::string make = "truncate -s " + std::to_string(size_mib) + "M '" + image +
                           "' && mkfs.exfat " + (label.empty() ? "" : "-L '" + label + "' ") + "'" +
                           image + "' >/dev/null 2>&1";
  mounted_ = Shell(make) == 0 && MountImage(image, dir, "exfat-fuse");
}

ExfatVolume::~ExfatVolume() {
  if (mounted_) Unmount(dir_);
}

const char* RawName(Raw raw) {
  switch (raw) {
    case Raw::kTmpfs:
      return "Tmpfs";
    case Raw::kExt4:
      return "Ext4";
    case Raw::kExfat:
      return "Exfat";
  }
  return "?";
}

void PrintTo(Raw raw, std::ostream* os) { *os << RawName(raw); }

MediaVolume::MediaVolume(const std::string& id, int megabytes, Raw raw, View view)
    : image_("/tmp/" + id + ".img"), raw_("/mnt/media_rw/" + id), storage_("/storage/" + id) {
  if (Shell("mkdir -p '" + raw_ + "' '" + storage_ + "'") != 0) return;
  raw_mounted_ = MountRaw(raw, megabytes);
  if (!raw_mounted_) return;
  if (view == View::kBind) {
    view_mounted_ = mount(raw_.c_str(), storage_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  } else {
    // hard_remove: a name removed while the file is open goes at once, so that a test sees the
    // tree as the operation left it, not a ".fuse_hidden" name that stays until the daemon has
    // seen the last close (which may come after the operation returned).
    view_mounted_ = Shell("bindfs -o hard_remove '" + raw_ + "' '" + storage_ + "'") == 0;
  }
}

bool MediaVolume::MountRaw(Raw raw, int megabytes) {
  switch (raw) {
    case Raw::kTmpfs:
      return MountTmpfs(raw_, "size=" + std::to_string(megabytes) + "m");
    case Raw::kExt4:
      return MakeExt4Image(image_, megabytes) && MountImage(image_, raw_, "ext4");
    case Raw::kExfat:
      exfat_ = std::make_unique<ExfatVolume>(image_, raw_, megabytes, "QENTEST");
      return exfat_->ok();
  }
  return false;
}

MediaVolume::~MediaVolume() {
  if (view_mounted_) Unmount(storage_);
  if (exfat_) {
    exfat_.reset();  // unmounts it
  } else if (raw_mounted_) {
    Unmount(raw_);
  }
  unlink(image_.c_str());
}

}  // namespace qen_test
