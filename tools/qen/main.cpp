// qen: one subcommand per operation of libQen_utils. Parses the common options (-q, --help,
// "--"), then hands the operands to the subcommand.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qen.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// A subcommand and what its command line may hold, declared once and checked by one parser
// before the subcommand runs (as toybox's option strings do):
//   flags     the options it takes besides the common ones, blank-separated; '|' joins the
//             spellings of one ("-0|--null"), and the first spelling is what the subcommand sees
//   operands  as in its usage line: "SRC DST" exactly these, "PATH..." at least one, "[DIR...]"
//             any number, "" none
// Short flags may be given together, as with coreutils: "-rf" is "-r -f".
struct Command {
  const char* name;
  int (*run)(const Invocation&);
  const char* flags;
  const char* operands;
  const char* synopsis;  // one line, for "qen --help"
  const char* help;      // the whole text of "qen NAME --help"
};

// The statuses every subcommand shares; each help text says what 0 and 1 mean for it.
constexpr char kCommonHelp[] =
    "\nCommon options:\n"
    "  -q        drop the library's log lines (by default they go to standard error,\n"
    "            as liblog prints them on a host)\n"
    "  --help    this text\n"
    "  --version the library's version\n"
    "  --        end of options: what follows are operands, even when they begin with '-'\n"
    "            (before COMMAND it ends the common options: qen -- ls .)\n"
    "A failure is told on standard error as \"qen COMMAND: cannot ... 'PATH': REASON\", the\n"
    "reason being the error the library met. Output that cannot be written (a full disk,\n"
    "/dev/full) is a failure too: \"qen COMMAND: write error: REASON\", exit status 1.\n"
    "Exit status: 2 for a usage error (a one-line message names the problem).\n";

