#include "platform/server/conn.h"

#include <cxxabi.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/context/fiber.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/http/urlpath.h"
#include "platform/log/log.h"
#include "platform/server/body.h"
#include "platform/server/conn_text.h"
#include "platform/server/conn_tls.h"
#include "platform/server/response.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The largest request header block (the request line included).
constexpr std::uint32_t kHeaderLimit = 1048576 + 4096;
// A read buffer larger than this is given back after the header is read.
constexpr std::size_t kLargeBuffer = 256 * 1024;
// How much of what a client still sends is read and dropped after the
// server decided to close, so that closing does not reset the connection
// under an answer the client has not read yet.
constexpr std::size_t kLingerLimit = 1 << 20;

// The log line of a failed TLS handshake: the prefix, the client's address,
// ": " and the reason.
constexpr std::string_view kHandshakeError = "http: TLS handshake error from ";
constexpr std::string_view kHandshakeTimedOut = "timed out";

// The log line of a request refused for want of a stack: the prefix, the
// client's address and the suffix.
constexpr std::string_view kNoStack = "http: no stack for a request from ";
constexpr std::string_view kNoStackAnswered = ": answered 503";

// The log line of a deadline that passed: the prefix, the client's address,
// ": ", what did not happen in time and the limit ("60s").
constexpr std::string_view kDeadlinePassed = "http: closing connection from ";
struct DeadlineText {
  Stream::Phase phase;
  std::string_view text;
};
constexpr DeadlineText kDeadlineTexts[] = {
    {Stream::Phase::kHeader, "the request header did not come whole within "},
    {Stream::Phase::kBody, "no byte of the request body came for "},
    {Stream::Phase::kAnswer, "the client took no byte of the answer for "},
    // followed by the rate and the grace
    {Stream::Phase::kBodyRate, "the request body came slower than "},
};
constexpr std::string_view kBytesPerSecondAfter = " bytes a second after ";

// The log line of a request refused for want of room: the prefix, the
// client's address, what there is no room for, and the limit.
constexpr std::string_view kRefused = "http: answered 503 to ";
constexpr std::string_view kNoRoomForUpload = ": requests with a body to come would pass ";
constexpr std::string_view kNoRoomForHeader = ": unfinished request headers would hold more than ";

