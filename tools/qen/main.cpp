// qen: one subcommand per operation of libQen_utils. Parses the common options (-q, --help,
// "--"), then hands the operands to the subcommand.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qen.h"
#include "terminal.h"

namespace qen_tool {
namespace {

struct Command {
  const char* name;
  int (*run)(const Invocation&);
  const char* synopsis;  // one line, for "qen --help"
  const char* help;      // the whole text of "qen NAME --help"
};

// The statuses every subcommand shares; each help text says what 0 and 1 mean for it.
constexpr char kCommonHelp[] =
    "\nCommon options:\n"
    "  -q        drop the library's log lines (by default they go to standard error,\n"
    "            as liblog prints them on a host)\n"
    "  --help    this text\n"
    "  --        end of options: what follows are operands, even when they begin with '-'\n"
    "Exit status: 2 for a usage error (a one-line message names the problem).\n";

const Command kCommands[] = {
    {"mkdir", RunMkdir, "mkdir PATH              create PATH with every missing parent",
     "Usage: qen mkdir [-q] PATH\n"
     "Creates PATH with every missing parent (Qen_UtilsMakeDir, mode 0755 less umask).\n"
     "Exit status: 0 when the library reports success (the whole chain exists as folders),\n"
     "1 when it reports failure (a message says why, e.g. the volume is full).\n"},
    {"ls", RunLs, "ls DIR                  list DIR: type and name per entry",
     "Usage: qen ls [-q] DIR\n"
     "Lists DIR through Qen_UtilsReadDir, one entry a line: \"dir\" or \"file\" (anything that\n"
     "is not a directory, links included), a tab, the name. \".\" and \"..\" are listed as\n"
     "the library delivers them.\n"
     "Exit status: 0 when DIR opened as a directory, 1 when it did not.\n"},
    {"size", RunSize, "size FILE               size of FILE in bytes",
     "Usage: qen size [-q] FILE\n"
     "Prints the size of FILE in bytes (Qen_UtilsGetFileSize64Bits).\n"
     "Exit status: 0 with the size; 1 when FILE cannot be opened for reading (the library\n"
     "reports 0 then, as for an empty file) or cannot be measured (all bits set).\n"},
    {"df", RunDf, "df PATH                 free bytes of the volume holding PATH",
     "Usage: qen df [-q] PATH\n"
     "Prints the free bytes of the volume that holds PATH (QEN_GetFreeSpace: free blocks\n"
     "times block size, blocks reserved for root included).\n"
     "Exit status: 0 on the library's success, 1 on its failure.\n"},
    {"rm", RunRm, "rm PATH                 remove a file, or a directory with all below it",
     "Usage: qen rm [-q] PATH\n"
     "Removes PATH: a directory (not a link to one) with everything below it\n"
     "(Qen_UtilsDeleteDirEx), anything else as one file (Qen_UtilsDeleteFile; a link is\n"
     "removed, never what it points to). qen refuses to remove the root folder.\n"
     "Exit status: 0 when the library removed PATH, 1 when it did not.\n"},
    {"cp", RunCp, "cp SRC DST              copy a file, with progress and Ctrl-C",
     "Usage: qen cp [-q] SRC DST\n"
     "Copies the file SRC to the file path DST (Qen_UtilsCopyFile; DST names the file to\n"
     "write, not a folder to copy into). On a terminal a progress bar shows bytes, percent\n"
     "and rate. Ctrl-C sets the copy's cancellation flag: the copy stops after the chunk in\n"
     "progress and removes DST, as the library does.\n"
     "Exit status: 0 when the library reports a complete copy, 1 when it reports failure,\n"
     "130 when Ctrl-C cancelled the copy.\n"},
    {"mv", RunMv, "mv SRC DST              move a tree, or merge it into an existing one",
     "Usage: qen mv [-q] SRC DST\n"
     "Moves the contents of the directory SRC (recursiveMove): into DST when DST is a\n"
     "directory (each file copied and its source removed, folders merged; the merged source\n"
     "folders stay, emptied), else SRC is handed whole to mv(1). On a terminal a count of the\n"
     "files moved appears once the move has run for a second. A move cannot be cancelled.\n"
     "recursiveMove reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when DST is a directory afterwards and nothing but (emptied) folders is\n"
     "left below SRC; 1 when SRC does not open as a directory (nothing is done) or when\n"
     "entries were left behind (their number is printed).\n"},
    {"mirror", RunMirror, "mirror [--hidden] SRC DST  reproduce SRC's folders below DST",
     "Usage: qen mirror [-q] [--hidden] SRC DST\n"
     "Creates DST and, below it, a folder for every folder below SRC; no file is copied and\n"
     "nothing is removed (__ProcesRmpDir). Names beginning with '.' are left out, or with\n"
     "--hidden taken in (__ProcesRmpDirIncludeHidden); either way each is logged.\n"
     "The mirror reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when SRC opened and DST is a directory afterwards; 1 otherwise.\n"},
    {"hide", RunHide, "hide PATH               print PATH with its last name hidden",
     "Usage: qen hide [-q] PATH\n"
     "Prints PATH with a '.' put before its last component (add_tempdir_toEnd):\n"
     "/a/b/name gives /a/b/.name. Only the text changes; no file is touched.\n"
     "Exit status: 0.\n"},
    {"hash", RunHash, "hash [--elf] STRING...  hash of each STRING",
     "Usage: qen hash [-q] [--elf] STRING...\n"
     "Prints, for each STRING, its 32-bit hash in hexadecimal, two blanks and the string:\n"
     "hash() by default (the descriptor registry's path identity), elfhash() with --elf.\n"
     "Exit status: 0.\n"},
    {"demo", RunDemo, "demo                    a guided tour in a fresh temporary folder",
     "Usage: qen demo [-q]\n"
     "Builds a small sample tree in a fresh folder below $TMPDIR (or /tmp), then mirrors it,\n"
     "copies a file and cancels a copy from a second thread, merges a tree into an existing\n"
     "folder, hides a name and removes it all, printing what each step did, what the library\n"
     "returned and what it logged (-q leaves the log lines out). The folder is removed at the\n"
     "end, also when a step fails or Ctrl-C stops the tour.\n"
     "Exit status: 0 when every step did what the account says, 1 otherwise.\n"},
};

const Command* Find(const char* name) {
  for (const Command& c : kCommands) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

void PrintOverview(FILE* out) {
  fputs(
      "Usage: qen [-q] COMMAND [ARGS...]\n"
      "The operations of libQen_utils from a shell.\n\nCommands:\n",
      out);
  for (const Command& c : kCommands) fprintf(out, "  %s\n", c.synopsis);
  fputs("\nRun \"qen COMMAND --help\" for one command.\n", out);
  fputs(kCommonHelp, out);
}

}  // namespace

void Complain(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s\n", inv.name.c_str(), message.c_str());
}

int UsageError(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s (see qen %s --help)\n", inv.name.c_str(), message.c_str(),
          inv.name.c_str());
  return kExitUsage;
}

bool ExpectArgs(const Invocation& inv, size_t count, const char* what, int* status) {
  if (inv.args.size() == count) return true;
  std::string got =
      std::to_string(inv.args.size()) + (inv.args.size() == 1 ? " operand" : " operands");
  *status = UsageError(inv, std::string("expected ") + what + ", got " + got);
  return false;
}

bool ExpectFlags(const Invocation& inv, const std::vector<std::string>& allowed, int* status) {
  for (const std::string& flag : inv.flags) {
    bool known = false;
    for (const std::string& a : allowed) known = known || flag == a;
    if (!known) {
      *status = UsageError(inv, "unknown option '" + flag + "'");
      return false;
    }
  }
  return true;
}

}  // namespace qen_tool

