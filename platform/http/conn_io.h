// Internal to the server: the socket as a request coroutine sees it.
//
// Stream's reads and writes look blocking to their caller but suspend the
// coroutine and let its thread serve others until the socket is ready. The
// first failure is kept: later writes report it without touching the
// socket, and the connection is not reused. One Stream per running request
// coroutine; not shared between threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/cooperate.h"
#include "platform/base/error.h"

namespace http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Stream {
 public:
  Stream(tcp::socket& sock, asio::yield_context yield) : sock_(sock), yield_(std::move(yield)) {}

  // Writes all the parts, in order, in as few system calls as it can.
  platform::Error Write(std::initializer_list<std::string_view> parts);
  // Writes `before` (framing, headers), then count bytes of fd from offset
  // with sendfile(2), falling back to reading and writing when the
  // descriptor does not support it. `before` is sent with MSG_MORE, so a
  // small answer leaves in one segment rather than two.
  platform::Error SendFile(int fd, int64_t offset, int64_t count, std::string_view before = {});

  tcp::socket& socket() { return sock_; }
  asio::yield_context& yield() { return yield_; }
  bool Broken() const { return bool(failed_); }
  // Whether the connection may carry another request.
  bool Reusable() const { return !failed_ && reusable_; }
  // After a read failure the input can no longer be framed, though an
  // answer may still be written.
  void DontReuse() { reusable_ = false; }
  // Marks the stream unusable (for example after a short body).
  void Break(platform::Error why) {
    if (!failed_) failed_ = std::move(why);
  }

 private:
  platform::Error writeAll(const char* data, std::size_t n);
  platform::Error sendMore(std::string_view data);
  // Suspends until the socket is writable.
  platform::Error waitWritable();

  tcp::socket& sock_;
  asio::yield_context yield_;
  platform::Error failed_;
  bool reusable_ = true;
};

// Makes sure the calling thread's held log lines are written once it has
// run the work that is ready now (a post to its event loop, at most one
// outstanding per thread). Called before anything that may suspend.
void FlushLogSoon(const asio::any_io_executor& ex);

// Brackets each suspension of a request coroutine. Other coroutines run on
// the thread meanwhile and install schedulers of their own, so the current
// one is taken out for the wait and put back on resumption; and the
// thread's held log lines are due (FlushLogSoon) before it may wait.
class Suspension {
 public:
  explicit Suspension(const asio::any_io_executor& ex)
      : saved_(platform::SetCurrentScheduler(nullptr)) {
    FlushLogSoon(ex);
  }
  ~Suspension() { platform::SetCurrentScheduler(saved_); }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  platform::Scheduler* saved_;
};

// The text of a socket failure: the system's reason for its number.
platform::Error SocketError(std::string_view op, const boost::system::error_code& ec);

}  // namespace http::detail
