// Directory-structure mirroring: every directory below a source gets a counterpart of the same
// name below a destination; files are left alone and nothing is removed.
#include <sys/stat.h>

#include "Qen_utils.h"
#include "utils/dir_walk.h"
#include "utils/log.h"
#include "utils/unique_fd.h"

namespace qen {
namespace {

struct MirrorRun {
  bool include_hidden;
  // The destination directory itself, once made: a source directory with this identity is the
  // mirror's own output (a destination inside its source) and is not descended into.
  bool have_destination;
  dev_t destination_dev;
  ino_t destination_ino;
};

void MirrorLevel(const MirrorRun& run, DirWalk& dir, const char* src, const char* dst);

// Mirrors the open source directory `dir` (named `src`) onto `dst`, making `dst` first.
void MirrorInto(const MirrorRun& run, DirWalk& dir, const char* src, const char* dst) {
  Qen_UtilsMakeDir(dst);  // not examined: the walk below goes on even when it was not made
  MirrorLevel(run, dir, src, dst);
}

void MirrorLevel(const MirrorRun& run, DirWalk& dir, const char* src, const char* dst) {
  PathBuffer src_child;
  PathBuffer dst_child;
  if (!src_child || !dst_child) return;
  while (const Qen_UtilsDirEntry* entry = dir.Next()) {
    if (entry->name[0] == '.') {
      if (!run.include_hidden) {
        QEN_LOG("ignore folder = %s", entry->name);
        continue;
      }
      QEN_LOG("include hidden folder also = %s", entry->name);
    }
    if (entry->type != QEN_ENTRY_DIR) continue;
    const bool src_fits = JoinPath(src_child, src, entry->name);
    // A destination path that does not fit is cut; making it then fails as the platform
    // refuses such a path, and the walk below goes on as for any directory not made.
    JoinPath(dst_child, dst, entry->name);
    // A source path that does not fit names nothing the platform can open: such a child is
    // reported as one that does not open, by the cut path.
    DirWalk child = src_fits ? DirWalk::OpenChild(dir.fd(), entry->name) : DirWalk();
    if (!child) {
      QEN_LOG("not able to open : %s", src_child.get());
      continue;
    }
    if (run.have_destination) {
      struct stat st;
      if (child.Stat(&st) && st.st_dev == run.destination_dev && st.st_ino == run.destination_ino) {
        continue;
      }
    }
    MirrorInto(run, child, src_child.get(), dst_child.get());
  }
}

void Mirror(const char* src, const char* dst, bool include_hidden) {
  if (src == nullptr || dst == nullptr) return;
  DirWalk top = DirWalk::OpenPath(src);
  if (!top) {
    QEN_LOG("not able to open : %s", src);
    return;
  }
  MirrorRun run{include_hidden, false, 0, 0};
  Qen_UtilsMakeDir(dst);
  UniqueFd destination(OpenDirectoryPath(dst));
  struct stat st;
  if (destination.ok() && fstat(destination.get(), &st) == 0) {
    run.have_destination = true;
    run.destination_dev = st.st_dev;
    run.destination_ino = st.st_ino;
  }
  destination.reset();
  MirrorLevel(run, top, src, dst);
}

}  // namespace
}  // namespace qen

void __ProcesRmpDir(const char* src, const char* dst) { qen::Mirror(src, dst, false); }

void __ProcesRmpDirIncludeHidden(const char* src, const char* dst) { qen::Mirror(src, dst, true); }
