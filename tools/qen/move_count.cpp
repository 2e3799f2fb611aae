// The removal count and the names of kept sources come from the lines the library logs for a
// move: one line for every file it removes, a second when that removal failed, and one for a
// source it kept because it changed after its copy. Their texts are the library's own spelling
// (files/log_texts.h), so the reader follows any change to them.
#include "move_count.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include "files/log_texts.h"
#include "library_lines.h"

namespace qen_tool {
namespace {

// Without its line end, which a logger may drop.
constexpr std::string_view WithoutLineEnd(std::string_view text) {
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

constexpr std::string_view kRemovedPrefix = TextBefore(QEN_TEXT_REMOVED);
constexpr std::string_view kRemovedSuffix = TextAfterPath(QEN_TEXT_REMOVED);
constexpr std::string_view kRemoveFailed = WithoutLineEnd(QEN_TEXT_REMOVE_FAILED);
constexpr std::string_view kKeptPrefix = TextBefore(QEN_TEXT_KEPT_SOURCE);
constexpr std::string_view kKeptSuffix = TextAfterPath(QEN_TEXT_KEPT_SOURCE);
static_assert(!kRemovedPrefix.empty() && !kKeptPrefix.empty() && !kKeptSuffix.empty(),
              "each text the count reads names its path with %s");

std::atomic<uint64_t> g_removed{0};
// The observer of removals and its context, set before the operation it watches starts.
std::atomic<void (*)(void*, const std::string&)> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};
std::atomic<uint64_t> g_remove_failed{0};
// Lines come from the caller's thread and from the move's own.
std::mutex g_kept_mutex;
std::set<std::string>& Kept() {
  static std::set<std::string>* kept = new std::set<std::string>;
  return *kept;
}

void NoteKept(const char* message) {
  const size_t length = strlen(message);
  const size_t prefix = kKeptPrefix.size();
  const size_t suffix = kKeptSuffix.size();
  if (length <= prefix + suffix || strncmp(message, kKeptPrefix.data(), prefix) != 0 ||
      strncmp(message + length - suffix, kKeptSuffix.data(), suffix) != 0) {
    return;
  }
  const std::lock_guard<std::mutex> lock(g_kept_mutex);
  Kept().insert(std::string(message + prefix, length - prefix - suffix));
}

}  // namespace

void CountRemoval(const char* message) {
  if (strncmp(message, kRemovedPrefix.data(), kRemovedPrefix.size()) == 0) {
    g_removed.fetch_add(1, std::memory_order_relaxed);
    void (*observer)(void*, const std::string&) = g_observer.load();
    if (observer != nullptr) {
      // "DeleteFile : szFilePath = PATH ret = N": the path ends at the last " ret = ".
      const std::string line(message + kRemovedPrefix.size());
      const size_t end = line.rfind(kRemovedSuffix.substr(0, kRemovedSuffix.find("%d")));
      observer(g_observer_context.load(), line.substr(0, end));
    }
  } else if (strncmp(message, kRemoveFailed.data(), kRemoveFailed.size()) == 0) {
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

void WatchRemovals(void (*observer)(void* context, const std::string& path), void* context) {
  g_observer_context = context;
  g_observer = observer;
}

bool KeptAsChanged(const std::string& path) {
  const std::lock_guard<std::mutex> lock(g_kept_mutex);
  return Kept().count(path) != 0;
}

}  // namespace qen_tool
