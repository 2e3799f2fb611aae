// What a subcommand's row says about its usage, as text: its line in "qen --help" and the usage
// lines that begin its help, each made from the row (qen.h), so that each is written once.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "qen.h"

namespace qen_tool {

// The words of `text`, split at `separator` (the row's notation: flags at ' ', the spellings of
// one at '|').
std::vector<std::string> Split(const char* text, char separator);

// Its line in "qen --help", less the indent: the name, the first spelling of each flag (the short
// ones together, then each long one) and the operands, then the summary in the column that
// follows the longest of the short ones ("cp [-rp] SRC... DST     copy files ...").
std::string Synopsis(const Subcommand& command);

// "qen NAME --help" less the common options: "Usage: qen NAME USAGE", a line "   or: qen NAME
// ..." for each further form, then the help.
void PrintHelp(FILE* out, const Subcommand& command);

}  // namespace qen_tool
