// Steps into a removal between its rename aside and what follows it. This unit replaces unlinkat
// and statx with the plain system calls for the whole program that links it (the linker takes it
// for any test program that calls unlinkat), so that, once a test sets an action, each call on a
// name that begins with ".qen-aside" first runs it: a kill, a file saved over the name the file
// went aside from, a name taken anew. With no action set the two act as the C library's do.
#pragma once

#include <functional>

namespace qen_test {

using NameAction = std::function<void(int dir_fd, const char* name)>;

// Every unlinkat of an aside name runs `*action` first, with the directory and the name, until
// withdrawn (nullptr). `action` must outlive its use or be withdrawn first.
void RunAtEachAsideUnlink(NameAction* action);

// Every statx of an aside name (the check of what went aside) runs `*action` first, likewise.
void RunAtEachAsideStat(NameAction* action);

}  // namespace qen_test