std::string formatLimit(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

std::string formatBytes(std::size_t n) {
  if (n != 0 && n % (1 << 20) == 0) return std::to_string(n >> 20) + "MiB";
  if (n != 0 && n % (1 << 10) == 0) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + " bytes";
}

enum class Next { kKeep, kClose, kAbort, kPark };

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// Whether the request line ends in a version of the form "HTTP/d.d":
// then it is a version this server does not speak rather than garbage.
bool wellFormedVersion(const boost::beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = data.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && std::isdigit((unsigned char)v[6]) &&
         v[7] == '.' && std::isdigit((unsigned char)v[8]);
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The connections of this thread whose coroutine, its request answered,
// waits on for the next one instead of parking: at most kWarmPerThread
// (conn.h), so that idle connections still cost no stack. The wait reads straight
// into the read buffer, which saves the re-arming of the socket's
// readiness, a system call, and the ending and starting of a coroutine
// per request. To make room the oldest wait is ended, and that
// connection parks.
template <bool kTls>
class Conn;
class WarmWaits {
 public:
  // Takes conn in; false when the loop is stopping (park instead).
  bool Enter(Conn<false>* conn);
  void Leave(Conn<false>* conn);
  // Ends every wait, and refuses new ones; whether any is still to end.
  bool EndAll();

 private:
  struct Slot {
    Conn<false>* conn = nullptr;
    std::uint64_t since = 0;
    bool ending = false;  // its wait was ended already
  };
  std::array<Slot, kWarmPerThread> slots_;
  std::uint64_t clock_ = 0;
  bool closing_ = false;
};
thread_local WarmWaits warmWaits;

// A connection that holds something the loop's stop waits for: a running
// coroutine, or a close in progress (linger). Counted, since a connection
// can be both for a moment.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // Ends what it holds soon: its socket is shut, or its close is done now.
  virtual void Cut() = 0;

 private:
  friend class Serving;
  Tracked* prev_ = nullptr;
  Tracked* next_ = nullptr;
  int holds_ = 0;
};

// The connections of this thread's loop that hold something (Tracked), in
// a list of their own so that a stop can reach them; and the stop's state.
class Serving {
 public:
  void Hold(Tracked* t) {
    if (t->holds_++ > 0) return;
    t->next_ = head_;
    if (head_) head_->prev_ = t;
    head_ = t;
    ++count_;
  }
  void Release(Tracked* t) {
    if (--t->holds_ > 0) return;
    if (t->prev_) t->prev_->next_ = t->next_;
    if (t->next_) t->next_->prev_ = t->prev_;
    if (head_ == t) head_ = t->next_;
    t->prev_ = t->next_ = nullptr;
    if (--count_ == 0 && done_) std::exchange(done_, nullptr)();
  }
  bool Stopping() const { return stopping_; }
  void Stop(std::function<void()> done) {
    stopping_ = true;
    if (count_ == 0)
      done();
    else
      done_ = std::move(done);
  }
  std::size_t Cut() {
    std::size_t n = 0;
    for (Tracked* t = head_; t;) {
      Tracked* next = t->next_;  // a cut may release t
      t->Cut();
      ++n;
      t = next;
    }
    return n;
  }

 private:
  Tracked* head_ = nullptr;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::function<void()> done_;
};
thread_local Serving serving;

// What a TLS connection holds beyond the socket. The TLS layer is made
// once the client's first bytes came, so a client that connects and sends
// nothing costs no TLS state.
struct TlsState {
  std::optional<TlsSocket> tls;
  std::unique_ptr<asio::steady_timer> deadline;  // while the handshake runs
  bool handshaking = false;
  bool timedOut = false;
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
  void EndWait() {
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
  Next serveOne(Stream& stream, boost::beast::flat_buffer& buf);
  bool awaitNext(Stream& stream, boost::beast::flat_buffer& buf);
  void logPanic(const Request& req, std::string_view what, std::string_view type);
  void linger();
  void lingerTcp();
  void drainUntilClosed();

  void beginHandshake();
  void handshakeDone(boost::system::error_code ec);
  void endHandshake();

  void closeNow() {
    LeaveIdle();
    boost::system::error_code ignored;
    sock_.close(ignored);
    if (linger_) linger_->deadline.cancel();
    if (lingerHeld_) {
      lingerHeld_ = false;
      serving.Release(this);
    }
  }

  tcp::socket sock_;
  std::shared_ptr<const ServeContext> ctx_;
  std::string remote_;
  std::unique_ptr<Linger> linger_;
  bool lingerHeld_ = false;  // the close holds the loop's stop (Serving)
  [[no_unique_address]] std::conditional_t<kTls, TlsState, NoTls> tls_;
};

template <bool kTls>
void Conn<kTls>::spawnRequest() {
  auto self = this->shared_from_this();
  // Held until the coroutine ends (released by its completion).
  serving.Hold(this);
  try {
    spawnOn(self);
  } catch (const std::bad_alloc&) {
    serving.Release(this);
    refuseForWantOfStack();
  }
}

template <bool kTls>
void Conn<kTls>::refuseForWantOfStack() {
  // No coroutine: the answer goes out as an asynchronous write, then the
  // connection closes as after any refusal (the request is never read).
  logx::Printf(std::string(kNoStack) + remote_ + std::string(kNoStackAnswered));
  FlushLogSoon(sock_.get_executor());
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
        serving.Release(self.get());
        if (!e) return;
        // Only the transport's own failures reach here (the handler's are
        // caught where it is called); the server carries on.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          logx::Printf(std::string("http: connection failed: ") + x.what());
        } catch (...) {
          logx::Printf("http: connection failed");
        }
        FlushLogSoon(self->sock_.get_executor());  // the loop may be idle from here on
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
    Next next = serveOne(stream, buf);
    if (std::optional<Stream::Phase> phase = stream.Expired()) {
      std::string limit = formatLimit(stream.ExpiredLimit());
      if (*phase == Stream::Phase::kBodyRate)
        limit =
            std::to_string(ctx_->limits.bodyMinRate) + std::string(kBytesPerSecondAfter) + limit;
      for (const DeadlineText& t : kDeadlineTexts)
        if (t.phase == *phase)
          logx::Printf(std::string(kDeadlinePassed) + remote_ + ": " + std::string(t.text) + limit);
      next = Next::kAbort;
    }
    FlushLogSoon(sock_.get_executor());  // this request's lines, before the thread waits
    if (next == Next::kKeep && serving.Stopping()) next = Next::kClose;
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
  if (serving.Stopping()) return closeNow();
  Park();
}

template <bool kTls>
bool Conn<kTls>::awaitNext(Stream& stream, boost::beast::flat_buffer& buf) {
  if constexpr (kTls) {
    return false;  // the TLS layer's records are read through the stream
  } else {
    if (!warmWaits.Enter(this)) return false;
    boost::system::error_code ec;
    std::size_t n;
    {
      Suspension away(sock_.get_executor());
      // No byte has come since the last read found none, so this read is
      // queued on the socket's registered readiness as it is.
      n = sock_.async_read_some(buf.prepare(boost::beast::read_size(buf, 65536)),
                                stream.yield()[ec]);
    }
    warmWaits.Leave(this);
    buf.commit(n);
    // Ended to make room, or by the server's stop: park. The end of the
    // connection or its failure is for the next read to report.
    return !(ec == asio::error::operation_aborted && n == 0);
  }
}

template <bool kTls>
Next Conn<kTls>::serveOne(Stream& stream, boost::beast::flat_buffer& buf) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec = stream.ReadHeader(parser, buf);
  if (ec) {
    if (ec == asio::error::would_block) return Next::kPark;  // no request came after all
    if (stream.HeaderRefused()) {
      logx::Printf(std::string(kRefused) + remote_ + std::string(kNoRoomForHeader) +
                   formatBytes(ctx_->limits.headerBytes));
      stream.Write({RawAnswer(503)});
      return Next::kClose;
    }
    if (ec == bhttp::error::header_limit) {
      stream.Write({RawAnswer(431)});
      return Next::kClose;
    }
    if (isHttpError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      stream.Write(
          {RawAnswer(ec == bhttp::error::bad_version && wellFormedVersion(buf) ? 505 : 400)});
      return Next::kClose;
    }
    return Next::kAbort;  // the client went away
  }

  // The parser keeps its own copy of the header: a read buffer grown for
  // a large one goes now, not when the connection is done.
  if (buf.capacity() > kLargeBuffer) buf.shrink_to_fit();
  Request req;
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.protoMinor = parser.version == 10 ? 0 : 1;
  std::optional<Target> target = SplitTarget(req.method, req.target);
  std::optional<std::string> path = target ? PercentDecode(target->rawPath) : std::nullopt;
  req.header = std::move(parser.header);
  const std::size_t hosts = req.header.Count("Host");
  // A request must name one host; an HTTP/1.1 one must name it in Host.
  if (!path || hosts > 1 || (req.protoMinor == 1 && hosts == 0)) {
    stream.Write({RawAnswer(400)});
    return Next::kClose;
  }
  // Framing the parser lets pass: other transfer codings than one final
  // "chunked" (read as no body, they would let the body pass for the next
  // request), and lengths beyond what a body can have.
  std::vector<std::string_view> codings = req.header.Values("Transfer-Encoding");
  if (int status = CheckTransferCodings(codings)) {
    stream.Write({RawAnswer(status)});
    return Next::kClose;
  }
  if (auto cl = parser.content_length();
      cl && *cl > uint64_t(std::numeric_limits<int64_t>::max())) {
    stream.Write({RawAnswer(400)});
    return Next::kClose;
  }
  req.rawPath = std::move(target->rawPath);
  req.path = std::move(*path);
  req.query = std::move(target->query);
  req.hasQuery = target->hasQuery;
  req.host = target->authority.empty() ? std::string(req.header.Get("Host")) : target->authority;
  req.remoteAddr = remote_;
  if (auto cl = parser.content_length())
    req.contentLength = int64_t(*cl);
  else
    req.contentLength = parser.chunked() ? -1 : 0;
  // A body not all here yet may hold the request for long: such requests
  // are bounded in number. The refusal comes before anything is read.
  UploadSlot upload;
  if ((req.contentLength < 0 || uint64_t(req.contentLength) > buf.size()) &&
      !upload.Take(*ctx_->gauges, ctx_->limits.uploads)) {
    logx::Printf(std::string(kRefused) + remote_ + std::string(kNoRoomForUpload) +
                 std::to_string(ctx_->limits.uploads));
    stream.Write({RawAnswer(503)});
    return Next::kClose;
  }

  // An HTTP/1.0 client that sends a chunked body cannot be trusted to
  // frame what follows.
  bool keepAlive = req.protoMinor == 1
                       ? !HasToken(req.header.Values("Connection"), "close")
                       : HasToken(req.header.Values("Connection"), "keep-alive") && codings.empty();
  bool expectContinue = false;
  if (req.header.Has("Expect")) {
    std::string_view expect = req.header.Get("Expect");
    if (req.header.Values("Expect").size() != 1 || expect.size() != 12 ||
        strncasecmp(expect.data(), "100-continue", 12) != 0) {
      // An expectation this server cannot meet: the handler is not called.
      // (As if waiting for "100 Continue": the body is not waited for.)
      Body none(stream, parser, buf, true);
      Response resp(stream, none, req.protoMinor, false, false);
      resp.WriteHeader(417);
      resp.Finish();
      return Next::kClose;
    }
    // An HTTP/1.0 client does not know interim answers.
    expectContinue = req.protoMinor == 1 && req.contentLength != 0;
  }

  Body body(stream, parser, buf, expectContinue, &upload);
  req.body = &body;
  Response resp(stream, body, req.protoMinor, req.method == "HEAD", keepAlive);
  RequestScheduler scheduler(stream.yield(), ctx_->offloads);
  try {
    Installed running(scheduler);
    ctx_->handler(resp, req);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being torn down
  } catch (const std::exception& e) {
    logPanic(req, e.what(), typeName(typeid(e)));
    return Next::kAbort;
  } catch (...) {
    logPanic(req, "unknown exception", "an exception of unknown type");
    return Next::kAbort;
  }
  return resp.Finish() ? Next::kKeep : Next::kClose;
}

