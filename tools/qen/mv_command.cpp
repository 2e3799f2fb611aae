// qen mv: the merge of a directory SRC into DST (the library's recursiveMove, with the tool's
// choice per file for -n, -i, -b and -u), the move of one file or of a symbolic link, and the
// checks that refuse a move before anything is touched. The watchers of a move are move_watch.h's,
// and what it left is move_outcome.h's to tell.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "copy_failure.h"
#include "dry_run.h"
#include "file_probes.h"
#include "files/move.h"
#include "merge_choice.h"
#include "messages.h"
#include "move_count.h"
#include "move_outcome.h"
#include "move_watch.h"
#include "path_names.h"
#include "qen.h"
#include "quoting.h"
#include "terminal.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

int RunMv(const Invocation& inv);

const Subcommand kMvSubcommand = {
    "mv",
    RunMv,
    "-n|--no-clobber -i|--interactive -b|--backup -u|--update --dry-run",
    "SRC DST",
    "[-v] [-n|-i|-b|-u] [--dry-run] SRC DST",
    "merge the folder SRC into DST, or move SRC there",
    "Unlike mv(1), an existing directory DST is merged into, not moved below: the contents\n"
    "of SRC go into DST itself (qen mv photos backup puts photos/a.jpg at backup/a.jpg).\n"
    "A file of DST that has a namesake in SRC is REPLACED by it unless an option says\n"
    "otherwise; on a terminal qen says before the move how many files it will replace, and\n"
    "after it how many it replaced.\n"
    "  -n, --no-clobber   a file that exists at DST is left at both places, never written\n"
    "                     (nor one that appears there while the move runs)\n"
    "  -i, --interactive  asks before replacing each file (\"overwrite 'backup/a.jpg'?\")\n"
    "  -b, --backup       keeps each file replaced as NAME~ beside it\n"
    "  -u, --update       replaces a file only by a newer one\n"
    "  -v, --verbose      prints \"'photos/a.jpg' -> 'backup/a.jpg'\" for each file moved\n"
    "  --dry-run          says what would be moved, replaced or kept; touches nothing\n"
    "Moves the contents of the directory SRC (recursiveMove): into DST when DST is a\n"
    "directory (each file copied, flushed, checked and its source removed, folders merged;\n"
    "the merged source folders stay, emptied), else SRC is renamed to DST; on another file\n"
    "system DST is made and SRC merged into it, then removed if it is left empty (no mv(1)\n"
    "is run). A file SRC is moved the same way, one file: to DST, or into DST when that is\n"
    "a folder. A symbolic link SRC is moved itself, as mv does, to a name where nothing\n"
    "stands (never merged, never followed). A DST that is SRC itself, lies below it, or is\n"
    "the folder SRC is in (qen mv photos .), is refused before anything is touched.\n"
    "On a terminal the status line shows the files moved, bytes, percent and time left.\n"
    "Ctrl-C stops the move where it is: every file is whole at the source or at DST (each\n"
    "copy reaches storage before its source goes), the status line is finished and qen says\n"
    "\"stopped after N files; the rest are still at the source; the same command finishes\n"
    "the move\", and how many files are whole at both places, with exit status 130. A file\n"
    "whose copy was under way stays at the source.\n"
    "Files copied into an existing folder are created with the permission bits 0777 less\n"
    "the umask (with umask 022, rwxr-xr-x), as qen cp does; a folder renamed whole keeps\n"
    "its modes, and a folder made on another file system gets its source's.\n"
    "recursiveMove reports nothing, so qen checks the outcome itself.\n"
    "Exit status: 0 when everything was moved or kept as asked; 1 when SRC does not open,\n"
    "DST is refused (nothing is done), or entries were left behind (their number is\n"
    "printed, and the first few are named with the reason each stayed); 130 when Ctrl-C\n"
    "stopped it.\n"};

}  // namespace

Subcommand MvSubcommand() { return kMvSubcommand; }

