/*
 * Lets a request coroutine write to its socket as if the calls blocked. Write hands its parts to
 * asio as one gathered operation, while SendFile calls send and sendfile itself and waits for
 * writability on EAGAIN. Both return the kept failure on entry, so a response cut off partway is
 * never continued.
 */
#include "platform/http/conn_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/log/log.h"

#include <cerrno>
#include <vector>

namespace http::detail {

using platform::Error;

Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New(std::string(op) + ": unexpected EOF");
  // Only system numbers can go through Error::Reason; other categories number their errors on
  // their own and supply the text themselves.
  std::string reason = ec.category() == boost::system::system_category() ? Error::Reason(ec.value())
                                                                         : ec.message();
  return Error::New(std::string(op) + ": " + reason);
}

void FlushLogSoon(const asio::any_io_executor& ex) {
  thread_local bool pending = false;
  if (pending || !logx::BatchPending()) return;
  pending = true;
  asio::post(ex, [] {
    // Cleared before the flush, so a line held from then on can post a new one.
    pending = false;
    logx::FlushBatch();
  });
}

Error Stream::Write(std::initializer_list<std::string_view> parts) {
  if (failed_) return failed_;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (std::string_view p : parts)
    if (!p.empty()) bufs.emplace_back(p.data(), p.size());
  if (bufs.empty()) return {};
  boost::system::error_code ec;
  {
    // The inner scope ends as the coroutine resumes, which puts its scheduler back before the
    // result is handled.
    Suspension away(sock_.get_executor());
    asio::async_write(sock_, bufs, yield_[ec]);
  }
  if (ec) failed_ = SocketError("write", ec);
  return failed_;
}

Error Stream::writeAll(const char* data, std::size_t n) { return Write({std::string_view(data, n)}); }

Error Stream::waitWritable() {
  boost::system::error_code ec;
  {
    Suspension away(sock_.get_executor());
    sock_.async_wait(tcp::socket::wait_write, yield_[ec]);
  }
  if (ec) failed_ = SocketError("write", ec);
  return failed_;
}

Error Stream::sendMore(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE.
    ssize_t n = ::send(sock_.native_handle(), data.data(), data.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(std::size_t(n));
    } else if (errno == EAGAIN) {
      if (Error err = waitWritable()) return err;
    } else if (errno != EINTR) {
      failed_ = Error::FromErrno("write", "", errno);
      return failed_;
    }
  }
  return {};
}

Error Stream::SendFile(int fd, int64_t offset, int64_t count, std::string_view before) {
  if (failed_) return failed_;
  // If the socket takes everything at once, no Suspension is made below, so the flush is requested
  // here.
  FlushLogSoon(sock_.get_executor());
  if (Error err = sendMore(before)) return err;
  // sendfile advances off itself. If it moves 60000 of 100000 bytes and then fails with EINVAL,
  // the copy loop starts at offset + 60000 with 40000 left.
  off_t off = offset;
  while (count > 0) {
    ssize_t n = ::sendfile(sock_.native_handle(), fd, &off, std::size_t(std::min<int64_t>(count, 1 << 30)));
    if (n > 0) {
      count -= n;
      continue;
    }
    if (n == 0) {
      // The file ended early: the promised length can no longer be kept.
      Break(Error::New("sendfile: unexpected EOF"));
      return failed_;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error err = waitWritable()) return err;
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // not sendfile-capable
    failed_ = Error::FromErrno("sendfile", "", errno);
    return failed_;
  }
  // Copy what sendfile(2) could not move.
  char buf[32 * 1024];
  while (count > 0) {
    ssize_t n = pread(fd, buf, std::size_t(std::min<int64_t>(count, sizeof buf)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Break(n == 0 ? Error::New("read: unexpected EOF") : Error::FromErrno("read", "", errno));
      return failed_;
    }
    if (Error err = writeAll(buf, std::size_t(n))) return err;
    off += n;
    count -= n;
  }
  return {};
}

}  // namespace http::detail
