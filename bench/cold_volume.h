// The cold runs of the disk benchmarks: with QEN_BENCH_REMOUNT="DEVICE:MOUNT_POINT" (set by
// bench/loop_disk --cold), the volume is unmounted and mounted again after the data is made and
// written back and before the clock starts, so that nothing of it is left in the page cache, the
// inode or the directory-entry caches. Only for a volume that the caller mounted for the
// benchmark in a mount namespace of its own (bench/loop_disk does both).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

namespace qen_bench {

// Whether QEN_BENCH_REMOUNT asks for cold runs.
inline bool ColdRuns() {
  const char* remount = getenv("QEN_BENCH_REMOUNT");
  return remount != nullptr && strchr(remount, ':') != nullptr;
}

// Unmounts and mounts again the volume that QEN_BENCH_REMOUNT names (ext4); nothing when it is
// unset. False after saying why. No descriptor or working directory of the process may be on it.
inline bool RemountCold() {
  if (!ColdRuns()) return true;
  const std::string remount = getenv("QEN_BENCH_REMOUNT");  // DEVICE:MOUNT_POINT
  const size_t colon = remount.find(':');
  const std::string device = remount.substr(0, colon);
  const std::string mount_point = remount.substr(colon + 1);
  if (umount2(mount_point.c_str(), 0) != 0) {
    perror(("umount " + mount_point).c_str());
    return false;
  }
  if (mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
    perror(("mount " + device).c_str());
    return false;
  }
  return true;
}

}  // namespace qen_bench
