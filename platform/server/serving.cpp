/*
 * Keeps, for each thread, a linked list of the connections a stop must wait for. Whichever comes
 * last, the stop or the final release, runs the done callback.
 */
#include "platform/server/serving.h"

#include <utility>

#include "platform/server/warm_waits.h"

namespace http::detail {

namespace {

// The loop's tracked connections and its stop.
struct Serving {
  Tracked* head = nullptr;
  std::size_t count = 0;
  bool stopping = false;
  std::function<void()> done;
};
thread_local Serving serving;

}  // namespace

void HoldStop(Tracked* t) {
  // Only the first hold links t; a second just raises the count, so t never stands in the list
  // twice.
  if (t->holds_++ > 0) return;
  t->next_ = serving.head;
  if (serving.head) serving.head->prev_ = t;
  serving.head = t;
  ++serving.count;
}

void ReleaseStop(Tracked* t) {
  if (--t->holds_ > 0) return;
  if (t->prev_) t->prev_->next_ = t->next_;
  if (t->next_) t->next_->prev_ = t->prev_;
  if (serving.head == t) serving.head = t->next_;
  t->prev_ = t->next_ = nullptr;
  // done is emptied before it is called, so it runs once even if the callback itself holds and
  // releases a connection.
  if (--serving.count == 0 && serving.done) std::exchange(serving.done, nullptr)();
}

bool LoopStopping() {
  return serving.stopping;
}

void StopServing(std::function<void()> done) {
  EndWarmWaits();
  serving.stopping = true;
  if (serving.count == 0)
    done();
  else
    serving.done = std::move(done);
}

std::size_t CutServing() {
  std::size_t n = 0;
  for (Tracked* t = serving.head; t;) {
    Tracked* next = t->next_;  // a cut may release t
    t->Cut();
    ++n;
    t = next;
  }
  return n;
}

}  // namespace http::detail
