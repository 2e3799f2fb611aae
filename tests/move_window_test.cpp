// The moment between a source's last look and its removal, under a writer process that saves new
// versions over the names a batch is about to remove (told by each removal it sees), rewrites
// them in place, and saves over random ones, on tmpfs and ext4: every version saved is whole at
// the source or at the destination afterwards, and nothing is left under an aside name.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::ReadFile;
using qen_test::WriteFile;

constexpr size_t kCount = 2400;  // three batches
constexpr size_t kFileSize = 16 << 10;

// What the writer left under one name: the version it wrote last, and whether a write of its
// went into a file that was removed afterwards (it held it open from before its rename aside: a
// write that no look at the name can see, which only a lease would keep).
struct Version {
  std::string content;
  bool into_removed = false;
};

// The names of `dir` in the order in which its stream lists them: the order in which a move
// copies them and then removes them, batch by batch.
std::vector<std::string> ListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

// Saves new versions, as fast as it can, over the names just after the last one that it saw
// removed or taken aside (those a batch removes next): by a rename over them, and every third
// time by a rewrite in place; every eighth save goes to a random name. Runs until `stop` reads
// end-of-file, then writes what it left to `report`. New versions are written beforehand in
// `spare` (on the same file system), so that a save is one rename.
void Write(const std::string& dir, const std::string& spare, std::vector<Version> versions,
           int stop, const std::string& report) {
  const struct rlimit many = {8192, 8192};
  (void)setrlimit(RLIMIT_NOFILE, &many);
  const std::vector<std::string> order = ListingOrder(dir);
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(watch, dir.c_str(), IN_MOVED_FROM | IN_DELETE);
  std::mt19937 random(11);
  std::vector<int> rewritten(versions.size(), -1);  // held open to the end
  // Versions ready to be saved: spare/<k> holds ready[k].
  constexpr size_t kReady = 64;
  std::vector<std::string> ready;
  unsigned round = 0;
  auto refill = [&] {
    while (ready.size() < kReady) {
      ready.push_back(Bytes(kFileSize + round % 512, 5000 + round));
      ++round;
      WriteFile(spare + "/" + std::to_string(ready.size() - 1), ready.back());
    }
  };
  auto save = [&](size_t i) {
    if (ready.empty()) refill();
    const std::string from = spare + "/" + std::to_string(ready.size() - 1);
    if (rename(from.c_str(), (dir + "/" + std::to_string(i)).c_str()) == 0) {
      versions[i] = {ready.back(), false};
    } else {
      (void)unlink(from.c_str());
    }
    ready.pop_back();
  };
  auto rewrite = [&](size_t i) {
    const int fd = open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string content = Bytes(versions[i].content.size(), 9000 + round++);
    if (pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size())) {
      versions[i].content = content;
      if (rewritten[i] >= 0) close(rewritten[i]);
      rewritten[i] = fd;
    } else {
      close(fd);
    }
  };
  refill();
  size_t next = 0;  // the position after the last one seen removed
  alignas(struct inotify_event) char events[16384];
  for (unsigned attack = 0;; ++attack) {
    struct pollfd p = {stop, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) break;
    for (ssize_t n = read(watch, events, sizeof(events)), at = 0; n > 0 && at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(*e) + e->len);
      const auto found = e->len > 0 ? position.find(e->name) : position.end();
      if (found != position.end() && found->second + 1 > next) next = found->second + 1;
    }
    size_t at = next + attack % 3;
    if (attack % 8 == 7) at = random() % order.size();
    if (at >= order.size()) {
      if (ready.empty()) refill();
      continue;
    }
    const size_t i = std::stoul(order[at]);
    if (attack % 3 == 2) {
      rewrite(i);
    } else {
      save(i);
    }
  }
  // A file written in place that is gone from both names was removed after the write.
  for (size_t i = 0; i < versions.size(); ++i) {
    struct stat st;
    if (rewritten[i] >= 0 && fstat(rewritten[i], &st) == 0 && st.st_nlink == 0) {
      versions[i].into_removed = true;
    }
  }
  FILE* out = fopen(report.c_str(), "w");
  for (const Version& v : versions) {
    fprintf(out, "%d %zu\n", v.into_removed ? 1 : 0, v.content.size());
    fwrite(v.content.data(), 1, v.content.size(), out);
  }
  fclose(out);
}

