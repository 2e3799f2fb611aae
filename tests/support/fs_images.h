// File-system images for tests that need a real volume of a given kind (ext4 without entry
// types, ext4 with reserved blocks, ...). The image file lives in a TempDir; mount it with
// MountImage (support/child.h) inside a mount namespace.
#pragma once

#include <string>

namespace qen_test {

// Creates an ext4 image file of `megabytes` at `image` with mkfs.ext4, passing `options`
// (e.g. "-O ^filetype" or "-m 5"). False when mkfs.ext4 is missing or fails.
bool MakeExt4Image(const std::string& image, int megabytes, const std::string& options = "");

}  // namespace qen_test
