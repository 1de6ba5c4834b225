/*
 * Makes single send and receive attempts on a descriptor and turns their failures into error codes
 * and text. Only an interrupted call is repeated; a full or empty non-blocking socket gives
 * would_block. Success leaves ec untouched, so the caller must pass it in clear.
 */
#include "platform/server/socket_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>

namespace http::detail {

using platform::Error;

std::string Reason(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? Error::Reason(ec.value())
                                                           : ec.message();
}

Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New(std::string(op) + ": unexpected EOF");
  return Error::New(std::string(op) + ": " + Reason(ec));
}

std::size_t SendSome(int fd, std::span<const asio::const_buffer> bufs,
                     boost::system::error_code& ec) {
  iovec iov[64];
  // Of 70 buffers the last 6 are left out; the returned count tells the caller where to go on.
  std::size_t n = std::min<std::size_t>(bufs.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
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
    // recv also returns 0 for an empty buf, so buf needs room, or an open connection would read as
    // eof.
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

}  // namespace http::detail
