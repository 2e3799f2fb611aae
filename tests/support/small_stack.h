// Runs a body on a thread with a small stack of the test's own, and tells how much of it the
// body reached: for operations that must handle the deepest tree on the stack a caller's thread
// may have.
#pragma once

#include <stddef.h>

#include <functional>

namespace qen_test {

// Starts a thread whose stack is a fresh mapping of `size` bytes, with an inaccessible page below
// it so that an overflow faults at once instead of writing past the stack, runs `body` on it and
// joins it. Returns the bytes of that stack that were reached (its low-water mark, counted from
// the top, the thread's own start-up and its thread-local storage included), or 0 when no such
// thread could be started. Run it in a forked child where the body may overflow.
size_t RunOnSmallStack(size_t size, const std::function<void()>& body);

}  // namespace qen_test
