// A file system of a chosen kind mounted on a directory of the test's own, for tests whose trees
// must sit on different file systems (a move across volumes): tmpfs, an ext4 image, or an exFAT
// image through exfat-fuse. For a child in a mount namespace only (support/child.h).
#pragma once

#include <memory>
#include <string>

#include "support/volumes.h"

namespace qen_test {

class ScratchVolume {
 public:
  // Mounts a file system of kind `raw` (`megabytes` large) on the existing directory `dir`; an
  // image goes beside it, at `dir` + ".img". ok() tells whether that worked.
  ScratchVolume(Raw raw, const std::string& dir, int megabytes = 64);
  // Unmounts it and removes the image.
  ~ScratchVolume();
  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string image_;
  std::unique_ptr<ExfatVolume> exfat_;
  bool mounted_ = false;
};

// True when a volume of kind `raw` can be had here (exFAT needs exfatprogs and exfat-fuse).
bool CanMount(Raw raw);

}  // namespace qen_test
