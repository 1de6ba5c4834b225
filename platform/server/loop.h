// Internal to the server: one event loop, and the list of the connections
// that wait idle on it.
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
};

}  // namespace http::detail
