// What qen mv --dry-run and qen mirror --dry-run say: the moves, replacements and directories that
// the real run would make, on standard output, one a line; nothing is touched.
#pragma once

#include <sys/stat.h>

#include <string>

#include "merge_choice.h"

namespace qen_tool {

// The merge of the directory `src` into the directory `dst` under `rules`, entry by entry in name
// order.
void DryRunMerge(const MergeRules& rules, const std::string& src, const std::string& dst);

// The words for the file `src` whose namesake `dst` stands there (`there`, not followed).
std::string DryRunChoice(const MergeRules& rules, const std::string& src, const std::string& dst,
                         const struct stat& there);

// The directories below `src` that a mirror into `dst` would make, parents first; names beginning
// with '.' only when `hidden`.
void DryRunMirror(bool hidden, const std::string& src, const std::string& dst);

}  // namespace qen_tool
