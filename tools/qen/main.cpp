// qen: one subcommand per operation of libQen_utils. Assembles the subcommands' rows from the
// files that declare them (qen.h), parses the common options (-q, -v, --log, --help, --version,
// "--") and each subcommand's flags and operands against its row, then runs it.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qen.h"
#include "quoting.h"
#include "terminal.h"
#include "usage.h"

namespace qen_tool {
namespace {

// The options and statuses every subcommand shares; each help text says what 0 and 1 mean for it.
constexpr char kCommonHelp[] =
    "\nCommon options (before COMMAND or after it):\n"
    "  -v, --verbose  one line for each file handled, as coreutils' -v prints it\n"
    "                 (\"removed 'x'\", \"'a' -> 'b'\"), on standard output\n"
    "  --log          the library's own log lines on standard error, as liblog prints\n"
    "                 them on a host (by default they are not shown)\n"
    "  -q             quiet: only failures are told, also when --log or -v is given\n"
    "  --help         this text (qen help COMMAND says the same)\n"
    "  --version      the library's version\n"
    "  --             end of options: what follows are operands, even when they begin\n"
    "                 with '-' (before COMMAND it ends the common options: qen -- ls .)\n"
    "A failure is told on standard error as \"qen COMMAND: cannot ... 'PATH': REASON\", the\n"
    "reason being the error the library met. Output that cannot be written (a full disk,\n"
    "/dev/full) is a failure too: \"qen COMMAND: write error: REASON\", exit status 1.\n"
    "Exit status of a usage error (a one-line message names the problem): 1 for cp, mv,\n"
    "rm, mkdir and df, 2 for ls, as the coreutils tools of those names; 2 for the others\n"
    "and for qen's own command line.\n";

// Every subcommand, in the order "qen --help" lists them: the rows of each file that holds
// subcommands, as that file declares them. Made on first use, after static initialisation.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> commands = [] {
    std::vector<Subcommand> all = FileSubcommands();
    for (Subcommand (*row_of)() : {CpSubcommand, MvSubcommand, MirrorSubcommand}) {
      all.push_back(row_of());
    }
    for (std::vector<Subcommand> (*rows_of)() : {TextSubcommands, DemoSubcommands}) {
      std::vector<Subcommand> rows = rows_of();
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }();
  return commands;
}

const Subcommand* Find(const char* name) {
  for (const Subcommand& c : Subcommands()) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

// "qen help" is no subcommand of its own (main handles it), but the overview lists it, and
// "qen help --help" tells it as a subcommand's help is told.
constexpr Subcommand kHelpRow = {
    "help",
    nullptr,
    "",
    "[COMMAND]",
    "[COMMAND]",
    "this overview, or the help of COMMAND",
    "Prints the help of COMMAND, as \"qen COMMAND --help\" does, or without COMMAND (or with\n"
    "one qen does not have) the overview that \"qen --help\" prints.\n"
    "Exit status: 0.\n"};

void PrintOverview(FILE* out) {
  fputs(
      "Usage: qen [-v] [--log] [-q] COMMAND [ARGS...]\n"
      "The operations of libQen_utils from a shell.\n\nCommands:\n",
      out);
  for (const Subcommand& c : Subcommands()) fprintf(out, "  %s\n", Synopsis(c).c_str());
  fprintf(out, "  %s\n", Synopsis(kHelpRow).c_str());
  fputs("\nRun \"qen COMMAND --help\" or \"qen help COMMAND\" for one command.\n", out);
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

// The first spelling of the flag of `command` that `given` spells; empty when it takes none such.
std::string DeclaredFlag(const Subcommand& command, const std::string& given) {
  for (const std::string& flag : Split(command.flags, ' ')) {
    std::vector<std::string> spellings = Split(flag.c_str(), '|');
    for (const std::string& spelling : spellings) {
      if (spelling == given) return spellings[0];
    }
  }
  return "";
}

// The exit status of a usage error of `name`: that of the coreutils tool it stands in for (1 for
// cp, mv, rm, mkdir and df; 2 for ls, whose 2 is "serious trouble"), else kExitUsage.
int UsageStatus(const std::string& name) {
  for (const char* coreutils_one : {"cp", "mv", "rm", "mkdir", "df"}) {
    if (name == coreutils_one) return kExitFailed;
  }
  return kExitUsage;
}

// Prints "qen NAME: MESSAGE (see qen NAME --help)" to stderr and returns the command's usage
// status.
int UsageError(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s (see qen %s --help)\n", inv.name.c_str(), message.c_str(),
          inv.name.c_str());
  return UsageStatus(inv.name);
}

// Takes a common option that stands among a command's short flags ("-rfv"); false for a letter
// that is none.
bool CommonLetter(char letter, Invocation* inv) {
  if (letter == 'v') {
    inv->verbose = true;
  } else if (letter == 'q') {
    inv->quiet = true;
  } else {
    return false;
  }
  return true;
}

// Checks the flags and the number of operands against what `command` declares, and gives each
// flag its first spelling; kExitOk, or kExitUsage once the first problem is told.
int CheckUsage(const Subcommand& command, Invocation* inv) {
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
    // "-rf": each letter a short flag of its own, or a common one ("-rfv").
    for (size_t i = 1; i < flag.size(); ++i) {
      std::string one = std::string("-") + flag[i];
      declared = DeclaredFlag(command, one);
      if (!declared.empty()) {
        flags.push_back(declared);
      } else if (!CommonLetter(flag[i], inv)) {
        return UsageError(*inv, "unknown option " + Quoted(one));
      }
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
    // As rm -f: nothing to remove is no error.
    if (inv->name == "rm" && inv->Has("-f")) return kExitOk;
    std::string what = operands[0].substr(0, operands[0].size() - kMany.size());
    return UsageError(*inv, "expected at least one " + what + ", got none");
  }
  // "SRC... DST": at least one of each.
  bool several = false;
  for (std::string& operand : operands) {
    if (operand.size() > kMany.size() &&
        operand.compare(operand.size() - kMany.size(), kMany.size(), kMany) == 0) {
      operand.resize(operand.size() - kMany.size());
      several = true;
    }
  }
  if (several ? count >= operands.size() : count == operands.size()) return kExitOk;
  std::string what = operands.empty() ? "no operands" : operands[0];
  for (size_t i = 1; i < operands.size(); ++i) what += " and " + operands[i];
  std::string got = std::to_string(count) + (count == 1 ? " operand" : " operands");
  return UsageError(*inv, "expected " + what + ", got " + got);
}

// Takes the common option `a` (other than --help, --version and "--") into `inv`; false when it
// is none.
bool CommonOption(const char* a, Invocation* inv) {
  if (strcmp(a, "-q") == 0) {
    inv->quiet = true;
  } else if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
    inv->verbose = true;
  } else if (strcmp(a, "--log") == 0) {
    inv->log = true;
  } else {
    return false;
  }
  return true;
}

// Reads the command line of `command` from argv[first] on, after the common options `common`
// that came before it, checks it and runs the command.
int RunSubcommand(const Subcommand& command, int first, int argc, char** argv,
                  const Invocation& common) {
  Invocation inv = common;
  inv.name = command.name;
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const char* a = argv[i];
    if (options_done || a[0] != '-' || a[1] == '\0') {
      inv.args.emplace_back(a);
    } else if (strcmp(a, "--") == 0) {
      options_done = true;
    } else if (CommonOption(a, &inv)) {
      continue;
    } else if (strcmp(a, "--help") == 0) {
      PrintHelp(stdout, command);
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
  // -q wins, wherever it stands: a script that asked for silence gets it.
  if (inv.quiet) {
    inv.verbose = false;
    inv.log = false;
  }
  InstallLogSink(/*print=*/inv.log);
  return CloseStdout(command.name, command.run(inv));
}

// "qen help [COMMAND]": the help of COMMAND when there is one by that name, else the overview.
int RunHelp(const char* name) {
  const Subcommand* command = name != nullptr ? Find(name) : nullptr;
  if (command != nullptr) {
    PrintHelp(stdout, *command);
    fputs(kCommonHelp, stdout);
  } else if (name != nullptr && (strcmp(name, "help") == 0 || strcmp(name, "--help") == 0)) {
    PrintHelp(stdout, kHelpRow);
    fputs(kCommonHelp, stdout);
  } else {
    PrintOverview(stdout);
  }
  return CloseStdout(nullptr, kExitOk);
}

}  // namespace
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
  Invocation common;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (CommonOption(argv[i], &common)) {
      continue;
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
  const Subcommand* command = Find(argv[i]);
  if (command == nullptr) {
    fprintf(stderr, "qen: unknown command %s (see qen --help)\n", Quoted(argv[i]).c_str());
    return kExitUsage;
  }
  return RunSubcommand(*command, i + 1, argc, argv, common);
}
