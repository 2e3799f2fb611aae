// How a subcommand tells what went wrong: "qen NAME: MESSAGE" on standard error, with the reason
// the library gave for a failure (its last lines, or the errno it left).
#pragma once

#include <string>

#include "qen.h"

namespace qen_tool {

// "qen NAME: MESSAGE" on stderr.
void Complain(const Invocation& inv, const std::string& message);
// Why a library call failed, for the end of a message: the error number in the last of the
// library's recent lines that carries one ("..., errno = 2"), else `saved_errno` (what the
// library left in errno; 0 when nothing), else the last line itself, else `fallback`.
std::string LibraryReason(int saved_errno, const std::string& fallback);
// "'FROM' -> 'TO'" on standard output, as -v tells a file copied or moved, flushed at once.
void PrintArrow(const std::string& from, const std::string& to);

}  // namespace qen_tool
