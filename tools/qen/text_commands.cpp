// qen hide and hash: the subcommands that work on the text of their operands alone and touch no
// file. Their rows (name, flags, operands, help) come first, as each command's usage; the Run
// functions that the rows name follow.
#include <inttypes.h>
#include <stdio.h>

#include <iterator>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "qen.h"

namespace qen_tool {
namespace {

int RunHide(const Invocation& inv);
int RunHash(const Invocation& inv);

const Subcommand kTextSubcommands[] = {
    {"hide", RunHide, "", "PATH", "[-q] PATH", "print PATH with its last name hidden",
     "Prints PATH with a '.' put before its last component (add_tempdir_toEnd):\n"
     "/a/b/name gives /a/b/.name. Only the text changes; no file is touched.\n"
     "Exit status: 0.\n"},
    {"hash", RunHash, "--elf", "STRING...", "[-q] [--elf] STRING...", "hash of each STRING",
     "Prints, for each STRING, its 32-bit hash in hexadecimal, two blanks and the string:\n"
     "hash() by default (the descriptor registry's path identity), elfhash() with --elf.\n"
     "Exit status: 0.\n"},
};

}  // namespace

std::vector<Subcommand> TextSubcommands() {
  return {std::begin(kTextSubcommands), std::end(kTextSubcommands)};
}

namespace {

int RunHide(const Invocation& inv) {
  // The transform grows the text by one character in place: one spare byte beyond the terminator.
  std::vector<char> buffer(inv.args[0].begin(), inv.args[0].end());
  buffer.resize(buffer.size() + 2, '\0');
  add_tempdir_toEnd(buffer.data());
  printf("%s\n", buffer.data());
  return kExitOk;
}

int RunHash(const Invocation& inv) {
  bool elf = inv.Has("--elf");
  for (const std::string& s : inv.args) {
    uint32_t h = elf ? elfhash(s.c_str()) : hash(s.c_str());
    printf("0x%08" PRIX32 "  %s\n", h, s.c_str());
  }
  return kExitOk;
}

}  // namespace

}  // namespace qen_tool
