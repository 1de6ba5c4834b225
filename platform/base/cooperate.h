// Cooperation: how long work in a request lets its event loop serve the
// loop's other connections while the handler stays synchronous code.
//
// The transport installs a Scheduler for the request that runs on the
// calling thread. Long loops call Pace() between steps: about once a
// millisecond of work it suspends the request, lets the loop run what is
// ready, and resumes it. A system call that may block on the disk for long
// goes through Offload(), which runs it on a small bounded pool of threads
// while the request is suspended. Work that another thread completes (a
// reply that a client library's own thread receives) goes through Await(),
// which suspends the request until that thread says it is done, and holds
// no thread of the pool meanwhile. Outside a request (tests, start-up) they
// run inline: Pace() does nothing, Offload() calls the function, Await()
// blocks the calling thread.
//
// Other requests run on the thread while one is suspended, so code that
// calls Pace or Offload must not hold a mutex (or anything else another
// request of the same thread may wait for) across the call.
//
// Thread safety: the current scheduler is per thread; Pace and Offload are
// called by the request's own code only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// How much work a request does between two turns it gives its loop.
inline constexpr std::chrono::microseconds kPaceInterval{1000};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Suspends the calling request until its loop has run what was ready.
  virtual void Yield() = 0;
  // Runs fn on another thread and suspends the request until it returned;
  // an exception fn throws is thrown here.
  virtual void Offload(const std::function<void()>& fn) = 0;
  // Calls start(done) on the calling thread and suspends the request until
  // done has been called. The base blocks the thread.
  virtual void Await(const std::function<void(std::function<void()> done)>& start);
};

// The scheduler of the request running on this thread; null outside one.
Scheduler* CurrentScheduler();
// Installs s as this thread's current scheduler (the transport does, on
// every resumption of a request; null while none runs); returns the one it
// replaces. Installing a scheduler starts Pace's interval afresh.
Scheduler* SetCurrentScheduler(Scheduler* s);

// Gives the loop a turn when about kPaceInterval of work has passed since
// the request last gave one (or last resumed). Cheap enough to call per
// entry of a walk: one read of the monotonic clock.
void Pace();
// Runs fn through the current scheduler's pool, or inline without one.
void Offload(const std::function<void()>& fn);
// Starts work that completes elsewhere and waits for it: start(done) must
// see to it that done is called exactly once, from any thread, once the
// work is over (also when it failed, and also before start returns).
// Through the current scheduler, or blocking the thread without one.
// REQUIRES: start does not throw.
void Await(const std::function<void(std::function<void()> done)>& start);

}  // namespace platform
