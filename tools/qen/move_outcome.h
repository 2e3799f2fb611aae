// What a merge left at its source, and why: recursiveMove reports nothing, so qen mv looks at
// what stands at both places once it has returned.
#pragma once

#include <string>

#include "merge_choice.h"
#include "qen.h"

namespace qen_tool {

// Why a file whose copy was to make a file of its own at `there` stayed at the source.
std::string NotWrittenOver(const std::string& there);

// The exit status of the merge of inv.args[0] into inv.args[1], with a message for what it left
// behind. Files that `choice` kept at the source (by -n, -u, a "no" to -i, or a namesake that
// appeared while the move ran) are no failure.
int MoveOutcome(const Invocation& inv, const MergeChoice& choice);

}  // namespace qen_tool
