/*
 * Overrides libc's sched_yield, which takes its one-shot action from a shared atomic pointer.
 */
#include "support/yield_hook.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::function<void()>*> g_at_next_yield{nullptr};

}  // namespace

extern "C" int sched_yield() {
  // Emptying the slot first lets only one thread take the action, and a yield inside it cannot
  // recurse.
  if (std::function<void()>* action = g_at_next_yield.exchange(nullptr)) (*action)();
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace qen_test {

void RunAtNextYield(std::function<void()>* action) { g_at_next_yield.store(action); }

}  // namespace qen_test
