/*
 * Builds the exFAT image through the shell and remembers in mounted_ whether making and mounting
 * both worked, so that the destructor unmounts only what was mounted. Paths are single-quoted, so
 * they must not contain a quote.
 */
#include "support/exfat.h"

#include "support/child.h"

namespace qen_test {

bool HaveExfat() {
  return Shell("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") == 0;
}

ExfatVolume::ExfatVolume(const std::string& image, const std::string& dir, int size_mib)
    : dir_(dir) {
  const std::string make = "truncate -s " + std::to_string(size_mib) + "M '" + image +
                           "' && mkfs.exfat '" + image + "' >/dev/null 2>&1";
  mounted_ = Shell(make) == 0 && MountImage(image, dir, "exfat-fuse");
}

ExfatVolume::~ExfatVolume() {
  if (mounted_) Unmount(dir_);
}

}  // namespace qen_test
