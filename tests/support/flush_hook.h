// A move's batch flushes its copies before it removes the sources: it waits for each large
// copy's data with sync_file_range (SYNC_FILE_RANGE_WAIT_AFTER), then flushes the volume
// (syncfs), which writes back the small ones. A test that links this unit (by calling
// RunAtNextFlushWait) replaces sync_file_range and syncfs for its whole program, so that it may
// have the next such wait or flush run an action of its own: once every copy of the batch is
// made, and before any of them is checked but the large one whose wait it is.
#pragma once

#include <functional>

namespace qen_test {

// The next sync_file_range of any thread that waits for the data written, or the next syncfs,
// runs `*action` once, with the descriptor it waits on or flushes through (then goes on as
// usual); nullptr: none. `action` must outlive
// that call or be withdrawn (RunAtNextFlushWait(nullptr)) before it goes.
void RunAtNextFlushWait(std::function<void(int fd)>* action);

}  // namespace qen_test
