#include "platform/server/conn.h"

#include <sys/socket.h>

#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/log/log.h"
#include "platform/server/conn_lines.h"
#include "platform/server/conn_request.h"
#include "platform/server/conn_text.h"
#include "platform/server/conn_tls.h"
#include "platform/server/plain_stream.h"
#include "platform/server/serving.h"
#include "platform/server/tls_handshake.h"
#include "platform/server/warm_waits.h"

namespace http::detail {

namespace {

// How much of what a client still sends is read and dropped after the
// server decided to close, so that closing does not reset the connection
// under an answer the client has not read yet.
constexpr std::size_t kLingerLimit = 1 << 20;

// What a TLS connection holds beyond the socket. The TLS layer is made
// once the client's first bytes came, so a client that connects and sends
// nothing costs no TLS state.
struct TlsState {
  std::optional<TlsSocket> tls;
  TlsHandshake handshake;
};
struct NoTls {};

// A closing connection's state, made when it starts lingering.
struct Linger {
  explicit Linger(const asio::any_io_executor& ex) : deadline(ex) {}
  asio::steady_timer deadline;
  std::size_t drained = 0;
};

template <bool kTls>
class Conn final : public IdleLink,
                   public Tracked,
                   public WarmWaiter,
                   public std::enable_shared_from_this<Conn<kTls>> {
 public:
  Conn(tcp::socket sock, std::shared_ptr<const ServeContext> ctx, std::string remote, Loop& loop)
      : IdleLink(loop), sock_(std::move(sock)), ctx_(std::move(ctx)), remote_(std::move(remote)) {}
  ~Conn() override { ctx_->gauges->conns.fetch_sub(1, std::memory_order_relaxed); }

  void Park() {
    if (!sock_.is_open()) return;  // closed while its coroutine ran
    sock_.async_wait(tcp::socket::wait_read,
                     [self = this->shared_from_this()](const boost::system::error_code& ec) {
                       if (ec) return self->closeNow();
                       self->spawnRequest();
                     });
  }

  // Parks the connection until the client's first bytes, then runs the
  // handshake; both within the handshake deadline.
  void StartHandshake();

  // Ends a wait for the next request on the coroutine (the read ends with
  // operation_aborted), so that the connection parks.
  void EndWait() override {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }

  void Cut() override {
    if (linger_) return closeNow();
    // The handler's next read or write fails, and one that waits ends.
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }

 protected:
  void CloseIdle() override { closeNow(); }

 private:
  // Runs the requests that came on a coroutine of their own; without a
  // stack for one, answers 503 and closes.
  void spawnRequest();
  void spawnOn(const std::shared_ptr<Conn>& self);
  void refuseForWantOfStack();
  void serve(asio::yield_context yield);
  void serveAll(Stream& stream, boost::beast::flat_buffer& buf);
  bool awaitNext(Stream& stream, boost::beast::flat_buffer& buf);
  void linger();
  void lingerTcp();
  void drainUntilClosed();

  void handshakeDone(TlsHandshake::Outcome outcome, const boost::system::error_code& ec);

  void closeNow() {
    LeaveIdle();
    boost::system::error_code ignored;
    sock_.close(ignored);
    if (linger_) linger_->deadline.cancel();
    if (lingerHeld_) {
      lingerHeld_ = false;
      ReleaseStop(this);
    }
  }

  tcp::socket sock_;
  std::shared_ptr<const ServeContext> ctx_;
  std::string remote_;
  std::unique_ptr<Linger> linger_;
  bool lingerHeld_ = false;  // the close holds the loop's stop (serving.h)
  [[no_unique_address]] std::conditional_t<kTls, TlsState, NoTls> tls_;
};

template <bool kTls>
void Conn<kTls>::spawnRequest() {
  auto self = this->shared_from_this();
  // Held until the coroutine ends (released by its completion).
  HoldStop(this);
  try {
    spawnOn(self);
  } catch (const std::bad_alloc&) {
    ReleaseStop(this);
    refuseForWantOfStack();
  }
}

template <bool kTls>
void Conn<kTls>::refuseForWantOfStack() {
  // No coroutine: the answer goes out as an asynchronous write, then the
  // connection closes as after any refusal (the request is never read).
  logx::Printf(NoStackLine(remote_));
  static const std::string answer = RawAnswer(503);
  auto written = [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                   std::size_t) {
    if (ec) return self->closeNow();
    self->linger();
  };
  if constexpr (kTls) {
    asio::async_write(*tls_.tls, asio::buffer(answer), std::move(written));
  } else {
    asio::async_write(sock_, asio::buffer(answer), std::move(written));
  }
}

template <bool kTls>
void Conn<kTls>::spawnOn(const std::shared_ptr<Conn>& self) {
  asio::spawn(
      sock_.get_executor(), std::allocator_arg, ctx_->stacks,
      [self](asio::yield_context yield) { self->serve(std::move(yield)); },
      [self](std::exception_ptr e) {
        ReleaseStop(self.get());
        if (!e) return;
        // Only the transport's own failures reach here (the handler's are
        // caught where it is called); the server carries on.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          logx::Printf(ConnectionFailedLine(x.what()));
        } catch (...) {
          logx::Printf(ConnectionFailedLine(nullptr));
        }
      });
}

template <bool kTls>
void Conn<kTls>::serve(asio::yield_context yield) {
  // The read buffer lives only while requests are being served; a parked
  // connection holds none.
  boost::beast::flat_buffer buf;
  const StreamContext sc{&ctx_->timeouts, &ctx_->limits, ctx_->gauges.get(), this};
  if constexpr (kTls) {
    TlsStream stream(*tls_.tls, std::move(yield), sc);
    serveAll(stream, buf);
  } else {
    PlainStream stream(sock_, std::move(yield), sc);
    serveAll(stream, buf);
  }
}

template <bool kTls>
void Conn<kTls>::serveAll(Stream& stream, boost::beast::flat_buffer& buf) {
  for (;;) {
    Next next = ServeRequest(stream, buf, *ctx_, remote_);
    if (std::optional<Stream::Phase> phase = stream.Expired()) {
      std::string line =
          DeadlineLine(remote_, *phase, stream.ExpiredLimit(), ctx_->limits.bodyMinRate);
      if (!line.empty()) logx::Printf(line);
      next = Next::kAbort;
    }
    if (next == Next::kKeep && LoopStopping()) next = Next::kClose;
    switch (next) {
      case Next::kKeep:
        break;
      case Next::kClose:
        return linger();
      case Next::kAbort:
        return closeNow();
      case Next::kPark:
        return Park();  // idle as it was: no request came
    }
    // Idle until the next request's first byte, wherever that waits.
    EnterIdle();
    if (buf.size() == 0 && !stream.Buffered() && !awaitNext(stream, buf)) break;
  }
  // A stopping loop keeps no idle connection.
  if (LoopStopping()) return closeNow();
  Park();
}

template <bool kTls>
bool Conn<kTls>::awaitNext(Stream& stream, boost::beast::flat_buffer& buf) {
  if constexpr (kTls) {
    return false;  // the TLS layer's records are read through the stream
  } else {
    if (!EnterWarmWait(this)) return false;
    boost::system::error_code ec;
    std::size_t n;
    {
      Suspension away;
      // No byte has come since the last read found none, so this read is
      // queued on the socket's registered readiness as it is.
      n = sock_.async_read_some(buf.prepare(boost::beast::read_size(buf, 65536)),
                                stream.yield()[ec]);
    }
    LeaveWarmWait(this);
    buf.commit(n);
    // Ended to make room, or by the server's stop: park. The end of the
    // connection or its failure is for the next read to report.
    return !(ec == asio::error::operation_aborted && n == 0);
  }
}

template <bool kTls>
void Conn<kTls>::linger() {
  // However the client behaves, the connection is closed within the limit.
  linger_ = std::make_unique<Linger>(sock_.get_executor());
  if (!lingerHeld_) {
    lingerHeld_ = true;
    HoldStop(this);
  }
  linger_->deadline.expires_after(ctx_->timeouts.linger);
  linger_->deadline.async_wait(
      [self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->closeNow();
      });
  if constexpr (kTls) {
    // The close alert goes first, so the client sees the answer end
    // cleanly; its own alert is not waited for.
    tls_.tls->next_layer().StopReading();
    tls_.tls->async_shutdown(
        [self = this->shared_from_this()](const boost::system::error_code&) { self->lingerTcp(); });
  } else {
    lingerTcp();
  }
}

template <bool kTls>
void Conn<kTls>::lingerTcp() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  drainUntilClosed();
}

