// Signals as ordinary callbacks.
//
// OnSignal(SIGTERM, fn) blocks the signal and has a watcher thread of the
// process call fn each time it arrives, so fn may do what a signal handler
// may not (take locks, allocate, log, stop a server). Callbacks run one
// at a time, in the order their signals arrived, on that thread; a
// callback that waits holds back the ones after it.
//
// A blocked signal reaches the watcher only if every thread blocks it, and
// threads inherit the mask of the thread that starts them: so OnSignal is
// called at start-up, on the main thread, before other threads are
// started. A signal that arrives before its first OnSignal has its usual
// effect.
//
// Thread safety: OnSignal may be called from any thread (see above for
// which signals it can then catch); ExitBySignal from any thread.
#pragma once

#include <functional>

namespace platform {

// Calls fn on the watcher thread whenever signo arrives; fn replaces an
// earlier callback of the same signal.
void OnSignal(int signo, std::function<void()> fn);

// Ends the process at once as if signo had not been caught: no exit
// handlers run, and the parent sees it killed by that signal.
[[noreturn]] void ExitBySignal(int signo);

}  // namespace platform
