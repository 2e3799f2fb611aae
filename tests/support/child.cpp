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
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// In a child that RunForked started, where the checks that fail in it are written for its parent
// (a memory file the parent made before the fork); -1 in the parent, or when there is none.
int report_fd = -1;

// Each record ends with a NUL: where the child's check was and what it said, or what its
// set-up step said. One write a record, so that threads of the child do not mix theirs.
void Report(const std::string& record) {
  if (report_fd < 0) return;
  const std::string with_end = record + '\0';
  ssize_t ignored = write(report_fd, with_end.data(), with_end.size());
  (void)ignored;
}

// Passes every check that fails in a child to its parent as it fails, so that the parent can
// name it even when the child dies afterwards.
class ReportToParent : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const char* file = result.file_name() != nullptr ? result.file_name() : "(unknown file)";
    Report(std::string(file) + ":" + std::to_string(result.line_number()) + ": " +
           result.summary());
  }
};

// In the child, once after the fork: its failed checks go to `fd`. A child of a child reports to
// its own parent only.
void ReportTo(int fd) {
  static bool listening = false;
  if (!listening) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReportToParent);
    listening = true;
  }
  report_fd = fd;
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
}

// The records the child wrote to `fd`, in order.
std::vector<std::string> Reported(int fd) {
  std::vector<std::string> records;
  if (fd < 0) return records;
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
  for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
    records.push_back(all.substr(at, end - at));
  }
  return records;
}

// What the parent says of a child that failed: how it ended, then each record it left, its
// continuation lines indented under it.
std::string ChildFailure(pid_t pid, int status, const std::vector<std::string>& records) {
  std::string text = "the child (pid " + std::to_string(pid) + ") ";
  if (WIFSIGNALED(status)) {
    text += "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
            strsignal(WTERMSIG(status)) + ")";
  } else {
    text += "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (records.empty()) return text + "; no check had failed in it (see its output above)";
  text += records.size() == 1 ? "; what failed in it:" : "; what failed in it, in order:";
  for (const std::string& record : records) {
    text += "\n  ";
    for (char c : record) {
      text += c;
      if (c == '\n') text += "    ";
    }
  }
  return text;
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

void RunForked(const ChildSetup& setup, const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  // Where the child's failed checks are kept for this side; a test without one still runs, with
  // the child's output alone to say what failed.
  const int report = memfd_create("qen-test-child-checks", MFD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0 && report >= 0) close(report);
  ASSERT_GE(pid, 0) << strerror(errno);
  if (pid == 0) {
    ReportTo(report);
    if (setup && !setup()) {
      const std::string why = strerror(errno);
      fprintf(stderr, "child set-up failed: %s\n", why.c_str());
      fflush(stderr);
      Report("its set-up step: " + why);
      _exit(3);
    }
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const std::vector<std::string> records = Reported(report);
  if (report >= 0) close(report);
  ASSERT_EQ(pid, waited);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << ChildFailure(pid, status, records);
  } else if (WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "skipped in the child (see its output above)";
  } else if (WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << ChildFailure(pid, status, records);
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
  // The directory is made (and removed) by the parent; the child mounts only on it.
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
