// The copy yields the processor (sched_yield) after every chunk. A test that links this unit (by
// calling RunAtNextYield) replaces sched_yield for its whole program, so that it may have the
// next such yield run an action of its own: after the first chunk of a copy, that is.
#pragma once

#include <functional>

namespace qen_test {

// The next sched_yield of any thread runs `*action` once (then yields as usual); nullptr: none.
// `action` must outlive that yield or be withdrawn (RunAtNextYield(nullptr)) before it goes.
void RunAtNextYield(std::function<void()>* action);

}  // namespace qen_test
