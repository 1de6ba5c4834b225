#include "platform/server/stream.h"

#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/base/cooperate.h"
#include "platform/log/log.h"
#include "platform/server/conn_text.h"

namespace http::detail {

namespace bhttp = boost::beast::http;
using platform::Error;

// The largest region of a file sent from a buffer rather than spliced.
constexpr std::size_t kSmallSend = 16 * 1024;
// The most one sendfile(2) is asked to move. Over loopback one call of a
// gigabyte ran for 55 ms with the socket held, and a 1 GiB GET came at
// 1.5 GB/s where calls of 256 KiB give 2.0 GB/s.
constexpr int64_t kSendFileChunk = 256 * 1024;
// While a file of several pieces is spliced, the socket takes no more than
// this much that it has not yet sent. With the socket's default (megabytes
// queued ahead), a 1 GiB GET over loopback under BBR came at 2.5 to 6 GB/s
// and 300 ms of CPU; held to 32 KiB, at 7 to 9.5 GB/s and 125 ms.
constexpr int kUnsentLimit = 32 * 1024;

namespace {

// Holds the socket's unsent data to kUnsentLimit for a scope, then gives it
// back the system's default, so that later answers are sent as before.
class UnsentLimit {
 public:
  explicit UnsentLimit(int fd) : fd_(fd) { set(kUnsentLimit); }
  ~UnsentLimit() { set(0); }  // 0: the system's default
  UnsentLimit(const UnsentLimit&) = delete;
  UnsentLimit& operator=(const UnsentLimit&) = delete;

 private:
  void set(int limit) {
    // A failure leaves the default, which sends the same bytes, only slower.
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
  int fd_;
};

}  // namespace

Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New(std::string(op) + ": unexpected EOF");
  std::string reason =
      ec.category() == boost::system::system_category() ? Error::Reason(ec.value()) : ec.message();
  return Error::New(std::string(op) + ": " + reason);
}

namespace {

// The longest a thread's lines wait for a busy loop to go quiet.
constexpr auto kFlushDelay = std::chrono::milliseconds(1);

struct PendingFlush {
  bool posted = false;
  uint64_t asks = 0;  // calls of FlushLogSoon with lines held
  uint64_t seen = 0;  // asks when the flush last looked
  std::chrono::steady_clock::time_point since;
};
thread_local PendingFlush tFlush;

void flushWhenQuiet(const asio::any_io_executor& ex);

void postFlush(const asio::any_io_executor& ex) {
  PendingFlush& f = tFlush;
  f.seen = f.asks;
  asio::post(ex, [ex] { flushWhenQuiet(ex); });
}

// Writes the thread's lines once a turn of its loop has asked for no more
// (the loop is going quiet), or once they have waited kFlushDelay. While
// this is queued the loop does not sleep, so no line is held across a wait.
void flushWhenQuiet(const asio::any_io_executor& ex) {
  PendingFlush& f = tFlush;
  if (f.asks != f.seen && std::chrono::steady_clock::now() - f.since < kFlushDelay)
    return postFlush(ex);
  f.posted = false;
  logx::WriteBatch();
}

}  // namespace

void FlushLogSoon(const asio::any_io_executor& ex) {
  if (!logx::BatchPending()) return;
  PendingFlush& f = tFlush;
  ++f.asks;
  if (f.posted) return;
  f.posted = true;
  f.since = std::chrono::steady_clock::now();
  postFlush(ex);
}

std::size_t SendSome(int fd, std::span<const asio::const_buffer> bufs,
                     boost::system::error_code& ec) {
  iovec iov[64];
  std::size_t n = std::min<std::size_t>(bufs.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent >= 0) return std::size_t(sent);
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? make_error_code(asio::error::would_block)
             : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t RecvSome(int fd, asio::mutable_buffer buf, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) return std::size_t(n);
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? make_error_code(asio::error::would_block)
             : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

Stream::~Stream() {
  if (alive_) *alive_ = false;
  releaseHeader();
}

boost::system::error_code Stream::WaitReady(tcp::socket::wait_type w) {
  if (expired_) return asio::error::timed_out;
  Clock::time_point now = Clock::now();
  deadlineFor_ = phase_;
  if (phase_ == Phase::kHeader) {
    if (!chargeHeader()) {
      // Refused rather than broken: the answer to it is still written.
      headerRefused_ = true;
      DontReuse();
      return asio::error::no_buffer_space;
    }
    if (!headerWaited_) {
      headerWaited_ = true;
      headerDeadline_ = now + limits_.header;
    }
    deadline_ = headerDeadline_;
  } else {
    deadline_ = now + limits_.progress;
  }
  if (phase_ == Phase::kBody && ctx_.limits->bodyMinRate != 0) {
    // After the grace each byte buys 1/rate seconds more of waiting;
    // bytes that came while the server was busy elsewhere cost nothing.
    const auto allowed = limits_.bodyGrace +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             double(bodyBytes_) / double(ctx_.limits->bodyMinRate)));
    const Clock::time_point rateDeadline = now + (allowed - bodyWaited_);
    if (rateDeadline < deadline_) {
      deadline_ = rateDeadline;
      deadlineFor_ = Phase::kBodyRate;
    }
  }
  boost::system::error_code ec;
  if (now < deadline_) {
    arm(deadline_);
    waiting_ = true;
    {
      Suspension away(yield_.get_executor());
      sock_.async_wait(w, yield_[ec]);
    }
    waiting_ = false;
    if (phase_ == Phase::kBody) bodyWaited_ += Clock::now() - now;
    if (!expired_) return ec;
  } else {
    // The header came in pieces and too slowly, or the body too slowly.
    expired_ = deadlineFor_;
  }
  // Nothing more of this connection can be trusted to come in time.
  Break(Error::New("i/o timeout"));
  DontReuse();
  return asio::error::timed_out;
}

