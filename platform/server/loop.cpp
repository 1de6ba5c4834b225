/*
 * Runs one event loop on its thread, closes connections that have waited idle too long and writes
 * the thread's log lines in batches. Idle connections form a linked list ordered by time, and a
 * single timer set for its head starts the sweep. A held log line queues a flush on the same loop,
 * which posts itself again while more lines come. No lock guards any of this.
 */
#include "platform/server/loop.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>

#include "platform/log/log.h"

namespace http::detail {

IdleLink::~IdleLink() {
  LeaveIdle();
}

// since_ is set before link, which reads it for oldest_ and for the timer.
void IdleLink::EnterIdle() {
  if (linked_) loop_->unlink(*this);
  since_ = Loop::Now();
  loop_->link(*this);
}

void IdleLink::leave() {
  loop_->unlink(*this);
}

// A limit of 16000 ms gives a slack of 1000. A limit below 1 becomes 1, and under 16 the slack is
// 0.
Loop::Loop(std::chrono::milliseconds idleLimit)
    : limit_(std::max<int64_t>(idleLimit.count(), 1)), slack_(limit_ / 16) {}

Loop::~Loop() = default;

int64_t Loop::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Loop::link(IdleLink& l) {
  l.prev_ = tail_;
  l.next_ = nullptr;
  l.linked_ = true;
  if (tail_) {
    tail_->next_ = &l;
  } else {
    head_ = &l;
    oldest_.store(l.since_, std::memory_order_relaxed);
  }
  tail_ = &l;
  // A timer already armed was set for an older head, so it fires no later than this link needs.
  if (!armed_) arm(l.since_ + limit_ + slack_);
}

void Loop::unlink(IdleLink& l) {
  (l.prev_ ? l.prev_->next_ : head_) = l.next_;
  (l.next_ ? l.next_->prev_ : tail_) = l.prev_;
  // Taken before prev_ is cleared below.
  const bool wasHead = l.prev_ == nullptr;
  l.prev_ = l.next_ = nullptr;
  l.linked_ = false;
  if (wasHead) oldest_.store(head_ ? head_->since_ : kNoneIdle, std::memory_order_relaxed);
}

bool Loop::CloseOldest() {
  IdleLink* l = head_;
  if (!l) return false;
  unlink(*l);
  l->CloseIdle();
  return true;
}

void Loop::arm(int64_t at) {
  armed_ = true;
  // The coarse clock counts from the same origin as the steady one.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(at)));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void Loop::sweep() {
  armed_ = false;
  // The timer waits for the slack past the head's limit, so that one
  // wake-up takes every connection that came to its limit meanwhile.
  const int64_t due = Now() - limit_;
  // With limit 16000 and slack 1000, a head idle since 1000 is swept at 18000, together with the
  // links up to 2000. head_ is read afresh each round, so no pointer is kept across CloseIdle.
  while (head_ && head_->since_ <= due) {
    IdleLink* l = head_;
    unlink(*l);
    l->CloseIdle();
  }
  if (head_) arm(head_->since_ + limit_ + slack_);
}

void Loop::Run() {
  logx::SetBatching(true, logx::HeldHook{&Loop::onLineHeld, this});
  RunLogging(io_);
  // Writes what is held; later lines of this thread go out at once.
  logx::SetBatching(false);
}

void Loop::onLineHeld(void* loop) {
  Loop& self = *static_cast<Loop*>(loop);
  ++self.linesHeld_;
  if (self.flushPosted_) return;
  self.flushPosted_ = true;
  // Reposting leaves this time alone, so kFlushDelay counts from the first line held.
  self.flushSince_ = std::chrono::steady_clock::now();
  self.postFlush();
}

void Loop::postFlush() {
  linesSeen_ = linesHeld_;
  boost::asio::post(io_, [this] { flushWhenQuiet(); });
}

void Loop::flushWhenQuiet() {
  if (linesHeld_ != linesSeen_ && std::chrono::steady_clock::now() - flushSince_ < kFlushDelay)
    return postFlush();
  flushPosted_ = false;
  logx::WriteBatch();
}

void RunLogging(boost::asio::io_context& io) {
  // After a handler throws, run() may be called again without a restart.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logx::Printf(std::string("http: ") + e.what());
      logx::FlushBatch();
    }
  }
}

}  // namespace http::detail
