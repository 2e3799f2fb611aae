// A move's batch waits for each copy's data with sync_file_range (SYNC_FILE_RANGE_WAIT_AFTER)
// before it flushes the volume and removes the sources. A test that links this unit (by calling
// RunAtNextFlushWait) replaces sync_file_range for its whole program, so that it may have the
// next such wait run an action of its own: once every copy of the batch is made, and before the
// first of them is checked and flushed but for the one whose wait it is.
#pragma once

#include <functional>

namespace qen_test {

// The next sync_file_range of any thread that waits for the data written runs `*action` once,
// with the descriptor it waits on (then waits as usual); nullptr: none. `action` must outlive
// that call or be withdrawn (RunAtNextFlushWait(nullptr)) before it goes.
void RunAtNextFlushWait(std::function<void(int fd)>* action);

}  // namespace qen_test
