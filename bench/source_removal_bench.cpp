// What the removal of one copied source costs (the step a move takes for each file once its copy
// is on storage: the checks, the name's removal, the emptying), per file, on tmpfs and on the
// disk that holds the build tree: 10,000 files of 4 KiB in one directory, removed one by one, in
// several rounds. Prints the median and the extremes of the rounds, in microseconds a file.
//
//   source_removal_bench [rounds]   (default 9; as root the tmpfs case runs in a private mount
//                                    namespace; QEN_BENCH_DIR picks the disk directory)
#include <android/log.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "files/file_identity.h"
#include "files/remove.h"

namespace {

constexpr int kFiles = 10000;

void DiscardLog(const struct __android_logger_data*, const char*) {}

// One round in the fresh directory `dir`: the files made and on storage, then each removed as a
// move removes a copied source. Microseconds a file; negative when the round failed.
double Round(const std::string& dir) {
  static const std::string bytes(4096, 'q');
  if (mkdir(dir.c_str(), 0755) != 0) return -1;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  std::vector<qen::FileIdentity> identities;
  char name[32];
  for (int i = 0; i < kFiles; ++i) {
    snprintf(name, sizeof(name), "IMG_%05d.jpg", i);
    const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != 4096 || fstat(fd, &st) != 0) abort();
    close(fd);
    names.push_back(name);
    identities.push_back(qen::FileIdentity::Of(st));
  }
  sync();
  const auto start = std::chrono::steady_clock::now();
  int removed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/" + names[i];
    removed +=
        qen::RemoveCopiedSource(dir_fd, names[i].c_str(), path.c_str(), identities[i], true) == 0
            ? 1
            : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(dir_fd);
  rmdir(dir.c_str());
  return removed == kFiles ? seconds * 1e6 / kFiles : -1;
}

void Report(const char* where, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  printf("%-6s %8.2f us/file (median of %zu rounds; %.2f .. %.2f)\n", where, us[us.size() / 2],
         us.size(), us.front(), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 9;
  __android_log_set_logger(DiscardLog);
  // Only a directory of its own, made anew, is written and removed (see MakeOwnFolder).
  const std::string base = qen_bench::MakeOwnDir(getenv("QEN_BENCH_DIR"), "source-removal-bench");
  if (base.empty()) return 1;
  const std::string tmpfs = base + "/tmpfs";
  mkdir(tmpfs.c_str(), 0755);
  // The tmpfs lives in this process's own mount namespace: it goes away with the process.
  const bool have_tmpfs = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                          mount("bench", tmpfs.c_str(), "tmpfs", 0, "size=512m") == 0;
  if (!have_tmpfs) fprintf(stderr, "no private tmpfs (needs root): tmpfs case skipped\n");
  std::vector<double> on_tmpfs;
  std::vector<double> on_disk;
  for (int r = 0; r < rounds; ++r) {
    if (have_tmpfs) on_tmpfs.push_back(Round(tmpfs + "/r" + std::to_string(r)));
    on_disk.push_back(Round(base + "/disk" + std::to_string(r)));
  }
  Report("tmpfs", on_tmpfs);
  Report("disk", on_disk);
  if (have_tmpfs) umount2(tmpfs.c_str(), MNT_DETACH);
  qen_bench::Run({"rm", "-rf", "--", base});
  return 0;
}