namespace {

// A move onto SRC itself or into a directory below it is refused before anything is touched, as mv
// refuses it: the merge would otherwise walk into what it is making. DST need not exist; the
// part of it that does is resolved (links followed) and its directories up to the root compared
// with SRC by device and inode.
bool MoveTargetAllowed(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  struct stat src_st;
  if (stat(src.c_str(), &src_st) != 0) return true;  // the move itself says what is wrong
  std::string existing = dst;
  bool whole = true;  // `existing` is DST itself
  struct stat st;
  while (stat(existing.c_str(), &st) != 0) {
    size_t end = existing.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : existing.rfind('/', end);
    if (slash == std::string::npos) {
      existing = ".";
    } else {
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    whole = false;
    if (existing == "." || existing == "/") break;
  }
  char* resolved = realpath(existing.c_str(), nullptr);
  if (resolved == nullptr) return true;
  std::string folder = resolved;
  free(resolved);
  for (bool first = true;; first = false) {
    if (stat(folder.c_str(), &st) == 0 && st.st_dev == src_st.st_dev &&
        st.st_ino == src_st.st_ino) {
      if (first && whole) {
        Complain(inv, Quoted(src) + " and " + Quoted(dst) + " are the same file");
      } else {
        Complain(inv,
                 "cannot move " + Quoted(src) + " to a subdirectory of itself, " + Quoted(dst));
      }
      return false;
    }
    if (folder == "/") return true;
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

// The rules of qen mv's options.
MergeRules MoveRules(const Invocation& inv) {
  MergeRules rules;
  rules.no_clobber = inv.Has("-n");
  rules.interactive = inv.Has("-i");
  rules.backup = inv.Has("-b");
  rules.update = inv.Has("-u");
  rules.verbose = inv.verbose;
  return rules;
}

void OnRemoved(void* context, const std::string& path) {
  static_cast<MergeChoice*>(context)->NoteRemoved(path);
}

// Runs `move(options)`, the library's move with the options that make `choice` decide each
// file, watched as qen watches every move: each removal noted in `choice`, Ctrl-C taken, and
// the progress of `bytes` drawn while it runs.
template <typename Move>
void RunWatched(MergeChoice& choice, uint64_t bytes, Move move) {
  WatchRemovals(OnRemoved, &choice);
  qen::MoveOptions options;
  options.choose = MergeChoice::Choose;
  options.choose_context = &choice;
  InterruptWatch interrupt(&choice);
  interrupt.Start();
  MoveProgress progress(&choice, bytes);
  progress.Start();
  move(options);
  interrupt.Finish();
  progress.Finish();
  WatchRemovals(nullptr, nullptr);
}

// A symbolic link SRC is moved itself, as mv moves it: to DST, or into DST when that is a
// directory, only where nothing stands yet (a rename that replaces nothing, or a new link made and
// the old one removed across file systems). It is never merged into and never followed.
int MoveLink(const Invocation& inv, const MergeRules& rules, bool dry_run) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  struct stat st;
  const std::string target =
      lstat(dst.c_str(), &st) == 0 && IsDirectory(dst) ? Below(dst, BaseName(src)) : dst;
  if (lstat(target.c_str(), &st) == 0) {
    if (rules.no_clobber) return kExitOk;
    Complain(inv, "cannot move the symbolic link " + Quoted(src) + " to " + Quoted(target) + ": " +
                      strerror(EEXIST) + " (a link is moved only to a new name)");
    return kExitFailed;
  }
  if (dry_run) {
    printf("would move the symbolic link %s -> %s\n", Quoted(src).c_str(), Quoted(target).c_str());
    return kExitOk;
  }
  if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    char text[4096];
    ssize_t n = -1;
    const bool other_volume = errno == EXDEV || errno == EINVAL;
    if (!other_volume || (n = readlink(src.c_str(), text, sizeof(text) - 1)) < 0 ||
        (text[n] = '\0', symlink(text, target.c_str())) != 0 || unlink(src.c_str()) != 0) {
      Complain(inv,
               "cannot move " + Quoted(src) + " to " + Quoted(target) + ": " + strerror(errno));
      return kExitFailed;
    }
  }
  if (rules.verbose) PrintArrow(src, target);
  return kExitOk;
}

// Why a directory cannot take what the move brings or gives away: 0, or the error access(2) gives
// for writing into it.
int NotWritable(const std::string& folder) {
  return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// qen mv of one file SRC: to DST, or into DST when that is a directory, copied, flushed and checked
// before its source goes (the library's move of one file).
int MoveOne(const Invocation& inv, const MergeRules& rules, bool dry_run) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  const bool into = IsDirectory(dst);
  if (!into && dst.back() == '/') {
    Complain(inv, "cannot move " + Quoted(src) + " to " + Quoted(dst) + ": " + strerror(ENOTDIR));
    return kExitFailed;
  }
  const std::string target = into ? Below(dst, BaseName(src)) : dst;
  struct stat there;
  const bool stands = lstat(target.c_str(), &there) == 0;
  if (stands && S_ISDIR(there.st_mode)) {
    Complain(inv,
             "cannot overwrite directory " + Quoted(target) + " with non-directory " + Quoted(src));
    return kExitFailed;
  }
  for (const std::string& folder : {DirOf(target), DirOf(src)}) {
    if (const int error = NotWritable(folder)) {
      Complain(inv,
               "cannot move " + Quoted(src) + " to " + Quoted(target) + ": " + strerror(error));
      return kExitFailed;
    }
  }
  if (dry_run) {
    printf("%s\n", stands ? DryRunChoice(rules, src, target, there).c_str()
                          : ("would move " + Quoted(src) + " -> " + Quoted(target)).c_str());
    return kExitOk;
  }
  MergeChoice choice(rules);
  int saved_errno = 0;
  RunWatched(choice, SizeOf(src), [&](const qen::MoveOptions& options) {
    ForgetLogLines();
    errno = 0;
    qen::MoveOneFile(src.c_str(), target.c_str(), options);
    saved_errno = errno;
  });
  if (choice.Kept(src)) {
    if (rules.verbose) Complain(inv, "not replacing " + Quoted(target));
    return kExitOk;
  }
  if (!Exists(src) && Exists(target)) return kExitOk;
  if (KeptAsChanged(src)) {
    Complain(inv, "not moved: " + Quoted(src) +
                      ": it changed after it was copied (another process wrote it), so it "
                      "stays; the same command moves it");
    return kExitFailed;
  }
  if (!choice.BackupFailure(src).empty()) {
    Complain(inv, "not moved: " + Quoted(src) + ": " + choice.BackupFailure(src));
    return kExitFailed;
  }
  if (choice.Exclusive(src) && Exists(target)) {
    Complain(inv, "not moved: " + Quoted(src) + ": " + NotWrittenOver(target));
    return kExitFailed;
  }
  // The copy's own reason, as qen cp gives it ("'f' and './f' are the same file", ...).
  Complain(inv, CopyFailure(src, target, saved_errno));
  return kExitFailed;
}

// Files below `src`, their bytes, those whose namesake at `dst` is a file the merge would write
// over, and the directories (below `src`, the highest only) that have no counterpart at `dst` and
// so go whole.
struct TreeTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t namesakes = 0;
  std::vector<std::string> whole;
};

TreeTotals Measure(const std::string& src, const std::string& dst) {
  TreeTotals totals;
  const std::string root = src + "/.";
  WalkTree(root, 0, [&](const char* path, const struct stat& st, int type, int) {
    const std::string rel = std::string(path).substr(std::min(strlen(path), root.size() + 1));
    struct stat there;
    if (type == FTW_D && !rel.empty() && lstat((dst + "/" + rel).c_str(), &there) != 0 &&
        (totals.whole.empty() ||
         rel.compare(0, totals.whole.back().size() + 1, totals.whole.back() + "/") != 0)) {
      totals.whole.push_back(rel);
    }
    if (type != FTW_F || !S_ISREG(st.st_mode)) return 0;
    ++totals.files;
    totals.bytes += static_cast<uint64_t>(st.st_size);
    if (lstat((dst + "/" + rel).c_str(), &there) == 0 && S_ISREG(there.st_mode)) {
      ++totals.namesakes;
    }
    return 0;
  });
  return totals;
}

// Whether the directory `dst` is the directory that holds `src`: a merge there would spill SRC's
// contents beside it.
bool IsParentOf(const std::string& dst, const std::string& src) {
  struct stat a;
  struct stat b;
  return stat(dst.c_str(), &a) == 0 && stat(DirOf(src).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int RunMv(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  const MergeRules rules = MoveRules(inv);
  const bool dry_run = inv.Has("--dry-run");
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    Complain(inv, "cannot move " + Quoted(src) + ": " + strerror(errno) + "; nothing was moved");
    return kExitFailed;
  }
  if (S_ISLNK(st.st_mode) && src.back() != '/') return MoveLink(inv, rules, dry_run);
  if (!S_ISDIR(st.st_mode) && !IsDirectory(src)) return MoveOne(inv, rules, dry_run);
  if (!Qen_UtilsCheckDir(src.c_str())) {
    // recursiveMove would return without a word; say why nothing happens.
    int err = DirectoryError(src);
    Complain(inv, "cannot move " + Quoted(src) + ": " +
                      (err != 0 ? strerror(err) : "it does not open as a directory") +
                      "; nothing was moved");
    return kExitFailed;
  }
  if (!MoveTargetAllowed(inv)) return kExitFailed;
  struct stat there;
  // What DST names, a link followed: a file, a link to one or a link that leads nowhere is never
  // replaced by a directory.
  const bool stands = stat(dst.c_str(), &there) == 0;
  const bool merge = stands && S_ISDIR(there.st_mode);
  if ((stands && !merge) || (!stands && lstat(dst.c_str(), &there) == 0)) {
    Complain(inv,
             "cannot overwrite non-directory " + Quoted(dst) + " with directory " + Quoted(src));
    return kExitFailed;
  }
  if (merge && IsParentOf(dst, src)) {
    Complain(inv, Quoted(src) + " and " + Quoted(Below(dst, BaseName(src))) + " are the same file");
    return kExitFailed;
  }
  // The move writes into DST (or its directory) and removes from SRC: a directory that refuses
  // either would leave every entry behind, each with the same reason. (A merge writes into DST and
  // removes from SRC; a move whole renames SRC from its directory into DST's.)
  const std::vector<std::string> written =
      merge ? std::vector<std::string>{dst, src} : std::vector<std::string>{DirOf(dst), DirOf(src)};
  for (const std::string& folder : written) {
    if (const int error = NotWritable(folder)) {
      Complain(inv, "cannot move " + Quoted(src) + " to " + Quoted(dst) + ": " + strerror(error) +
                        "; nothing was moved");
      return kExitFailed;
    }
  }
  if (dry_run) {
    if (merge) {
      DryRunMerge(rules, src, dst);
    } else {
      printf("would move %s -> %s (the folder whole)\n", Quoted(src).c_str(), Quoted(dst).c_str());
    }
    return kExitOk;
  }
  const TreeTotals totals = merge ? Measure(src, dst) : TreeTotals{};
  const bool tell = StderrIsTerminal() && !rules.no_clobber && !rules.update &&
                    !rules.interactive && totals.namesakes > 0;
  if (tell) {
    Complain(inv, Files(totals.namesakes) + " of " + Quoted(dst) + " will be replaced by " +
                      (totals.namesakes == 1 ? "its namesake" : "their namesakes") + " from " +
                      Quoted(src) + (rules.backup ? " (the old ones kept as NAME~)" : ""));
  }
  MergeChoice choice(rules);
  RunWatched(choice, totals.bytes, [&](const qen::MoveOptions& options) {
    qen::MoveTree(src.c_str(), dst.c_str(), options);
  });
  if (rules.verbose) {
    // The files are told as their sources go; a directory moved whole is told once it is there.
    for (const std::string& rel : totals.whole) {
      const std::string from = Below(src, rel);
      const std::string to = Below(dst, rel);
      if (!Exists(from) && Exists(to)) PrintArrow(from, to);
    }
    if (!merge && !Exists(src) && Exists(dst)) PrintArrow(src, dst);
  }
  const int status = MoveOutcome(inv, choice);
  if (tell) Complain(inv, "replaced " + Files(choice.ReplacedCount()) + " of " + Quoted(dst));
  if (const size_t kept = choice.KeptCount()) {
    Complain(inv, Files(kept) +
                      (kept == 1 ? " was not replaced and stays" : " were not replaced and stay") +
                      " at the source (a namesake stands at " + Quoted(dst) + ")");
  }
  return status;
}

}  // namespace
}  // namespace qen_tool
