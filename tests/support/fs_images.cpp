#include "support/fs_images.h"

#include "support/child.h"

namespace qen_test {

bool MakeExt4Image(const std::string& image, int megabytes, const std::string& options) {
  // No journal and no lazy initialisation: small, quick to make, nothing left running.
  const std::string command = "mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=0 " + options +
                              " '" + image + "' " + std::to_string(megabytes) + "M >/dev/null";
  return Shell(command) == 0;
}

}  // namespace qen_test
