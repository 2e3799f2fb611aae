/*
 * Runs test bodies in forked children and turns their exit status back into a gtest result. The
 * RunForked that takes a set-up step is the core: the other Run functions only choose the step
 * that precedes the body. The child's assertions live in its own copy of memory, so the parent
 * learns of them only through the status: 0 passed, 1 failed, 3 set-up failed, kSkipped skipped.
 */
#include "support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qen_test {
namespace {

// The exit status of a child whose body called SkipChild.
constexpr int kSkipped = 77;

bool EnterPrivateNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // A new mount namespace still shares propagation with the old one where the mounts were shared,
  // so without this step later mounts could show up outside.
  return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool BindReadOnly(const std::string& from, const std::string& to) {
  // The kernel ignores MS_RDONLY while it makes a bind mount, so read-only takes the second call
  // below.
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  // Remounting read-only applies to the top mount; good enough for a guard.
  return mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) ==
         0;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

void RunForked(const ChildSetup& setup, const std::function<void()>& body) {
  // Text still buffered here would be copied into the child and printed twice, once by each
  // process.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << strerror(errno);
  if (pid == 0) {
    if (setup && !setup()) {
      fprintf(stderr, "child set-up failed: %s\n", strerror(errno));
      fflush(stderr);
      _exit(3);
    }
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips exit handlers and static destructors, which belong to the parent's test run, and
    // also stdio's flushing, hence the explicit flushes above.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  pid_t waited;
  // A signal handled in the parent can interrupt the wait, which must then be repeated or the
  // child would be left unreaped.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ASSERT_EQ(pid, waited);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "child killed by signal " << WTERMSIG(status);
  } else if (WEXITSTATUS(status) == kSkipped) {
    // GTEST_SKIP returns from this function only: statements after RunForked in the calling test
    // still run.
    GTEST_SKIP() << "skipped in the child (see its output above)";
  } else {
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child's body failed (see its output above)";
  }
}

void RunForked(const std::function<void()>& body) { RunForked(nullptr, body); }

void SkipChild(const std::string& why) {
  printf("skipped in the child: %s\n", why.c_str());
  fflush(stdout);
  fflush(stderr);
  _exit(kSkipped);
}

ChildSetup Limit(int resource, rlim_t limit) {
  return [resource, limit] {
    // Lowering the hard limit too keeps an unprivileged body from raising the soft one again.
    const struct rlimit both = {limit, limit};
    return setrlimit(resource, &both) == 0;
  };
}

ChildSetup SpareDescriptors(int spare) {
  // The count is taken when the step runs in the child, not when the test builds it. With 0, 1 and
  // 2 open and a spare of 2, the limit becomes 5, which leaves 3 and 4.
  return [spare] {
    int open_now = 0;
    for (int fd = 0; fd < 1024; ++fd) open_now += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return Limit(RLIMIT_NOFILE, static_cast<rlim_t>(open_now + spare))();
  };
}

bool CanUseMountNamespaces() {
  // Tried once per process, in a throwaway child, because a successful unshare would move the test
  // process itself into the new namespace.
  static const int answer = [] {
    if (!IsRoot()) return 0;
    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) _exit(EnterPrivateNamespace() ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  }();
  return answer == 1;
}

void RunUnprivileged(const std::function<void()>& body) {
  RunForked(
      [] {
        // The uid goes last: once it is dropped, the process may no longer change its groups or
        // gid.
        return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedGid) == 0 &&
               setuid(kUnprivilegedUid) == 0;
      },
      body);
}

void ForbidThreads() {
  const struct rlimit none = {0, 0};
  ASSERT_EQ(0, setrlimit(RLIMIT_NPROC, &none));
  pthread_t probe;
  const int started = pthread_create(
      &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  if (started == 0) pthread_join(probe, nullptr);
  ASSERT_NE(0, started) << "a thread could still be started";
}

void RunInMountNamespace(const std::function<void()>& body) {
  RunForked(EnterPrivateNamespace, body);
}

void RunInScratchRoot(const std::function<void()>& body) {
  // The folder is made (and removed) by the parent; the child mounts only on it.
  TempDir holder;
  const std::string root = holder / "root";
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  RunForked(
      [&root] {
        if (!EnterPrivateNamespace()) return false;
        if (mount("scratch-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
        static const char* const kSystemFolders[] = {
            "usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev", "proc", "sys"};
        for (const char* name : kSystemFolders) {
          const std::string host = std::string("/") + name;
          const std::string inside = root + "/" + name;
          struct stat st;
          // Not every host has each of these folders, lib32 for one; absent ones are left out.
          if (lstat(host.c_str(), &st) != 0) continue;
          // lstat keeps links as links: where /bin points to usr/bin, the same relative link then
          // resolves inside the scratch root.
          if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
            if (n < 0) return false;
            // readlink does not terminate what it writes; the byte held back from its size makes
            // room for this.
            target[n] = '\0';
            if (symlink(target, inside.c_str()) != 0) return false;
          } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(inside.c_str(), 0755) != 0 || !BindReadOnly(host, inside)) return false;
          }
        }
        if (mkdir((root + "/tmp").c_str(), 01777) != 0) return false;
        // chroot leaves the working folder where it was, outside the new root, until chdir moves
        // it.
        return chroot(root.c_str()) == 0 && chdir("/") == 0;
      },
      body);
}

int Shell(const std::string& command) {
  fflush(stdout);
  fflush(stderr);
  int status = system(command.c_str());
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qen_test
