#include "platform/server/stream.h"

#include <boost/beast/core/read_size.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/server/conn_text.h"
#include "platform/server/socket_io.h"

namespace http::detail {

namespace bhttp = boost::beast::http;
using platform::Error;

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
      Suspension away;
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

}  // namespace http::detail
