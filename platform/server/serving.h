// Internal to the server: what a loop's stop waits for.
//
// A connection is Tracked while it holds something the stop must wait
// for: a running request coroutine, or a close in progress (linger). The
// loop's tracked connections stand in a list of their own, so that a stop
// can reach them: StopServing waits until none is left, and CutServing
// ends what still runs once the grace is over. A connection can hold for
// both reasons for a moment, so holds are counted.
//
// Thread safety: each loop's thread has its own list and stop; every
// function here is for the loop's own thread.
#pragma once

#include <cstddef>
#include <functional>

namespace http::detail {

class Tracked {
 public:
  virtual ~Tracked() = default;
  // Ends what it holds soon: its socket is shut, or its close is done now.
  virtual void Cut() = 0;

 private:
  friend void HoldStop(Tracked* t);
  friend void ReleaseStop(Tracked* t);
  friend std::size_t CutServing();
  Tracked* prev_ = nullptr;
  Tracked* next_ = nullptr;
  int holds_ = 0;
};

// The loop's stop waits for t until a ReleaseStop for each HoldStop; the
// last release of the last one ends a stop that waits.
void HoldStop(Tracked* t);
void ReleaseStop(Tracked* t);

// Whether the calling thread's loop is stopping: answers then close their
// connection, and no connection waits for its next request.
bool LoopStopping();

// Begins the loop's stop. Requests that run are answered, and so is one
// that arrives on a connection of the loop before it stops; each such
// connection then closes ("Connection: close" where the answer has not
// begun). Ends the warm waits (warm_waits.h). done runs on this thread once
// no connection is tracked, at once when none is. Connections that wait
// for their next request are left to the loop's end.
void StopServing(std::function<void()> done);

// After StopServing: ends what still runs. Each tracked connection is Cut:
// one whose request runs has its socket shut, so the handler's next read
// or write fails, and each closing one closes. Returns how many it so
// ended.
std::size_t CutServing();

}  // namespace http::detail
