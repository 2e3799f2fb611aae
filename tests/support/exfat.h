// An exFAT volume for tests: an image made with mkfs.exfat (exfatprogs), attached to a loop
// device and mounted with exfat-fuse. Only inside a mount namespace (RunInMountNamespace or
// RunInScratchRoot), and the object must go away before the child's body ends: the FUSE daemon
// would otherwise keep the mount alive.
#pragma once

#include <string>

namespace qen_test {

// True when mkfs.exfat and mount.exfat-fuse are installed.
bool HaveExfat();

class ExfatVolume {
 public:
  // Makes `image` (`size_mib` MiB, created or overwritten) and mounts it on the existing folder
  // `dir`; ok() tells whether that worked.
  ExfatVolume(const std::string& image, const std::string& dir, int size_mib = 16);
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace qen_test