int main(int argc, char** argv) {
  using namespace qen_tool;
  bool quiet = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintOverview(stdout);
      return kExitOk;
    } else {
      fprintf(stderr, "qen: unknown option '%s' (see qen --help)\n", argv[i]);
      return kExitUsage;
    }
  }
  if (i == argc) {
    fputs("qen: no command given (see qen --help)\n", stderr);
    return kExitUsage;
  }
  if (strcmp(argv[i], "help") == 0) {
    if (i + 1 < argc && Find(argv[i + 1]) != nullptr) {
      fputs(Find(argv[i + 1])->help, stdout);
      fputs(kCommonHelp, stdout);
    } else {
      PrintOverview(stdout);
    }
    return kExitOk;
  }
  const Command* command = Find(argv[i]);
  if (command == nullptr) {
    fprintf(stderr, "qen: unknown command '%s' (see qen --help)\n", argv[i]);
    return kExitUsage;
  }

  Invocation inv;
  inv.name = command->name;
  inv.quiet = quiet;
  bool options_done = false;
  for (++i; i < argc; ++i) {
    const char* a = argv[i];
    if (options_done || a[0] != '-' || a[1] == '\0') {
      inv.args.emplace_back(a);
    } else if (strcmp(a, "--") == 0) {
      options_done = true;
    } else if (strcmp(a, "-q") == 0) {
      inv.quiet = true;
    } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(command->help, stdout);
      fputs(kCommonHelp, stdout);
      return kExitOk;
    } else {
      inv.flags.emplace_back(a);
    }
  }
  InstallLogSink(inv.quiet);
  return command->run(inv);
}
