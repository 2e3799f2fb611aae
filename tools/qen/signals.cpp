// Signal handlers installed with sigaction.
#include "signals.h"

#include <signal.h>

namespace qen_tool {

void OnSignal(int signal, void (*handler)(int), int flags) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(signal, &sa, nullptr);
}

}  // namespace qen_tool
