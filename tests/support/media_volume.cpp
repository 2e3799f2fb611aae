/*
 * Makes an exFAT image, mounts it and binds that mount at a second path; a failed step ends the
 * constructor early, and two flags tell the destructor which mounts to undo.
 */
#include "support/media_volume.h"

#include <sys/mount.h>
#include <unistd.h>

#include "support/child.h"

namespace qen_test {

MediaVolume::MediaVolume(const std::string& id, int megabytes)
    : image_("/tmp/" + id + ".exfat"), raw_("/mnt/media_rw/" + id), storage_("/storage/" + id) {
  // truncate only sets the image's size, so it takes up space as blocks are written.
  if (Shell("mkdir -p '" + raw_ + "' '" + storage_ + "' && truncate -s " +
            std::to_string(megabytes) + "M '" + image_ + "' && mkfs.exfat -L QENTEST '" + image_ +
            "' >/dev/null") != 0) {
    return;
  }
  mounted_raw_ = MountImage(image_, raw_, "exfat-fuse");
  if (!mounted_raw_) return;
  mounted_storage_ = mount(raw_.c_str(), storage_.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

MediaVolume::~MediaVolume() {
  if (mounted_storage_) Unmount(storage_);
  if (mounted_raw_) Unmount(raw_);
  unlink(image_.c_str());
}

}  // namespace qen_test
