// Internal to the server: the Stream of a plain TCP connection.
//
// Thread safety: as Stream's, one per running request coroutine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/server/stream.h"

namespace http::detail {

// Stream over the plain TCP socket: reads and writes are system calls on
// the non-blocking socket, and SendFile uses sendfile(2).
class PlainStream final : public Stream {
 public:
  PlainStream(tcp::socket& sock, asio::yield_context yield, const StreamContext& ctx)
      : Stream(sock, std::move(yield), ctx) {}

  // `before` is sent with MSG_MORE, so a small answer leaves in one segment
  // rather than two; a descriptor sendfile(2) cannot read is copied.
  platform::Error SendFile(int fd, int64_t offset, int64_t count,
                           std::string_view before = {}) override;

 protected:
  std::size_t readSome(asio::mutable_buffer buf, boost::system::error_code& ec) override;
  boost::system::error_code writeAll(std::span<const asio::const_buffer> bufs) override;

 private:
  platform::Error sendMore(std::string_view data);
};

}  // namespace http::detail
