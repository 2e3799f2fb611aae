// Listing a directory: Qen_UtilsCheckDir, Qen_UtilsOpenDir, Qen_UtilsReadDir and
// Qen_UtilsCloseDir.
#include <dirent.h>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "platform/unique_fd.h"

// The directory counts only if it opens for reading, so one that exists but may not be read gives
// 0 too.
int Qen_UtilsCheckDir(const char* path) {
  if (!qen::NamesSomething(path)) return 0;
  qen::UniqueFd fd(qen::OpenDirectoryPath(path));
  return fd.ok() ? 1 : 0;
}

DIR* Qen_UtilsOpenDir(const char* path) {
  if (!qen::NamesSomething(path)) return nullptr;
  // release() hands the stream to the caller, who ends it with Qen_UtilsCloseDir.
  return qen::Fdopendir(qen::UniqueFd(qen::OpenDirectoryPath(path))).release();
}

int Qen_UtilsReadDir(DIR* dir, Qen_UtilsDirEntry* entry) {
  if (entry == nullptr) return 0;
  // Set before any return below, so a null stream, the end and a read error leave no stale type.
  entry->type = QEN_ENTRY_NONE;
  if (dir == nullptr) return 0;
  const struct dirent* ent = readdir(dir);
  if (ent == nullptr) return 0;
  qen::FillDirEntry(dirfd(dir), ent, entry);
  return 1;
}

int Qen_UtilsCloseDir(DIR* dir) {
  if (dir != nullptr) closedir(dir);
  return 1;
}
