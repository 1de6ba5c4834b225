#include "platform/server/warm_waits.h"

#include <array>
#include <cstdint>

namespace http::detail {

namespace {

class WarmWaits {
 public:
  bool Enter(WarmWaiter* waiter) {
    if (closing_) return false;
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      if (!s.waiter) {
        slot = &s;
        break;
      }
      if (!slot || s.since < slot->since) slot = &s;
    }
    // Every slot taken: the oldest wait ends, and its coroutine parks the
    // connection when it resumes (from the loop's queue, ahead of anything
    // posted after this).
    if (slot->waiter) slot->waiter->EndWait();
    *slot = Slot{waiter, ++clock_};
    return true;
  }

  void Leave(WarmWaiter* waiter) {
    for (Slot& s : slots_)
      if (s.waiter == waiter) s = Slot{};
  }

  bool EndAll() {
    closing_ = true;
    bool any = false;
    for (Slot& s : slots_) {
      if (!s.waiter) continue;
      any = true;
      if (!s.ending) {
        s.ending = true;
        s.waiter->EndWait();
      }
    }
    return any;
  }

 private:
  struct Slot {
    WarmWaiter* waiter = nullptr;
    std::uint64_t since = 0;
    bool ending = false;  // its wait was ended already
  };
  std::array<Slot, kWarmPerThread> slots_;
  std::uint64_t clock_ = 0;
  bool closing_ = false;
};
thread_local WarmWaits warmWaits;

}  // namespace

bool EnterWarmWait(WarmWaiter* waiter) {
  return warmWaits.Enter(waiter);
}

void LeaveWarmWait(WarmWaiter* waiter) {
  warmWaits.Leave(waiter);
}

bool EndWarmWaits() {
  return warmWaits.EndAll();
}

}  // namespace http::detail