template <bool kTls>
void Conn<kTls>::logPanic(const Request& req, std::string_view what, std::string_view type) {
  std::string line = "http: panic serving " + remote_ + ": " + std::string(what) + "\n";
  line += std::string(type) + " thrown by the handler of " + req.method + " " + req.target + "\n";
  logx::Printf(line);
  logx::FlushBatch();  // written before the connection is seen to close
}

template <bool kTls>
void Conn<kTls>::linger() {
  // However the client behaves, the connection is closed within the limit.
  linger_ = std::make_unique<Linger>(sock_.get_executor());
  if (!lingerHeld_) {
    lingerHeld_ = true;
    serving.Hold(this);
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
  auto self = this->shared_from_this();
  tls_.handshaking = true;
  tls_.deadline =
      std::make_unique<asio::steady_timer>(sock_.get_executor(), ctx_->timeouts.handshake);
  tls_.deadline->async_wait([self](const boost::system::error_code& ec) {
    if (ec || !self->tls_.handshaking) return;
    // Whatever waits on the socket now ends with operation_aborted.
    self->tls_.timedOut = true;
    boost::system::error_code ignored;
    self->sock_.cancel(ignored);
  });
  sock_.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
    if (ec) return self->handshakeDone(ec);
    self->beginHandshake();
  });
}

