#include "platform/base/cooperate.h"

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

namespace {

// Await without a request: the calling thread waits for done.
void blockingAwait(const std::function<void(std::function<void()> done)>& start) {
  // Shared, so that a done called late (after a broken contract) still
  // finds live state.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  start([w] {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}

}  // namespace

void Scheduler::Await(const std::function<void(std::function<void()> done)>& start) {
  blockingAwait(start);
}

void Await(const std::function<void(std::function<void()> done)>& start) {
  if (Scheduler* s = current) return s->Await(start);
  blockingAwait(start);
}

}  // namespace platform
