// qen::MakeDir, and Qen_UtilsMakeDir that exports it: a directory chain with every missing
// parent, each component made and opened relative to the one before it.
#include "files/make_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <utility>

#include "Qen_utils.h"
#include "platform/buffers.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Creates the components of `copy` (a writable copy of the caller's path, `length` characters)
// from the one that starts at `from` on, each relative to the one before; `dir_fd` is the
// directory that holds that first component. Components that open as directories are the
// caller's own leading part, and a link there is followed as in any path; from the first
// component that had to be made on, every component is opened without following a link, so
// nothing swapped in while the chain is made can lead it elsewhere. `leading` is false when the
// first component is already known not to open. Results as MakeDir.
int MakeChainAt(int dir_fd, char* copy, size_t length, size_t from, bool leading) {
  qen::UniqueFd current;
  size_t i = from;
  for (;;) {
    while (i < length && copy[i] == '/') ++i;
    if (i >= length) break;
    size_t end = i;
    while (end < length && copy[end] != '/') ++end;
    // The prefix that ends with this component is longer than the platform accepts: it is
    // neither made nor reached, and neither is anything below it.
    if (!qen::PathFits(end)) return -1;
    const char saved = copy[end];
    copy[end] = '\0';
    const char* name = copy + i;
    const bool last = end >= length || copy[end + 1 + strspn(copy + end + 1, "/")] == '\0';
    qen::UniqueFd next;
    if (leading) next.reset(qen::OpenRetrying(dir_fd, name, kLookup));
    if (!next.ok()) {
      leading = false;
      if (mkdirat(dir_fd, name, 0755) == 0) {
        if (last) return qen::PathFits(length) ? 0 : -1;
      } else if (errno != EEXIST) {
        return errno == ENOSPC ? -2 : -1;
      }
      // Made here, or just now by another creator: it counts only as a directory, never as a
      // link to one.
      next.reset(qen::OpenRetrying(dir_fd, name, kLookup | O_NOFOLLOW));
      if (!next.ok()) return -1;
    }
    copy[end] = saved;
    current = std::move(next);
    dir_fd = current.get();
    i = end;
  }
  // Only separators were left: the chain ends in a trailing '/', whose full spelling is one
  // character longer than the last component's.
  return qen::PathFits(length) ? 0 : -1;
}

}  // namespace

namespace {

// Where the walk of a missing chain starts. Only the last component is missing (as for each
// directory of a mirror): its parent is resolved as the caller's path and the walk starts there.
// Otherwise it starts at the first component, relative to the working directory or the root.
// Returns the index of the first component to walk, with `parent` holding the directory it is in
// (empty for the working directory); -1 when not even the root opens.
ssize_t StartOfChain(char* copy, size_t n, qen::UniqueFd* parent) {
  size_t last_end = n;
  while (last_end > 0 && copy[last_end - 1] == '/') --last_end;
  size_t last_start = last_end;
  while (last_start > 0 && copy[last_start - 1] != '/') --last_start;
  if (last_start > 0) {
    size_t parent_end = last_start;
    while (parent_end > 1 && copy[parent_end - 1] == '/') --parent_end;
    const char saved = copy[parent_end];
    copy[parent_end] = '\0';
    parent->reset(qen::OpenRetrying(AT_FDCWD, copy, kLookup));
    copy[parent_end] = saved;
    if (parent->ok()) return static_cast<ssize_t>(last_start);
  }
  if (copy[0] != '/') return 0;
  parent->reset(qen::OpenRetrying(AT_FDCWD, "/", kLookup));
  return parent->ok() ? 0 : -1;
}

}  // namespace

int qen::MakeDir(const char* path) {
  if (path == nullptr) return -1;
  const size_t n = strlen(path);
  if (n > QEN_PATH_MAX) return -1;
  if (n == 0) return 0;
  // The whole chain exists (the common case): one lookup.
  if (qen::PathFits(n)) {
    qen::UniqueFd whole(qen::OpenRetrying(AT_FDCWD, path, kLookup));
    if (whole.ok()) return 0;
  }
  qen::PathBuffer buffer;
  if (!buffer) return -1;
  char* copy = buffer.get();
  memcpy(copy, path, n + 1);
  qen::UniqueFd parent;
  const ssize_t from = StartOfChain(copy, n, &parent);
  if (from < 0) return -1;
  // From the parent, the last component is known not to open as a directory.
  return MakeChainAt(parent.ok() ? parent.get() : AT_FDCWD, copy, n, static_cast<size_t>(from),
                     from == 0);
}

int Qen_UtilsMakeDir(const char* path) { return qen::MakeDir(path); }