void Stream::arm(Clock::time_point at) {
  if (armed_ && armedFor_ <= at) return;  // fires early and looks again
  if (!timer_) {
    timer_.emplace(yield_.get_executor());
    alive_ = std::make_shared<bool>(true);
  }
  armed_ = true;
  armedFor_ = at;
  timer_->expires_at(at);  // a wait still pending ends with operation_aborted
  timer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    onTimer();
  });
}

void Stream::onTimer() {
  armed_ = false;
  if (!waiting_) return;  // the next wait arms it again
  if (Clock::now() < deadline_) return arm(deadline_);
  expired_ = deadlineFor_;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

std::chrono::milliseconds Stream::ExpiredLimit() const {
  switch (expired_.value_or(Phase::kAnswer)) {
    case Phase::kHeader:
      return limits_.header;
    case Phase::kBodyRate:
      return limits_.bodyGrace;
    default:
      return limits_.progress;
  }
}

bool Stream::chargeHeader() {
  const std::size_t budget = ctx_.limits->headerBytes;
  if (budget == 0 || !headerBuf_) return true;
  const std::size_t held = headerBuf_->capacity() + headerParser_->Held();
  const std::size_t counted = held > kHeaderAllowance ? held - kHeaderAllowance : 0;
  if (counted <= headerCharged_) return true;
  const std::size_t more = counted - headerCharged_;
  const std::size_t total = ctx_.gauges->headerBytes.fetch_add(more) + more;
  headerCharged_ += more;
  return total <= budget;
}

void Stream::releaseHeader() {
  if (headerCharged_ == 0) return;
  ctx_.gauges->headerBytes.fetch_sub(headerCharged_);
  headerCharged_ = 0;
}

// The loop of Beast's own read operations (parse what is buffered, read
// more when the parser needs it), over this stream's byte reads, with the
// checks of what the parser lets pass.
boost::system::error_code Stream::readParsed(RequestParser& parser, boost::beast::flat_buffer& buf,
                                             bool header) {
  boost::system::error_code ec;
  for (;;) {
    if (header ? parser.is_header_done() : parser.is_done()) return {};
    if (buf.size() != 0) {
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      std::size_t used;
      try {
        used = parser.put(buf.data(), ec);
      } catch (const std::length_error&) {
        // A field longer than the parser's fields can hold.
        return header ? bhttp::error::header_limit : bhttp::error::bad_chunk;
      }
      // A fold never spans two parses: the parser takes a field only once
      // it saw the byte after its line.
      if (header && HasFoldedLine(data.substr(0, used))) return bhttp::error::bad_value;
      buf.consume(used);
      if (ec != bhttp::error::need_more) {
        if (ec) return ec;
        continue;
      }
      ec = {};
      // A chunked body waits for the end of a line here; one that cannot
      // end properly, or does not end at all, is refused rather than waited for.
      if (!header && parser.chunked()) {
        std::string_view pending = data.substr(used);
        if (pending.size() > kChunkLineLimit || HasBareLineEnd(pending))
          return bhttp::error::bad_chunk;
      }
    }
    std::size_t size = boost::beast::read_size(buf, 65536);
    if (size == 0) return bhttp::error::buffer_overflow;
    std::size_t n = readSome(buf.prepare(size), ec);
    buf.commit(n);
    if (n > 0) {
      parkWhenIdle_ = false;
      if (header) {
        ctx_.idle->LeaveIdle();  // a request has begun
      } else {
        bodyBytes_ += n;
      }
    }
    if (ec == asio::error::eof) {
      if (!parser.got_some()) return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
}

boost::system::error_code Stream::ReadHeader(RequestParser& parser,
                                             boost::beast::flat_buffer& buf) {
  parser.eager(false);
  phase_ = Phase::kHeader;
  headerWaited_ = false;
  // What the header holds is looked at only if it has to wait.
  headerBuf_ = &buf;
  headerParser_ = &parser;
  headerRefused_ = false;
  bodyBytes_ = 0;
  bodyWaited_ = {};
  parkWhenIdle_ = buf.size() == 0;
  if (!parkWhenIdle_) ctx_.idle->LeaveIdle();  // the request's bytes are here
  boost::system::error_code ec = readParsed(parser, buf, true);
  parkWhenIdle_ = false;
  headerBuf_ = nullptr;
  headerParser_ = nullptr;
  releaseHeader();
  return ec;
}

boost::system::error_code Stream::ReadBody(RequestParser& parser, boost::beast::flat_buffer& buf) {
  parser.eager(true);
  phase_ = Phase::kBody;
  return readParsed(parser, buf, false);
}

Error Stream::Write(std::initializer_list<std::string_view> parts) {
  if (failed_) return failed_;
  phase_ = Phase::kAnswer;
  asio::const_buffer bufs[8];
  std::size_t n = 0;
  for (std::string_view p : parts)
    if (!p.empty() && n < std::size(bufs)) bufs[n++] = asio::const_buffer(p.data(), p.size());
  if (n == 0) return {};
  if (boost::system::error_code ec = writeAll(std::span(bufs, n)))
    failed_ = SocketError("write", ec);
  return failed_;
}

std::size_t PlainStream::readSome(asio::mutable_buffer buf, boost::system::error_code& ec) {
  for (;;) {
    ec = {};
    std::size_t n = RecvSome(socket().native_handle(), buf, ec);
    if (ec != asio::error::would_block || ParkWhenIdle()) return n;
    if ((ec = WaitReady(tcp::socket::wait_read))) return 0;
  }
}

boost::system::error_code PlainStream::writeAll(std::span<const asio::const_buffer> bufs) {
  std::vector<asio::const_buffer> rest;  // what is left after a short write
  bool own = false;
  while (!bufs.empty()) {
    boost::system::error_code ec;
    std::size_t sent = SendSome(socket().native_handle(), bufs, ec);
    if (ec == asio::error::would_block) {
      if ((ec = WaitReady(tcp::socket::wait_write))) return ec;
      continue;
    }
    if (ec) return ec;
    // Drop what went out; a partly sent buffer keeps its tail.
    std::size_t done = 0;
    while (done < bufs.size() && sent >= bufs[done].size()) sent -= bufs[done++].size();
    if (done == bufs.size()) break;
    if (!own) {
      rest.assign(bufs.begin() + std::ptrdiff_t(done), bufs.end());
      own = true;
    } else {
      rest.erase(rest.begin(), rest.begin() + std::ptrdiff_t(done));
    }
    rest.front() += sent;
    bufs = rest;
  }
  return {};
}

Error PlainStream::sendMore(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(socket().native_handle(), data.data(), data.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(std::size_t(n));
    } else if (errno == EAGAIN) {
      if (auto ec = WaitReady(tcp::socket::wait_write)) return fail(SocketError("write", ec));
    } else if (errno != EINTR) {
      return fail(Error::FromErrno("write", "", errno));
    }
  }
  return {};
}

Error PlainStream::SendFile(int fd, int64_t offset, int64_t count, std::string_view before) {
  if (failed()) return failed();
  AnswerStarts();
  FlushLogSoon(yield().get_executor());
  off_t off = offset;
  // A small region is copied below with what precedes it, in one send: a
  // read and one segment cost less than corking the head and splicing a
  // few pages. Its read failures are reported as the splice's would be.
  std::string_view readOp = "sendfile";
  if (count > int64_t(kSmallSend)) {
    if (Error err = sendMore(before)) return err;
    before = {};
    readOp = "read";
    std::optional<UnsentLimit> limit;
    if (count > kSendFileChunk) limit.emplace(socket().native_handle());
    while (count > 0) {
      const std::size_t want = std::size_t(std::min<int64_t>(count, kSendFileChunk));
      ssize_t n = ::sendfile(socket().native_handle(), fd, &off, want);
      if (n > 0) {
        count -= n;
        // The socket holds all it may: wait until it has drained, rather
        // than send the little that frees up meanwhile in many calls.
        if (count > 0 && std::size_t(n) < want) {
          if (auto ec = WaitReady(tcp::socket::wait_write)) return fail(SocketError("write", ec));
        } else {
          platform::Pace();  // a fast client must not keep the loop from the others
        }
        continue;
      }
      // The file ended early: the promised length can no longer be kept.
      if (n == 0) return fail(Error::New("sendfile: unexpected EOF"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto ec = WaitReady(tcp::socket::wait_write)) return fail(SocketError("write", ec));
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // not sendfile-capable
      return fail(Error::FromErrno("sendfile", "", errno));
    }
  }
  // Copy what is left: a small region, or what sendfile(2) could not move.
  char buf[32 * 1024];
  while (count > 0) {
    ssize_t n = pread(fd, buf, std::size_t(std::min<int64_t>(count, sizeof buf)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(n == 0 ? Error::New(std::string(readOp) + ": unexpected EOF")
                         : Error::FromErrno(readOp, "", errno));
    if (Error err = Write({before, std::string_view(buf, std::size_t(n))})) return err;
    before = {};
    off += n;
    count -= n;
  }
  if (!before.empty()) return Write({before});
  return {};
}

}  // namespace http::detail
