// Steps into a removal between its rename aside and what follows it. A test that links this unit
// (by calling one of the setters) replaces unlinkat and statx for its whole program, so that each
// call on a name that begins with ".qen-aside" first runs an action of the test's own: a kill, a
// file saved over the name the file went aside from, a name taken anew.
#pragma once

#include <functional>

namespace qen_test {

using NameAction = std::function<void(int dir_fd, const char* name)>;

// Every unlinkat of an aside name runs `*action` first, with the folder and the name, until
// withdrawn (nullptr). `action` must outlive its use or be withdrawn first.
void RunAtEachAsideUnlink(NameAction* action);

// Every statx of an aside name (the check of what went aside) runs `*action` first, likewise.
void RunAtEachAsideStat(NameAction* action);

}  // namespace qen_test
