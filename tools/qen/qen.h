// What every subcommand of the qen tool is built on: the exit statuses, the parsed command line,
// the row that declares a subcommand, and the functions that hand main each file's rows.
#pragma once

#include <string>
#include <vector>

namespace qen_tool {

// Exit statuses, the same for every subcommand.
inline constexpr int kExitOk = 0;             // the library reported success
inline constexpr int kExitFailed = 1;         // the library reported failure (or, for the void
                                              // operations, the result was checked and fell short)
inline constexpr int kExitUsage = 2;          // the command line was wrong; nothing was done (cp,
                                              // mv, rm, mkdir and df say 1, as coreutils does)
inline constexpr int kExitInterrupted = 130;  // Ctrl-C cancelled a copy (128 + SIGINT)
inline constexpr int kExitTerminated = 143;   // SIGTERM stopped the demo (128 + SIGTERM)

// One subcommand's command line after the common options were taken out. By the time a
// subcommand runs, main has checked its flags and operands against the command's row.
struct Invocation {
  std::string name;                // "cp", "mv", ...
  std::vector<std::string> flags;  // options other than the common ones, each in its first spelling
  std::vector<std::string> args;   // operands, in order
  bool quiet = false;              // -q: only failures are told (verbose and log are false then)
  bool verbose = false;            // -v, --verbose: one line per file handled, on standard output
  bool log = false;                // --log: the library's own log lines, on standard error

  // Whether `flag` (its first spelling in the command's row: "-0" for "--null") was given.
  bool Has(const std::string& flag) const {
    for (const std::string& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }
};

// A subcommand and what its command line may hold, declared once beside the subcommand and
// checked by main's one parser before the subcommand runs (as toybox's option strings are):
//   flags     the options it takes besides the common ones, blank-separated; '|' joins the
//             spellings of one ("-0|--null"), and the first spelling is what the subcommand sees
//   operands  "SRC DST" exactly these, "PATH..." at least one, "SRC... DST" at least as many as
//             are named, "[DIR...]" any number, "" none
// Short flags may be given together, as with coreutils: "-rf" is "-r -f".
// Its line in "qen --help" is made from the row: the name, the first spelling of each flag (the
// short ones together, "[-rf]", then each long one, "[--dry-run]"), the operands and the summary,
// in one column (usage.h).
struct Subcommand {
  const char* name;
  int (*run)(const Invocation&);
  const char* flags;
  const char* operands;
  const char* usage;    // what follows "Usage: qen NAME" in its help; each further line, after
                        // '\n', is one more form ("   or: qen NAME ...")
  const char* summary;  // what it does, in a few words, for "qen --help"
  const char* help;     // the text of "qen NAME --help" after the usage, less the common options
};

// The rows of the files that hold subcommands, each in the order "qen --help" lists them; main
// lists the files in this order: the files' commands, cp, mv, mirror, the texts', the demo.
std::vector<Subcommand> FileSubcommands();  // file_commands.cpp: mkdir, ls, size, df, rm
std::vector<Subcommand> TextSubcommands();  // text_commands.cpp: hide, hash
std::vector<Subcommand> DemoSubcommands();  // demo.cpp: demo
// The files of one subcommand each.
Subcommand CpSubcommand();      // cp_command.cpp
Subcommand MvSubcommand();      // mv_command.cpp
Subcommand MirrorSubcommand();  // mirror_command.cpp

}  // namespace qen_tool
