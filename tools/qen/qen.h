// Shared pieces of the qen tool: exit statuses, the parsed command line, the subcommands, and
// through helpers.h the helpers they share.
#pragma once

#include <string>
#include <vector>

#include "helpers.h"

namespace qen_tool {

// Exit statuses, the same for every subcommand.
inline constexpr int kExitOk = 0;             // the library reported success
inline constexpr int kExitFailed = 1;         // the library reported failure (or, for the void
                                              // operations, the result was checked and fell short)
inline constexpr int kExitUsage = 2;          // the command line was wrong; nothing was done
inline constexpr int kExitInterrupted = 130;  // Ctrl-C cancelled a copy (128 + SIGINT)

// One subcommand's command line after the common options were taken out. By the time a
// subcommand runs, main has checked its flags and operands against the command table.
struct Invocation {
  std::string name;                // "cp", "mv", ...
  std::vector<std::string> flags;  // options other than -q, --help, each in its first spelling
  std::vector<std::string> args;   // operands, in order
  bool quiet = false;              // -q: the library's log lines are dropped

  // Whether `flag` (its first spelling in the command table: "-0" for "--null") was given.
  bool Has(const std::string& flag) const {
    for (const std::string& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }
};

// "qen NAME: MESSAGE" on stderr.
void Complain(const Invocation& inv, const std::string& message);
// Why a library call failed, for the end of a message: the error number in the last of the
// library's recent lines that carries one ("..., errno = 2"), else `saved_errno` (what the
// library left in errno; 0 when nothing), else the last line itself, else `fallback`.
std::string LibraryReason(int saved_errno, const std::string& fallback);

int RunMkdir(const Invocation& inv);
int RunLs(const Invocation& inv);
int RunSize(const Invocation& inv);
int RunDf(const Invocation& inv);
int RunRm(const Invocation& inv);
int RunCp(const Invocation& inv);
int RunMv(const Invocation& inv);
int RunMirror(const Invocation& inv);
int RunHide(const Invocation& inv);
int RunHash(const Invocation& inv);
int RunDemo(const Invocation& inv);

}  // namespace qen_tool
