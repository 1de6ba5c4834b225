// Internal to the server: the connections of a loop whose coroutine, its
// request answered, waits on for the next request instead of parking.
//
// The wait reads straight into the read buffer, which saves the re-arming
// of the socket's readiness, a system call, and the ending and starting of
// a coroutine per request. At most kWarmPerThread connections of a loop
// wait so, as many as a thread keeps stacks for itself, so that idle
// connections still cost no stack: to make room, the oldest wait is ended,
// and that connection parks.
//
// Thread safety: each loop's thread has its own set; every function here
// is for the loop's own thread.
#pragma once

#include <cstddef>

#include "platform/server/stack_pool.h"

namespace http::detail {

inline constexpr std::size_t kWarmPerThread = StackPool::kThreadCache;

// A connection that can wait warm.
class WarmWaiter {
 public:
  // Ends the wait (its read ends with operation_aborted), so that the
  // connection parks when its coroutine resumes.
  virtual void EndWait() = 0;

 protected:
  ~WarmWaiter() = default;
};

// Takes waiter in, ending the oldest wait when all places are taken;
// false when the loop is stopping (park instead).
bool EnterWarmWait(WarmWaiter* waiter);
// Gives waiter's place back (its wait is over).
void LeaveWarmWait(WarmWaiter* waiter);

// Ends every wait and lets no new one start. Returns whether any has yet
// to end (its coroutine resumes from the loop's queue). A loop stops once
// none is left, so that those coroutines end by themselves rather than
// being torn down with it.
bool EndWarmWaits();

}  // namespace http::detail
