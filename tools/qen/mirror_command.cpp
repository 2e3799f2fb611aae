// qen mirror: the library's mirror of a tree's directories (__ProcesRmpDir, or with --hidden
// __ProcesRmpDirIncludeHidden), whose outcome qen checks itself.
#include <string.h>

#include <string>

#include "Qen_utils.h"
#include "dry_run.h"
#include "file_probes.h"
#include "messages.h"
#include "qen.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// Reproduces a folder tree through the library and judges the result from the file system, since
// the library's mirror calls hand back no status here. The source is probed first, and that answer
// picks the path: a dry run that only prints, or the library call followed by checks of source and
// then destination.
int RunMirror(const Invocation& inv);

const Subcommand kMirrorSubcommand = {
    "mirror",
    RunMirror,
    "--hidden --dry-run",
    "SRC DST",
    "[--hidden] [--dry-run] SRC DST",
    "reproduce SRC's folders below DST",
    "Creates DST and, below it, a folder for every folder below SRC; no file is copied and\n"
    "nothing is removed (__ProcesRmpDir). Names beginning with '.' are left out, or with\n"
    "--hidden taken in (__ProcesRmpDirIncludeHidden); either way each is logged.\n"
    "--dry-run says which folders would be made (\"would make 'DST/a'\") and touches nothing.\n"
    "The mirror reports nothing, so qen checks the outcome itself.\n"
    "Exit status: 0 when SRC opened and DST is a directory afterwards; 1 otherwise.\n"};

}  // namespace

Subcommand MirrorSubcommand() { return kMirrorSubcommand; }

namespace {

int RunMirror(const Invocation& inv) {
  bool hidden = inv.Has("--hidden");
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  bool src_opens = Qen_UtilsCheckDir(src.c_str()) == 1;
  // Read before the library runs, so the message below gives the state SRC was in beforehand.
  int src_errno = src_opens ? 0 : DirectoryError(src);
  if (src_opens && inv.Has("--dry-run")) {
    DryRunMirror(hidden, src, dst);
    return kExitOk;
  }
  // LibraryReason below reads the recent log lines, so older ones must go first or they could be
  // blamed for this failure.
  ForgetLogLines();
  // A SRC that does not open still goes to the library, except under --dry-run, which must touch
  // nothing.
  if (src_opens || !inv.Has("--dry-run")) {
    if (hidden) {
      __ProcesRmpDirIncludeHidden(src.c_str(), dst.c_str());
    } else {
      __ProcesRmpDir(src.c_str(), dst.c_str());
    }
  }
  if (!src_opens) {
    Complain(inv, "cannot mirror " + Quoted(src) + ": " +
                      (src_errno != 0 ? strerror(src_errno) : "it does not open as a directory") +
                      "; nothing was made");
    return kExitFailed;
  }
  // Only DST itself is examined; a folder missing below it leaves the exit status 0.
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    int dst_errno = DirectoryError(dst);
    Complain(inv, Quoted(dst) + " is not a directory afterwards: " +
                      (dst_errno != 0 ? strerror(dst_errno) : LibraryReason(0, "unknown")));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace
}  // namespace qen_tool