const Command kCommands[] = {
    {"mkdir", RunMkdir, "-p|--parents", "PATH...",
     "mkdir PATH...           create each PATH with every missing parent",
     "Usage: qen mkdir [-q] [-p] PATH...\n"
     "Creates each PATH with every missing parent (Qen_UtilsMakeDir, mode 0755 less umask).\n"
     "  -p, --parents  accepted as mkdir takes it; qen mkdir always makes the parents, and a\n"
     "                 PATH that is a directory already is no error\n"
     "Exit status: 0 when the library reports success for every PATH (each whole chain exists\n"
     "as folders), 1 when it reports failure for any (a message says why for each, e.g.\n"
     "\"Not a directory\" when a component is a file, or the volume is full).\n"},
    {"ls", RunLs, "-0|--null", "[DIR...]",
     "ls [-0] [DIR...]        list each DIR (.): type and name per entry",
     "Usage: qen ls [-q] [-0|--null] [DIR...]\n"
     "Lists each DIR (the working folder, \".\", when none is given) through Qen_UtilsReadDir,\n"
     "one entry a line: \"dir\" or \"file\" (anything\n"
     "that is not a directory, links included), a tab, the name. \".\" and \"..\" are listed\n"
     "as the library delivers them. With several DIRs, as ls does, each listing comes after a\n"
     "line \"DIR:\" and an empty line separates two listings.\n"
     "On a terminal, a name that needs it is quoted as ls quotes it, in a form a shell reads\n"
     "back: 'with space', \"it's\", and $'new\\nline' with C escapes (\\n, \\t, \\033, ...)\n"
     "for anything that is not printable in the locale; elsewhere names are written raw.\n"
     "  -0, --null  end each entry with a NUL byte instead of a newline, names raw, for\n"
     "              xargs -0 and the like (headings keep their newlines, as with ls --zero)\n"
     "Exit status: 0 when every DIR opened as a directory, 1 when any did not.\n"},
    {"size", RunSize, "", "FILE", "size FILE               size of FILE in bytes",
     "Usage: qen size [-q] FILE\n"
     "Prints the size of the regular file FILE in bytes (Qen_UtilsGetFileSize64Bits; a link\n"
     "is followed). Anything else is an error with its reason: \"Is a directory\", or \"not a\n"
     "regular file\" with what it is (a FIFO, a socket, a device).\n"
     "Exit status: 0 with the size; 1 when FILE is not a regular file, cannot be opened for\n"
     "reading (the library reports 0 then, as for an empty file) or cannot be measured (all\n"
     "bits set).\n"},
    {"df", RunDf, "-h|--human-readable", "PATH",
     "df [-h] PATH            free bytes of the volume holding PATH",
     "Usage: qen df [-q] [-h] PATH\n"
     "Prints the free bytes of the volume that holds PATH (QEN_GetFreeSpace: free blocks\n"
     "times block size, blocks reserved for root included).\n"
     "  -h, --human-readable  in powers of 1024, as df -h prints sizes (rounded up): 512,\n"
     "                        1.5K, 23M, 1.1G\n"
     "Exit status: 0 on the library's success, 1 on its failure.\n"},
    {"rm", RunRm, "-r|-R|--recursive -f|--force", "PATH...",
     "rm [-rf] PATH...        remove files, or directories with all below them",
     "Usage: qen rm [-q] [-r] [-f] PATH...\n"
     "Removes each PATH: a directory (not a link to one) with everything below it\n"
     "(Qen_UtilsDeleteDirEx), anything else as one file (Qen_UtilsDeleteFile; a link is\n"
     "removed, never what it points to). As rm does, qen refuses an operand whose last\n"
     "component is \".\" or \"..\" (\".\", \"..\", \"dir/.\", \"./..\"): it touches nothing there "
     "and\n"
     "says so; it refuses to remove the root folder too. The other operands are removed.\n"
     "  -r, -R, --recursive  accepted as rm takes them; qen rm always removes a directory\n"
     "                       with everything below it\n"
     "  -f, --force          a PATH that does not exist is passed over without a word\n"
     "Exit status: 0 when the library removed every PATH (with -f, every PATH that existed),\n"
     "1 when any was refused or not removed (a message gives the reason for each).\n"},
    {"cp", RunCp, "", "SRC DST", "cp SRC DST              copy a file, with progress and Ctrl-C",
     "Usage: qen cp [-q] SRC DST\n"
     "Copies the file SRC to the file path DST (Qen_UtilsCopyFile; DST names the file to\n"
     "write, not a folder to copy into). On a terminal a progress bar shows bytes, percent,\n"
     "rate and time left, in fields of fixed width; rate and time left appear once half a\n"
     "second of the copy has been seen, and the last frame shows 100%, the total, the\n"
     "average rate and the time taken. Ctrl-C sets the copy's cancellation flag: the copy\n"
     "stops after the chunk in progress and removes DST, as the library does.\n"
     "A DST that did not exist is created with the permission bits 0777 less the umask\n"
     "(the library's rule; with the usual umask 022 that is rwxr-xr-x, executable): the\n"
     "source's mode is not copied. An existing DST keeps its mode.\n"
     "Exit status: 0 when the library reports a complete copy, 1 when it reports failure,\n"
     "130 when Ctrl-C cancelled the copy. A failure gives its reason, e.g. \"cannot create\n"
     "regular file 'nodir/x': No such file or directory\".\n"},
    {"mv", RunMv, "", "SRC DST",
     "mv SRC DST              merge SRC into an existing DST, or move it there",
     "Usage: qen mv [-q] SRC DST\n"
     "Unlike mv(1), an existing directory DST is merged into, not moved below: the contents\n"
     "of SRC go into DST itself (qen mv photos backup puts photos/a.jpg at backup/a.jpg).\n"
     "Moves the contents of the directory SRC (recursiveMove): into DST when DST is a\n"
     "directory (each file copied and its source removed, folders merged; the merged source\n"
     "folders stay, emptied), else SRC is handed whole to mv(1). On a terminal a count of the\n"
     "files moved appears once the move has run for a second. A DST that is SRC itself or\n"
     "lies below it is refused before anything is touched.\n"
     "Ctrl-C stops the move where it is: every file is whole at the source or at DST (each\n"
     "copy reaches storage before its source goes), the status line is finished and qen says\n"
     "\"stopped after N files; the rest are still at the source; the same command finishes\n"
     "the move\", with exit status 130. A file whose copy was under way stays at the source;\n"
     "the next run copies it again over the partial copy.\n"
     "Files copied into an existing folder are created with the permission bits 0777 less\n"
     "the umask (with umask 022, rwxr-xr-x), as qen cp does; what mv(1) moves whole keeps\n"
     "its modes.\n"
     "recursiveMove reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when DST is a directory afterwards and nothing but (emptied) folders is\n"
     "left below SRC; 1 when SRC does not open as a directory or DST is SRC or below it\n"
     "(nothing is done), or when entries were left behind (their number is printed, and the\n"
     "first few are named with the reason each stayed); 130 when Ctrl-C stopped it.\n"},
    {"mirror", RunMirror, "--hidden", "SRC DST",
     "mirror [--hidden] SRC DST  reproduce SRC's folders below DST",
     "Usage: qen mirror [-q] [--hidden] SRC DST\n"
     "Creates DST and, below it, a folder for every folder below SRC; no file is copied and\n"
     "nothing is removed (__ProcesRmpDir). Names beginning with '.' are left out, or with\n"
     "--hidden taken in (__ProcesRmpDirIncludeHidden); either way each is logged.\n"
     "The mirror reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when SRC opened and DST is a directory afterwards; 1 otherwise.\n"},
    {"hide", RunHide, "", "PATH", "hide PATH               print PATH with its last name hidden",
     "Usage: qen hide [-q] PATH\n"
     "Prints PATH with a '.' put before its last component (add_tempdir_toEnd):\n"
     "/a/b/name gives /a/b/.name. Only the text changes; no file is touched.\n"
     "Exit status: 0.\n"},
    {"hash", RunHash, "--elf", "STRING...", "hash [--elf] STRING...  hash of each STRING",
     "Usage: qen hash [-q] [--elf] STRING...\n"
     "Prints, for each STRING, its 32-bit hash in hexadecimal, two blanks and the string:\n"
     "hash() by default (the descriptor registry's path identity), elfhash() with --elf.\n"
     "Exit status: 0.\n"},
    {"demo", RunDemo, "", "", "demo                    a guided tour in a fresh temporary folder",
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

void PrintVersion() {
  // The tool is built with the library, from the same tree: its version is the library's.
  fputs("qen (libQen_utils) " QEN_VERSION "\n", stdout);
}

// As coreutils' close_stdout: output that could not be written makes the command fail. A
// standard output that was closed (">&-") is no failure of a command that wrote nothing to it.
int CloseStdout(const char* name, int status) {
  bool failed_before = ferror(stdout) != 0;
  bool pending = __fpending(stdout) != 0;
  errno = 0;
  bool close_failed = fclose(stdout) != 0;
  int err = errno;
  if (!failed_before && (!close_failed || (!pending && err == EBADF))) return status;
  fprintf(stderr, "qen%s%s: write error%s%s\n", name != nullptr ? " " : "",
          name != nullptr ? name : "", err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
  return status == kExitOk ? kExitFailed : status;
}

// The words of `text`, split at `separator`.
std::vector<std::string> Split(const char* text, char separator) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != separator) {
      word += *c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The first spelling of the flag of `command` that `given` spells; empty when it takes none such.
std::string DeclaredFlag(const Command& command, const std::string& given) {
  for (const std::string& flag : Split(command.flags, ' ')) {
    std::vector<std::string> spellings = Split(flag.c_str(), '|');
    for (const std::string& spelling : spellings) {
      if (spelling == given) return spellings[0];
    }
  }
  return "";
}

// Prints "qen NAME: MESSAGE (see qen NAME --help)" to stderr and returns kExitUsage.
int UsageError(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s (see qen %s --help)\n", inv.name.c_str(), message.c_str(),
          inv.name.c_str());
  return kExitUsage;
}

// Checks the flags and the number of operands against what `command` declares, and gives each
// flag its first spelling; kExitOk, or kExitUsage once the first problem is told.
int CheckUsage(const Command& command, Invocation* inv) {
  std::vector<std::string> flags;
  for (const std::string& flag : inv->flags) {
    std::string declared = DeclaredFlag(command, flag);
    if (!declared.empty()) {
      flags.push_back(declared);
      continue;
    }
    if (flag.size() <= 2 || flag[1] == '-') {
      return UsageError(*inv, "unknown option " + Quoted(flag));
    }
    // "-rf": each letter a short flag of its own.
    for (size_t i = 1; i < flag.size(); ++i) {
      std::string one = std::string("-") + flag[i];
      declared = DeclaredFlag(command, one);
      if (declared.empty()) return UsageError(*inv, "unknown option " + Quoted(one));
      flags.push_back(declared);
    }
  }
  inv->flags = flags;
  if (command.operands[0] == '[') return kExitOk;  // any number
  std::vector<std::string> operands = Split(command.operands, ' ');
  size_t count = inv->args.size();
  const std::string kMany = "...";
  if (operands.size() == 1 && operands[0].size() > kMany.size() &&
      operands[0].compare(operands[0].size() - kMany.size(), kMany.size(), kMany) == 0) {
    if (count > 0) return kExitOk;
    std::string what = operands[0].substr(0, operands[0].size() - kMany.size());
    return UsageError(*inv, "expected at least one " + what + ", got none");
  }
  if (count == operands.size()) return kExitOk;
  std::string what = operands.empty() ? "no operands" : operands[0];
  for (size_t i = 1; i < operands.size(); ++i) what += " and " + operands[i];
  std::string got = std::to_string(count) + (count == 1 ? " operand" : " operands");
  return UsageError(*inv, "expected " + what + ", got " + got);
}

// Reads the command line of `command` from argv[first] on, checks it and runs the command.
int RunCommand(const Command& command, int first, int argc, char** argv, bool quiet) {
  Invocation inv;
  inv.name = command.name;
  inv.quiet = quiet;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const char* a = argv[i];
    if (options_done || a[0] != '-' || a[1] == '\0') {
      inv.args.emplace_back(a);
    } else if (strcmp(a, "--") == 0) {
      options_done = true;
    } else if (strcmp(a, "-q") == 0) {
      inv.quiet = true;
    } else if (strcmp(a, "--help") == 0) {
      fputs(command.help, stdout);
      fputs(kCommonHelp, stdout);
      return CloseStdout(command.name, kExitOk);
    } else if (strcmp(a, "--version") == 0) {
      PrintVersion();
      return CloseStdout(command.name, kExitOk);
    } else {
      inv.flags.emplace_back(a);
    }
  }
  int status = CheckUsage(command, &inv);
  if (status != kExitOk) return CloseStdout(command.name, status);
  InstallLogSink(inv.quiet);
  return CloseStdout(command.name, command.run(inv));
}

// "qen help [COMMAND]": the help of COMMAND when there is one by that name, else the overview.
int RunHelp(const char* name) {
  const Command* command = name != nullptr ? Find(name) : nullptr;
  if (command != nullptr) {
    fputs(command->help, stdout);
    fputs(kCommonHelp, stdout);
  } else {
    PrintOverview(stdout);
  }
  return CloseStdout(nullptr, kExitOk);
}

}  // namespace

