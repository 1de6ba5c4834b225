#include "platform/server/plain_stream.h"

#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/cooperate.h"
#include "platform/server/socket_io.h"

namespace http::detail {

using platform::Error;

// The largest region of a file sent from a buffer rather than spliced.
constexpr std::size_t kSmallSend = 16 * 1024;
// The most one sendfile(2) is asked to move: one call of a whole large
// file holds the socket, and the loop, for long, and moves it no faster.
constexpr int64_t kSendFileChunk = 256 * 1024;
// While a file of several pieces is spliced, the socket takes no more than
// this much that it has not yet sent: with megabytes queued ahead of the
// wire, pacing (BBR) costs far more CPU per byte sent.
constexpr int kUnsentLimit = 32 * 1024;

namespace {

// Holds the socket's unsent data to kUnsentLimit for a scope, then gives it
// back the system's default for the answers that follow.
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
