#include "platform/http/conn_io.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <cerrno>
#include <vector>

namespace http::detail {

using platform::Error;

Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::New(std::string(op) + ": unexpected EOF");
  std::string reason = ec.category() == boost::system::system_category() ? Error::Reason(ec.value())
                                                                         : ec.message();
  return Error::New(std::string(op) + ": " + reason);
}

Error Stream::Write(std::initializer_list<std::string_view> parts) {
  if (failed_) return failed_;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (std::string_view p : parts)
    if (!p.empty()) bufs.emplace_back(p.data(), p.size());
  if (bufs.empty()) return {};
  boost::system::error_code ec;
  asio::async_write(sock_, bufs, yield_[ec]);
  if (ec) failed_ = SocketError("write", ec);
  return failed_;
}

Error Stream::writeAll(const char* data, std::size_t n) { return Write({std::string_view(data, n)}); }

Error Stream::SendFile(int fd, int64_t offset, int64_t count) {
  if (failed_) return failed_;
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
      boost::system::error_code ec;
      sock_.async_wait(tcp::socket::wait_write, yield_[ec]);
      if (ec) {
        failed_ = SocketError("write", ec);
        return failed_;
      }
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
