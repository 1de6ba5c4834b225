// Internal to the server: the system calls on a connection's non-blocking
// socket that both streams make, and the text of their failures. Each call
// is one attempt; waiting for readiness is the caller's. Thread-safe.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace http::detail {

namespace asio = boost::asio;

// The reason of a failure for a text: the system's reason for its number,
// else the error's own message.
std::string Reason(const boost::system::error_code& ec);
// The text of a socket failure: "op: " and its reason, "op: unexpected
// EOF" once the client closed.
platform::Error SocketError(std::string_view op, const boost::system::error_code& ec);

// One non-blocking send of bufs (at most 64 of them) with sendmsg(2);
// the bytes sent, or 0 with ec set (would_block when the socket is full).
std::size_t SendSome(int fd, std::span<const asio::const_buffer> bufs,
                     boost::system::error_code& ec);
// One non-blocking recv(2) into buf; 0 with ec set: eof, would_block or
// the failure.
std::size_t RecvSome(int fd, asio::mutable_buffer buf, boost::system::error_code& ec);

}  // namespace http::detail
