// The removal count depends on the texts the library logs for every file it removes:
// "DeleteFile : szFilePath = %s ret = %d" for each removal, followed by
// "DeleteFile : remove File Fail" when that removal failed. They are part of the library's
// exported behaviour; should they change, the count (and what qen mv says) changes with them.
#include "move_count.h"

#include <string.h>

#include <atomic>

namespace qen_tool {
namespace {

constexpr char kRemovedPrefix[] = "DeleteFile : szFilePath = ";
constexpr char kRemoveFailed[] = "DeleteFile : remove File Fail";

std::atomic<uint64_t> g_removed{0};
std::atomic<uint64_t> g_remove_failed{0};

}  // namespace

void CountRemoval(const char* message) {
  if (strncmp(message, kRemovedPrefix, sizeof(kRemovedPrefix) - 1) == 0) {
    g_removed.fetch_add(1, std::memory_order_relaxed);
  } else if (strncmp(message, kRemoveFailed, sizeof(kRemoveFailed) - 1) == 0) {
    g_remove_failed.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t RemovedFileCount() {
  uint64_t removed = g_removed.load(std::memory_order_relaxed);
  uint64_t failed = g_remove_failed.load(std::memory_order_relaxed);
  return removed > failed ? removed - failed : 0;
}

}  // namespace qen_tool
