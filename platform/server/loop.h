// Internal to the server: one event loop, the list of the connections
// that wait idle on it, and the writing of its thread's log lines.
//
// The loop's thread batches its log lines (logx::SetBatching) and the loop
// hears of every line held, so no place that logs has to see its line
// out: the first line held posts a flush, which writes the batch once a
// turn of the loop has held no more lines (the loop is going quiet), at
// the latest kFlushDelay after that first line. While the flush is queued
// the loop does not sleep, so no line is held across a wait, and a busy
// loop writes its lines in a few large writes rather than one per turn.
//
// A connection is idle from the end of an answer (or from its accepting,
// or the end of its TLS handshake) until the first byte of its next
// request; it then stands at the tail of its loop's idle list, so the list
// runs from the longest idle to the newest. One timer per loop, armed only
// while the list is not empty, closes the connections that have been idle
// longer than the limit. It fires late by up to a sixteenth of the limit
// rather than once per connection, so a connection costs the list two
// pointers and a time, and no timer of its own. CloseOldest makes room
// for a new connection when the listener's cap is reached.
//
// Thread safety: the list and the timer belong to the loop's own thread;
// OldestSince may be read from any thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

namespace http::detail {

class Loop;

// What a connection carries to stand in its loop's idle list.
class IdleLink {
 public:
  explicit IdleLink(Loop& loop) : loop_(&loop) {}
  virtual ~IdleLink();  // leaves the list
  IdleLink(const IdleLink&) = delete;
  IdleLink& operator=(const IdleLink&) = delete;

  // Idle from now on: to the tail of the list, also when idle already.
  void EnterIdle();
  // No longer idle; nothing when it was not.
  void LeaveIdle() {
    if (linked_) leave();
  }
  Loop& loop() const { return *loop_; }

 protected:
  // Closes the connection: it has been idle too long, or is the longest
  // idle when room is wanted. Called on the loop's thread, once the link
  // has left the list.
  virtual void CloseIdle() = 0;

 private:
  friend class Loop;
  void leave();

  Loop* loop_;
  IdleLink* prev_ = nullptr;
  IdleLink* next_ = nullptr;
  int64_t since_ = 0;  // Loop::Now() when it became idle
  bool linked_ = false;
};

class Loop {
 public:
  static constexpr int64_t kNoneIdle = std::numeric_limits<int64_t>::max();

  // idleLimit: how long a connection may wait idle.
  explicit Loop(std::chrono::milliseconds idleLimit);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }

  // On the loop's own thread: runs the loop until it stops, its log lines
  // batched (see above); what a handler throws is logged and the loop
  // goes on. The batch is written before it returns.
  void Run();

  // The longest a thread's lines wait for its busy loop to go quiet.
  static constexpr std::chrono::milliseconds kFlushDelay{1};

  // On the loop's thread: closes the connection idle longest; false when
  // none is idle.
  bool CloseOldest();
  // When the connection idle longest became idle (Now()), or kNoneIdle.
  // Any thread.
  int64_t OldestSince() const { return oldest_.load(std::memory_order_relaxed); }

  // The coarse monotonic clock the list keeps its times in, in
  // milliseconds (a few milliseconds coarse, and cheap).
  static int64_t Now();

 private:
  friend class IdleLink;
  void link(IdleLink& l);
  void unlink(IdleLink& l);
  void arm(int64_t at);
  void sweep();
  static void onLineHeld(void* loop);
  void postFlush();
  void flushWhenQuiet();

  const int64_t limit_;  // ms
  const int64_t slack_;  // ms a connection may outstay the limit
  // Declared before the loop: the connections its handlers hold leave
  // the list when the loop is destroyed with them.
  IdleLink* head_ = nullptr;
  IdleLink* tail_ = nullptr;
  std::atomic<int64_t> oldest_{kNoneIdle};
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  bool armed_ = false;
  // The flush of the log lines: whether one is queued, the lines held
  // (counted) and how many of them the flush saw when it last looked, and
  // when it was queued.
  bool flushPosted_ = false;
  uint64_t linesHeld_ = 0;
  uint64_t linesSeen_ = 0;
  std::chrono::steady_clock::time_point flushSince_;
};

// Runs io until it stops; what a handler throws is logged and io goes on.
void RunLogging(boost::asio::io_context& io);

}  // namespace http::detail
