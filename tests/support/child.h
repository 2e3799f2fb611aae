// Runs a test body in a forked child: as it is, with a set-up step of its own (a resource
// limit, say), unprivileged, in a private mount namespace, or with a scratch root file system.
// Failures inside the body (EXPECT_*, ASSERT_*) are printed by the child and turn into a failure
// of the calling test, whose message says how the child ended (its exit status, or the signal
// that killed it) and, file and line first, each check that failed in it, in order, also when a
// signal ended it afterwards; a body that finds it cannot make its point calls SkipChild, and
// the calling test is reported as skipped.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace qen_test {

// The uid and gid an unprivileged child runs as (nobody/nogroup on Debian).
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

bool IsRoot();

// A step the child takes before its body; false (with errno set) fails the calling test.
using ChildSetup = std::function<bool()>;

// Forks; the child runs `setup` (when given) and then `body`, and exits. Returns after the child
// ended; the calling test fails if the set-up or the body failed, or the child died by a signal,
// and is skipped if the body called SkipChild. For tests that change the process's limits,
// signal dispositions, mask or environment, or that may hang (with an alarm in the body).
void RunForked(const std::function<void()>& body);
void RunForked(const ChildSetup& setup, const std::function<void()>& body);

// Ends a child body at once, with the calling test reported as skipped because of `why`.
[[noreturn]] void SkipChild(const std::string& why);

// Set-up steps: the soft and hard limit of `resource` (RLIMIT_AS, RLIMIT_NOFILE, ...) set to
// `limit`; the descriptor limit set to `spare` above the descriptors open in the child.
ChildSetup Limit(int resource, rlim_t limit);
ChildSetup SpareDescriptors(int spare);

// True when this process may create mount namespaces (root with CAP_SYS_ADMIN).
bool CanUseMountNamespaces();

// Forks; the child drops to kUnprivilegedUid/Gid (no supplementary groups), runs `body` and
// exits. Returns after the child ended; the calling test fails if the body failed.
void RunUnprivileged(const std::function<void()>& body);

// In a child that RunUnprivileged started: takes away the process's threads (RLIMIT_NPROC 0;
// root is not held to it) and checks that no thread can be started any more. Call it under
// ASSERT_NO_FATAL_FAILURE.
void ForbidThreads();

// Forks; the child enters a private mount namespace (every mount below / made private, so
// nothing it mounts is seen outside and everything is undone when it exits), runs `body`.
void RunInMountNamespace(const std::function<void()>& body);

// Like RunInMountNamespace, but the child's root is a fresh tmpfs in which /usr, /bin, /sbin,
// /lib*, /etc, /dev, /proc and /sys of the host are bind-mounted read-only (or linked, where
// the host has a link). Inside, paths such as /storage, /mnt/media_rw or even / itself are the
// scratch root's own: a mistake cannot reach the host. `body` runs with / as working directory.
void RunInScratchRoot(const std::function<void()>& body);

// Runs a shell command (inside a child body, say). Returns its exit status, -1 if it did not
// run. Its output goes to the test's output.
int Shell(const std::string& command);

}  // namespace qen_test

#define QEN_REQUIRE_ROOT()                                                  \
  do {                                                                      \
    if (!::qen_test::CanUseMountNamespaces())                               \
      GTEST_SKIP() << "needs root with mount namespaces (CI runs as root)"; \
  } while (0)