template <bool kTls>
void Conn<kTls>::drainUntilClosed() {
  // Read and drop without holding a buffer between reads.
  sock_.async_wait(tcp::socket::wait_read,
                   [self = this->shared_from_this()](const boost::system::error_code& ec) {
                     if (ec) return self->closeNow();
                     thread_local char scratch[4096];
                     boost::system::error_code rec;
                     std::size_t n = self->sock_.read_some(asio::buffer(scratch), rec);
                     if (rec == asio::error::would_block) return self->drainUntilClosed();
                     self->linger_->drained += n;
                     if (rec || n == 0 || self->linger_->drained > kLingerLimit)
                       return self->closeNow();
                     self->drainUntilClosed();
                   });
}

template <bool kTls>
void Conn<kTls>::StartHandshake() {
  tls_.handshake.Start(this->shared_from_this(), sock_, tls_.tls, ctx_->tls->impl().context,
                       ctx_->timeouts.handshake, *this,
                       [this](TlsHandshake::Outcome outcome, const boost::system::error_code& ec) {
                         handshakeDone(outcome, ec);
                       });
}

template <bool kTls>
void Conn<kTls>::handshakeDone(TlsHandshake::Outcome outcome, const boost::system::error_code& ec) {
  using Outcome = TlsHandshake::Outcome;
  // A client that closes before its first byte is closed without a word.
  if (outcome == Outcome::kNoAttempt) return closeNow();
  if (!sock_.is_open()) return;  // closed, idle, before the client began
  if (outcome != Outcome::kDone) {
    logx::Printf(HandshakeFailedLine(
        remote_, outcome == Outcome::kTimedOut ? std::string(kHandshakeTimedOut) : TlsReason(ec)));
    return closeNow();
  }
  EnterIdle();
  // The client's first request may have come with its last handshake bytes.
  if (TlsBuffered(*tls_.tls)) return spawnRequest();
  Park();
}

}  // namespace

void StartConnection(tcp::socket sock, std::shared_ptr<const ServeContext> ctx, Loop& loop) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.native_non_blocking(true, ec);
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    ctx->gauges->conns.fetch_sub(1, std::memory_order_relaxed);
    return;  // already gone
  }
  std::string remote = FormatAddress(ep.address().to_string(), ep.port());
  if (ctx->tls) {
    auto conn =
        std::make_shared<Conn<true>>(std::move(sock), std::move(ctx), std::move(remote), loop);
    conn->EnterIdle();
    conn->StartHandshake();
  } else {
    auto conn =
        std::make_shared<Conn<false>>(std::move(sock), std::move(ctx), std::move(remote), loop);
    conn->EnterIdle();
    conn->Park();
  }
}

}  // namespace http::detail
