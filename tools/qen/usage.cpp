// The row's usage as text. The summaries of "qen --help" stand in one column, two blanks after
// the widest of the short synopses; a longer one is followed by two blanks only.
#include "usage.h"

namespace qen_tool {
namespace {

// The width of the synopses that the summaries are aligned after ("hash [--elf] STRING...").
constexpr size_t kSynopsisWidth = 22;

}  // namespace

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

std::string Synopsis(const Subcommand& command) {
  std::string shorts;
  std::string longs;
  for (const std::string& flag : Split(command.flags, ' ')) {
    const std::string first = Split(flag.c_str(), '|')[0];
    if (first.compare(0, 2, "--") == 0) {
      longs += " [" + first + "]";
    } else {
      shorts += first.substr(1);
    }
  }
  std::string line = command.name;
  if (!shorts.empty()) line += " [-" + shorts + "]";
  line += longs;
  if (command.operands[0] != '\0') line += std::string(" ") + command.operands;
  if (line.size() < kSynopsisWidth) line.resize(kSynopsisWidth, ' ');
  return line + "  " + command.summary;
}

void PrintHelp(FILE* out, const Subcommand& command) {
  const char* lead = "Usage: qen ";
  for (const std::string& form : Split(command.usage, '\n')) {
    fprintf(out, "%s%s %s\n", lead, command.name, form.c_str());
    lead = "   or: qen ";
  }
  fputs(command.help, out);
}

}  // namespace qen_tool
