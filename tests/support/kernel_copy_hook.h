// The copy moves its chunks in the kernel (sendfile) and through its buffer only where the kernel
// refuses. A test that links this unit (by calling RefuseKernelCopy) replaces sendfile for its
// whole program, so that it may have the kernel refuse, from any chunk on.
#pragma once

namespace qen_test {

// From now on the first `allowed` calls of sendfile go ahead; every later one fails with `error`.
// RefuseKernelCopy(-1, 0) lets every call go ahead again.
void RefuseKernelCopy(int allowed, int error);

}  // namespace qen_test
