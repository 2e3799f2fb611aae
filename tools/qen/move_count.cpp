// The removal count depends on the texts the library logs for every file it removes:
// "DeleteFile : szFilePath = %s ret = %d" for each removal, followed by
// "DeleteFile : remove File Fail" when that removal failed. They are part of the library's
// exported behaviour; should they change, the count (and what qen mv says) changes with them.
// A source the move keeps because it changed after its copy is named by
// "Move : src = %s changed since it was copied, kept", which qen mv gives as the reason.
#include "move_count.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <set>

namespace qen_tool {
namespace {

constexpr char kRemovedPrefix[] = "DeleteFile : szFilePath = ";
constexpr char kRemoveFailed[] = "DeleteFile : remove File Fail";
constexpr char kKeptPrefix[] = "Move : src = ";
constexpr char kKeptSuffix[] = " changed since it was copied, kept";

std::atomic<uint64_t> g_removed{0};
std::atomic<uint64_t> g_remove_failed{0};
// Lines come from the caller's thread and from the move's own.
std::mutex g_kept_mutex;
std::set<std::string>& Kept() {
  static std::set<std::string>* kept = new std::set<std::string>;
  return *kept;
}

void NoteKept(const char* message) {
  const size_t length = strlen(message);
  const size_t prefix = sizeof(kKeptPrefix) - 1;
  const size_t suffix = sizeof(kKeptSuffix) - 1;
  if (length <= prefix + suffix || strncmp(message, kKeptPrefix, prefix) != 0 ||
      strcmp(message + length - suffix, kKeptSuffix) != 0) {
    return;
  }
  const std::lock_guard<std::mutex> lock(g_kept_mutex);
  Kept().insert(std::string(message + prefix, length - prefix - suffix));
}

}  // namespace

void CountRemoval(const char* message) {
  if (strncmp(message, kRemovedPrefix, sizeof(kRemovedPrefix) - 1) == 0) {
    g_removed.fetch_add(1, std::memory_order_relaxed);
  } else if (strncmp(message, kRemoveFailed, sizeof(kRemoveFailed) - 1) == 0) {
    g_remove_failed.fetch_add(1, std::memory_order_relaxed);
  } else {
    NoteKept(message);
  }
}

uint64_t RemovedFileCount() {
  uint64_t removed = g_removed.load(std::memory_order_relaxed);
  uint64_t failed = g_remove_failed.load(std::memory_order_relaxed);
  return removed > failed ? removed - failed : 0;
}

bool KeptAsChanged(const std::string& path) {
  const std::lock_guard<std::mutex> lock(g_kept_mutex);
  return Kept().count(path) != 0;
}

}  // namespace qen_tool
