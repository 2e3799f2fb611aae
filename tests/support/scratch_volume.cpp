/*
 * Mounts a volume of the chosen kind in the constructor and undoes it in the destructor, which
 * unmounts before it removes the image file behind the volume.
 */
#include "support/scratch_volume.h"

#include <unistd.h>

namespace qen_test {

ScratchVolume::ScratchVolume(Raw raw, const std::string& dir, int megabytes)
    : dir_(dir), image_(dir + ".img") {
  switch (raw) {
    case Raw::kTmpfs:
      mounted_ = MountTmpfs(dir_, "size=" + std::to_string(megabytes) + "m");
      // A tmpfs has no backing file; the empty path keeps the destructor from unlinking one.
      image_.clear();
      break;
    case Raw::kExt4:
      mounted_ = MakeExt4Image(image_, megabytes) && MountImage(image_, dir_, "ext4");
      break;
    case Raw::kExfat:
      exfat_ = std::make_unique<ExfatVolume>(image_, dir_, megabytes);
      mounted_ = exfat_->ok();
      break;
  }
}

ScratchVolume::~ScratchVolume() {
  if (exfat_) {
    exfat_.reset();  // unmounts it
  } else if (mounted_) {
    Unmount(dir_);
  }
  if (!image_.empty()) unlink(image_.c_str());
}

bool CanMount(Raw raw) { return raw != Raw::kExfat || HaveExfat(); }

}  // namespace qen_test
