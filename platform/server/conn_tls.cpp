#include "platform/server/conn_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "platform/base/cooperate.h"

namespace http::detail {

using platform::Error;

namespace {
// Parts up to this size are joined before they are encrypted: one record
// and one system call rather than one per part.
constexpr std::size_t kGatherLimit = 16 * 1024;
}  // namespace

bool TlsBuffered(TlsSocket& tls) {
  SSL* ssl = tls.native_handle();
  if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl)) return true;
  // What the Wire handed up and the library has not read yet waits in the
  // TLS layer's own buffers.
  return tls.next_layer().Delivered() > BIO_number_read(SSL_get_rbio(ssl));
}

std::string TlsReason(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return r;
  }
  if (ec.category() == boost::system::system_category()) return Error::Reason(ec.value());
  return ec.message();
}

TlsStream::TlsStream(TlsSocket& tls, asio::yield_context yield, const StreamContext& ctx)
    : Stream(tls.next_layer().socket(), std::move(yield), ctx), tls_(tls) {
  tls_.next_layer().Attach(this);
}

TlsStream::~TlsStream() {
  tls_.next_layer().Attach(nullptr);
}

std::size_t TlsStream::readSome(asio::mutable_buffer buf, boost::system::error_code& ec) {
  std::size_t n = tls_.read_some(buf, ec);
  // A client that closes without its close alert has still ended its side.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  return n;
}

boost::system::error_code TlsStream::writeAll(std::span<const asio::const_buffer> bufs) {
  boost::system::error_code ec;
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  if (bufs.size() > 1 && total <= kGatherLimit) {
    gather_.clear();
    for (const auto& b : bufs) gather_.append(static_cast<const char*>(b.data()), b.size());
    asio::write(tls_, asio::buffer(gather_), ec);
    return ec;
  }
  // More than one record: they leave together.
  Held held(tls_.next_layer(), total > kGatherLimit);
  for (const auto& b : bufs) {
    asio::write(tls_, b, ec);
    if (ec) break;
  }
  if (ec) return ec;
  return held.Release();
}

TlsStream::Held::Held(Wire& wire, bool wanted) : wire_(wire) {
  if (!wanted || wire.Holding()) return;  // an outer scope gathers already
  text_.emplace();
  wire.Hold(&**text_);
}

boost::system::error_code TlsStream::Held::Release() {
  if (!text_) return {};
  boost::system::error_code ec = wire_.Release();
  text_.reset();
  return ec;
}

TlsStream::Held::~Held() {
  // Left early by a failure: the connection is not written to again.
  if (text_) wire_.Drop();
}

Error TlsStream::SendFile(int fd, int64_t offset, int64_t count, std::string_view before) {
  if (failed()) return failed();
  AnswerStarts();
  Held held(tls_.next_layer(), count > int64_t(kGatherLimit));
  char buf[16 * 1024];
  bool first = true;
  while (count > 0) {
    // The first piece leaves room for the framing, so both fill one record.
    std::size_t room = sizeof buf - (first && before.size() < sizeof buf / 2 ? before.size() : 0);
    ssize_t n = pread(fd, buf, std::size_t(std::min<int64_t>(count, int64_t(room))), offset);
    if (n < 0 && errno == EINTR) continue;
    // The file ended early: the promised length can no longer be kept.
    if (n <= 0)
      return fail(n == 0 ? Error::New("read: unexpected EOF")
                         : Error::FromErrno("read", "", errno));
    if (Error err =
            Write({first ? before : std::string_view(), std::string_view(buf, std::size_t(n))}))
      return err;
    first = false;
    offset += n;
    count -= n;
    platform::Pace();  // a fast client must not keep the loop from the others
  }
  if (first) return Write({before});
  if (boost::system::error_code ec = held.Release()) return fail(SocketError("write", ec));
  return {};
}

}  // namespace http::detail