std::vector<Version> ReadReport(const std::string& report) {
  std::vector<Version> versions(kCount);
  FILE* in = fopen(report.c_str(), "r");
  if (in == nullptr) return {};
  for (Version& v : versions) {
    int into_removed = 0;
    size_t size = 0;
    if (fscanf(in, "%d %zu", &into_removed, &size) != 2 || fgetc(in) != '\n') break;
    v.into_removed = into_removed != 0;
    v.content.resize(size);
    if (size > 0 && fread(&v.content[0], 1, size, in) != size) break;
  }
  fclose(in);
  return versions;
}

// One move of `base`/s into `base`/d under the writer, and the check.
void MoveUnderTheWriter(const std::string& base) {
  const std::string s = base + "/s";
  const std::string d = base + "/d";
  const std::string spare = base + "/spare";
  for (const std::string& dir : {s, d, spare}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  std::vector<Version> versions(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    versions[i].content = Bytes(kFileSize, 100 + i);
    WriteFile(s + "/" + std::to_string(i), versions[i].content);
  }
  int stop[2];
  ASSERT_EQ(0, pipe2(stop, O_CLOEXEC));
  fflush(stdout);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    Write(s, spare, versions, stop[0], base + "/report");
    _exit(0);
  }
  close(stop[0]);
  usleep(20000);  // the writer lists the directory and watches it before the move starts
  qen_test::LogCapture log;
  recursiveMove(s.c_str(), d.c_str());
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  versions = ReadReport(base + "/report");
  ASSERT_EQ(kCount, versions.size());

  size_t lost = 0;
  size_t into_removed = 0;
  size_t at_source = 0;
  for (size_t i = 0; i < kCount; ++i) {
    const std::string name = std::to_string(i);
    if (ReadFile(s + "/" + name) == versions[i].content) {
      ++at_source;
      continue;
    }
    if (ReadFile(d + "/" + name) == versions[i].content) continue;
    if (versions[i].into_removed) {
      ++into_removed;
      continue;
    }
    if (++lost <= 5) ADD_FAILURE() << s << "/" << name << ": its last version is at neither end";
  }
  EXPECT_EQ(0u, lost) << "of " << kCount;
  size_t kept_beside = 0;
  for (const std::string& root : {s, d}) {
    for (const auto& [path, what] : qen_test::Snapshot(root)) {
      EXPECT_EQ(std::string::npos, path.find(".qen-aside")) << root << ": " << path;
      kept_beside += path.find(" (kept") != std::string::npos ? 1 : 0;
    }
  }
  size_t kept = 0;
  for (const std::string& line : log.Messages()) {
    kept += line.find(" changed since it was copied, kept") != std::string::npos ? 1 : 0;
  }
  printf(
      "[          ] %zu of %zu last versions at the source (%zu sources kept as changed), "
      "%zu kept beside a name taken again, %zu written in place into a file removed after\n",
      at_source, kCount, kept, kept_beside, into_removed);
}

TEST(MoveWindow, WriterSavingOverTheNextNamesLosesNothingOnTmpfs) {
  QEN_REQUIRE_ROOT();
  qen_test::TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "vol", "size=256m"));
    MoveUnderTheWriter(t / "vol");
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

TEST(MoveWindow, WriterSavingOverTheNextNamesLosesNothingOnExt4) {
  QEN_REQUIRE_ROOT();
  qen_test::TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "img", 256));
    ASSERT_TRUE(qen_test::MountImage(t / "img", t / "vol", "ext4"));
    MoveUnderTheWriter(t / "vol");
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

}  // namespace
