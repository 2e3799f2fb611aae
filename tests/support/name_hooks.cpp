/*
 * Wraps two system calls so that a stored action runs just before the call whenever the last path
 * component starts with the aside prefix. Each wrapper loads its own atomic slot once, so the
 * action tested for null is the one run, and then issues the raw call.
 */
#include "support/name_hooks.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<qen_test::NameAction*> g_at_unlink{nullptr};
std::atomic<qen_test::NameAction*> g_at_stat{nullptr};

bool IsAside(const char* name) {
  const char* base = strrchr(name, '/');
  base = base != nullptr ? base + 1 : name;
  // Ten is the length of the prefix, so "/d/.qen-aside7" matches and "/d/.qen-asid" does not.
  return strncmp(base, ".qen-aside", 10) == 0;
}

}  // namespace

extern "C" int unlinkat(int dir_fd, const char* name, int flags) {
  if (qen_test::NameAction* action = g_at_unlink.load(); action != nullptr && IsAside(name)) {
    (*action)(dir_fd, name);
  }
  return static_cast<int>(syscall(SYS_unlinkat, dir_fd, name, flags));
}

extern "C" int statx(int dir_fd, const char* name, int flags, unsigned int mask,
                     struct statx* out) {
  if (qen_test::NameAction* action = g_at_stat.load(); action != nullptr && IsAside(name)) {
    (*action)(dir_fd, name);
  }
  return static_cast<int>(syscall(SYS_statx, dir_fd, name, flags, mask, out));
}

namespace qen_test {

void RunAtEachAsideUnlink(NameAction* action) { g_at_unlink.store(action); }
void RunAtEachAsideStat(NameAction* action) { g_at_stat.store(action); }

}  // namespace qen_test