template <bool kTls>
void Conn<kTls>::beginHandshake() {
  // A client that closes before its first byte made no attempt: it is
  // closed without a word (port probes, readiness checks).
  char c;
  ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK);
  if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
    endHandshake();
    return closeNow();
  }
  auto self = this->shared_from_this();
  if (n < 0) {
    sock_.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
      if (ec) return self->handshakeDone(ec);
      self->beginHandshake();
    });
    return;
  }
  LeaveIdle();  // the handshake has a deadline of its own
  tls_.tls.emplace(sock_, ctx_->tls->impl().context);
  tls_.tls->async_handshake(
      asio::ssl::stream_base::server,
      [self](const boost::system::error_code& ec) { self->handshakeDone(ec); });
}

template <bool kTls>
void Conn<kTls>::handshakeDone(boost::system::error_code ec) {
  bool timedOut = tls_.timedOut;
  endHandshake();
  if (!sock_.is_open()) return;  // closed, idle, before the client began
  if (ec || timedOut) {
    logx::Printf(std::string(kHandshakeError) + remote_ + ": " +
                 (timedOut ? std::string(kHandshakeTimedOut) : TlsReason(ec)));
    FlushLogSoon(sock_.get_executor());
    return closeNow();
  }
  EnterIdle();
  // The client's first request may have come with its last handshake bytes.
  if (TlsBuffered(*tls_.tls)) return spawnRequest();
  Park();
}

template <bool kTls>
void Conn<kTls>::endHandshake() {
  tls_.handshaking = false;
  tls_.deadline.reset();
}

bool WarmWaits::Enter(Conn<false>* conn) {
  if (closing_) return false;
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    if (!s.conn) {
      slot = &s;
      break;
    }
    if (!slot || s.since < slot->since) slot = &s;
  }
  // Every slot taken: the oldest wait ends, and its coroutine parks the
  // connection when it resumes (from the loop's queue, ahead of anything
  // posted after this).
  if (slot->conn) slot->conn->EndWait();
  *slot = Slot{conn, ++clock_};
  return true;
}

void WarmWaits::Leave(Conn<false>* conn) {
  for (Slot& s : slots_)
    if (s.conn == conn) s = Slot{};
}

bool WarmWaits::EndAll() {
  closing_ = true;
  bool any = false;
  for (Slot& s : slots_) {
    if (!s.conn) continue;
    any = true;
    if (!s.ending) {
      s.ending = true;
      s.conn->EndWait();
    }
  }
  return any;
}

}  // namespace

bool EndWarmWaits() {
  return warmWaits.EndAll();
}

void StopServing(std::function<void()> done) {
  warmWaits.EndAll();
  serving.Stop(std::move(done));
}

std::size_t CutServing() {
  return serving.Cut();
}

bool LoopStopping() {
  return serving.Stopping();
}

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
