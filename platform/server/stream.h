// Internal to the server: the connection as a request coroutine sees it.
//
// Stream's reads and writes look blocking to their caller but suspend the
// coroutine and let its thread serve others while the socket is not ready;
// a read or write that can go at once does not suspend at all. The byte
// level differs by transport (plain TCP in plain_stream.h, TLS in
// conn_tls.h); parsing requests, the failure rules, the suspension guards
// and the deadlines are shared. The first failure is kept: later writes report it without
// touching the socket, and the connection is not reused. One Stream per
// running request coroutine, on its stack; not shared between threads.
//
// Deadlines: the whole header must come within Timeouts::header of the
// first wait for it (until then the bytes were there already); while the
// body is read or the answer written, no wait for the client may last
// longer than Timeouts::progress. Once the body has been waited for
// Timeouts::bodyGrace in all, it must have come at Limits::bodyMinRate
// over the time waited. A timer is armed only when the stream first has to
// wait, and lives as long as the stream; a wait past its deadline ends
// with timed_out and breaks the stream.
//
// A header that has to wait counts what it holds (the read buffer and the
// fields parsed) beyond kHeaderAllowance against the listener's
// Limits::headerBytes at each wait;
// the wait that would pass the budget ends the read instead
// (HeaderRefused), and what it counted is given back when the read ends.
// A header that comes without a wait counts nothing.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/cooperate.h"
#include "platform/base/error.h"
#include "platform/server/loop.h"
#include "platform/server/request_parser.h"
#include "platform/server/server.h"

namespace http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The longest chunk-size line (with its extensions) or trailer line of a
// chunked body.
inline constexpr std::size_t kChunkLineLimit = 64 * 1024;

// What all connections of one listener hold together. Thread-safe.
struct Gauges {
  std::atomic<std::size_t> conns{0};        // open connections
  std::atomic<std::size_t> uploads{0};      // requests whose body is still to come
  std::atomic<std::size_t> headerBytes{0};  // held by headers that had to wait
};

// What a stream is held to, and by whom: its listener's limits and gauges,
// and its connection's place in the idle list, which the connection leaves
// once a byte of a request comes.
struct StreamContext {
  const Timeouts* timeouts;
  const Limits* limits;
  Gauges* gauges;
  IdleLink* idle;
};

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads and parses until the parser holds a whole header. The parser's
  // own errors come back as they are; end_of_stream when the client closed
  // before a byte of it, partial_message when it closed inside it. When buf
  // is empty and no byte of a request has come after all (the socket woke
  // for TLS records that carry none), would_block: the connection is to be
  // parked again rather than wait here.
  boost::system::error_code ReadHeader(RequestParser& parser, boost::beast::flat_buffer& buf);
  // Reads and parses until the parser's body buffer is full (need_buffer),
  // the body ended, or the connection failed.
  boost::system::error_code ReadBody(RequestParser& parser, boost::beast::flat_buffer& buf);

  // Writes all the parts, in order, in as few system calls as it can.
  platform::Error Write(std::initializer_list<std::string_view> parts);
  // Writes `before` (framing, headers), then count bytes of fd from offset.
  virtual platform::Error SendFile(int fd, int64_t offset, int64_t count,
                                   std::string_view before = {}) = 0;

  // Whether bytes of the connection are held above the socket (decrypted
  // or not yet decrypted TLS records), so that the socket's readability
  // would not announce them.
  virtual bool Buffered() { return false; }

  // Suspends the coroutine until the socket is ready for w, or until the
  // deadline of what the stream does passes (asio::error::timed_out).
  boost::system::error_code WaitReady(tcp::socket::wait_type w);
  // What a deadline is set for; kBodyRate is the body's least rate, which
  // only a deadline is.
  enum class Phase { kHeader, kBody, kAnswer, kBodyRate };
  // The phase whose deadline passed, if one did, and that deadline's limit.
  std::optional<Phase> Expired() const { return expired_; }
  std::chrono::milliseconds ExpiredLimit() const;
  // Whether the header read ended because the header would have held more
  // than the listener's budget for unfinished headers.
  bool HeaderRefused() const { return headerRefused_; }
  const StreamContext& context() const { return ctx_; }
  // Whether a read that finds nothing is to end with would_block instead
  // of waiting (see ReadHeader).
  bool ParkWhenIdle() const { return parkWhenIdle_; }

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

 protected:
  Stream(tcp::socket& sock, asio::yield_context yield, const StreamContext& ctx)
      : sock_(sock), yield_(std::move(yield)), ctx_(ctx), limits_(*ctx.timeouts) {}

  // Reads at least one byte into buf, suspending while none has come;
  // 0 with asio::error::eof once the client closed its side.
  virtual std::size_t readSome(asio::mutable_buffer buf, boost::system::error_code& ec) = 0;
  // Writes every byte of bufs.
  virtual boost::system::error_code writeAll(std::span<const asio::const_buffer> bufs) = 0;
  // Keeps the first failure.
  platform::Error fail(platform::Error why) {
    Break(std::move(why));
    return failed_;
  }
  const platform::Error& failed() const { return failed_; }
  // What follows is the answer (for the deadlines).
  void AnswerStarts() { phase_ = Phase::kAnswer; }

 private:
  using Clock = std::chrono::steady_clock;

  boost::system::error_code readParsed(RequestParser& parser, boost::beast::flat_buffer& buf,
                                       bool header);
  // Makes sure the timer fires no later than at.
  void arm(Clock::time_point at);
  void onTimer();
  // Counts what the header holds now against the budget; false when it
  // would pass it.
  bool chargeHeader();
  void releaseHeader();

  tcp::socket& sock_;
  asio::yield_context yield_;
  const StreamContext ctx_;
  const Timeouts& limits_;
  platform::Error failed_;
  bool reusable_ = true;
  bool parkWhenIdle_ = false;

  Phase phase_ = Phase::kAnswer;
  bool headerWaited_ = false;  // the header's deadline is set
  Clock::time_point headerDeadline_;
  Clock::time_point deadline_;          // of the wait in progress
  Phase deadlineFor_ = Phase::kAnswer;  // what deadline_ is
  bool waiting_ = false;
  std::optional<Phase> expired_;

  // The header being read: what holds it (the read buffer and the parser)
  // and how much the listener's gauge counts of it.
  const boost::beast::flat_buffer* headerBuf_ = nullptr;
  const RequestParser* headerParser_ = nullptr;
  std::size_t headerCharged_ = 0;
  bool headerRefused_ = false;
  // The body: bytes read and time spent waiting for them.
  uint64_t bodyBytes_ = 0;
  Clock::duration bodyWaited_{};
  // The timer, made at the first wait; it fires at armedFor_, possibly
  // before the deadline of the wait then in progress, and looks again.
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<bool> alive_;  // false once the stream is gone
  bool armed_ = false;
  Clock::time_point armedFor_;
};

// Brackets each suspension of a request coroutine. Other coroutines run on
// the thread meanwhile and install schedulers of their own, so the current
// one is taken out for the wait and put back on resumption.
class Suspension {
 public:
  Suspension() : saved_(platform::SetCurrentScheduler(nullptr)) {}
  ~Suspension() { platform::SetCurrentScheduler(saved_); }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  platform::Scheduler* saved_;
};

}  // namespace http::detail