void Complain(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s\n", inv.name.c_str(), message.c_str());
}

}  // namespace qen_tool

int main(int argc, char** argv) {
  using namespace qen_tool;
  // Character classes only (which characters qen ls may show as they are); messages and
  // numbers stay in the C locale.
  setlocale(LC_CTYPE, "");
  // Standard error that is no terminal (a log file, a pipe) is written in blocks rather than a
  // system call per library line; everything written to it still goes through the one stream,
  // in order, and reaches it at exit, also after Ctrl-C.
  static char error_buffer[1 << 16];
  if (!isatty(STDERR_FILENO)) setvbuf(stderr, error_buffer, _IOFBF, sizeof(error_buffer));
  bool quiet = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (strcmp(argv[i], "--help") == 0) {
      PrintOverview(stdout);
      return CloseStdout(nullptr, kExitOk);
    } else if (strcmp(argv[i], "--version") == 0) {
      PrintVersion();
      return CloseStdout(nullptr, kExitOk);
    } else {
      fprintf(stderr, "qen: unknown option %s (see qen --help)\n", Quoted(argv[i]).c_str());
      return kExitUsage;
    }
  }
  if (i == argc) {
    fputs("qen: no command given (see qen --help)\n", stderr);
    return kExitUsage;
  }
  if (strcmp(argv[i], "help") == 0) return RunHelp(i + 1 < argc ? argv[i + 1] : nullptr);
  const Command* command = Find(argv[i]);
  if (command == nullptr) {
    fprintf(stderr, "qen: unknown command %s (see qen --help)\n", Quoted(argv[i]).c_str());
    return kExitUsage;
  }
  return RunCommand(*command, i + 1, argc, argv, quiet);
}
