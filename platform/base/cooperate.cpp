#include "platform/base/cooperate.h"

#include <time.h>

#include <cstdint>

namespace platform {

namespace {

thread_local Scheduler* current = nullptr;
// When the running request's next turn is due, in nanoseconds of nowNs().
thread_local int64_t turnDue = 0;

// CLOCK_MONOTONIC is read through the vDSO (tens of nanoseconds, no system
// call); the coarse clock is cheaper still but ticks only every few
// milliseconds, too seldom for a one-millisecond interval.
int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kIntervalNs = std::chrono::nanoseconds(kPaceInterval).count();

}  // namespace

Scheduler* CurrentScheduler() {
  return current;
}

Scheduler* SetCurrentScheduler(Scheduler* s) {
  Scheduler* old = current;
  current = s;
  if (s != nullptr) turnDue = nowNs() + kIntervalNs;
  return old;
}

void Pace() {
  Scheduler* s = current;
  if (s == nullptr || nowNs() < turnDue) return;
  s->Yield();
  // Also when the scheduler did not install itself again on resumption.
  turnDue = nowNs() + kIntervalNs;
}

void Offload(const std::function<void()>& fn) {
  if (Scheduler* s = current) return s->Offload(fn);
  fn();
}

}  // namespace platform
