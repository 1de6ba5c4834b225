// Internal to the server: TLS over a connection's socket, as a Stream.
//
// The TLS layer (asio::ssl::stream) reads and writes the socket through
// the connection's Wire (tls_wire.h), which lets a request coroutine's
// reads and writes suspend it. The TLS layer holds bytes the socket's
// readability would never announce (records received but not yet
// decrypted); Buffered tells them.
//
// Thread safety: a connection's TLS stream is used by its own event loop
// only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/pooledtext.h"
#include "platform/server/stream.h"
#include "platform/server/tls.h"
#include "platform/server/tls_wire.h"

namespace http {

struct TlsConfig::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

namespace detail {

using TlsSocket = asio::ssl::stream<Wire>;

// Whether the TLS layer holds bytes of the connection: decrypted ones not
// yet read, or received ones not yet decrypted.
bool TlsBuffered(TlsSocket& tls);

// The reason of a TLS failure for a log line: the TLS library's own short
// text ("wrong version number", "http request"), never data it read.
std::string TlsReason(const boost::system::error_code& ec);

// Stream over TLS: reads and writes are the TLS layer's, through the
// connection's Wire, which this stream is attached to while it lives.
class TlsStream final : public Stream {
 public:
  TlsStream(TlsSocket& tls, asio::yield_context yield, const StreamContext& ctx);
  ~TlsStream() override;

  // The region is read into a buffer and written as records.
  platform::Error SendFile(int fd, int64_t offset, int64_t count,
                           std::string_view before = {}) override;
  bool Buffered() override { return TlsBuffered(tls_); }

 protected:
  std::size_t readSome(asio::mutable_buffer buf, boost::system::error_code& ec) override;
  boost::system::error_code writeAll(std::span<const asio::const_buffer> bufs) override;

 private:
  // Gathers the records written in its scope (Wire::Hold) in a text of
  // the thread's, unless not wanted or an outer scope does already.
  class Held {
   public:
    Held(Wire& wire, bool wanted);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Sends what is held and ends the gathering.
    boost::system::error_code Release();

   private:
    Wire& wire_;
    std::optional<platform::PooledText> text_;
  };

  TlsSocket& tls_;
  std::string gather_;  // small parts joined, so they leave as one record
};

}  // namespace detail
}  // namespace http
