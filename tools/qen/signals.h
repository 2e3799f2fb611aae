// How the tool installs its signal handlers (Ctrl-C during a copy, a move or the demo).
#pragma once

namespace qen_tool {

// Installs `handler` for `signal` with `flags` (SA_RESTART or 0), nothing blocked while it runs.
void OnSignal(int signal, void (*handler)(int), int flags);

}  // namespace qen_tool
